// The dataset against the configuration and JSON libraries a user would
// pick instead, on the same tree in each one's own format (workload.h):
//   read/IMPL/SIZE     parse a text into a tree; also the heap it takes
//   lookup/IMPL/100k   every leaf by its full dotted path, shuffled
//   write/IMPL/1M      the 1M-leaf tree to a string or to a file
//   destroy/vel/SIZE   the release of a tree read from the blocks layout
// Each benchmark states its leaves and text bytes per iteration, and the
// readers the heap growth of the tree they built (allocator statistics,
// the same method for every library).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compare_report.h"
#include "heap_stats.h"
#include "vel_hdf.h"
#include "vel_str.h"
#include "workload.h"

#ifdef VEL_PEER_BOOST_PT
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#endif
#ifdef VEL_PEER_LIBCONFIG
#include <libconfig.h++>
#endif
#ifdef VEL_PEER_NLOHMANN
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#endif
#ifdef VEL_PEER_RAPIDJSON
#include <rapidjson/document.h>
#endif
#ifdef VEL_PEER_GLIB
#include <glib.h>
#endif

namespace {

using vel_bench::Tree;
using Clock = std::chrono::steady_clock;

// Measures interchangeable document classes through shared templates: the runners rely on matching
// method names, not on a common base class. A runner makes the input text from a generated tree,
// calls prepare and then parse on a document, and goes on to count, look up, write or release what
// was built. Work that should stay out of a measurement goes into prepare or ahead of the timed
// loop. The add helpers wrap a runner in a lambda and hand it to the benchmark library, and a
// namespace-scope initialiser triggers all the registrations. The writers share one scratch file,
// whose path is fixed on first use.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch file for the writers, removed when the program ends.
const std::string &scratch_file() {
  // The lambda runs on the first call only, so later calls return the same path. The process id
  // keeps two runs at the same time apart: process 123 with no TMPDIR writes
  // /tmp/vel_bench_write.123.
  static const std::string path = [] {
    const char *dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
    std::string p = std::string(dir != nullptr && *dir ? dir : "/tmp") +
                    "/vel_bench_write." + std::to_string(getpid());
    atexit([] { unlink(scratch_file().c_str()); });
    return p;
  }();
  return path;
}

// Seeks to the end and takes the offset as the size. A file that cannot be opened, or a failed
// ftell, gives 0 rather than an error, so a byte count of 0 in a report can mean that the output
// was not readable.
size_t file_size(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr)
    return 0;
  fseek(fp, 0, SEEK_END);
  long size = ftell(fp);
  fclose(fp);
  return size < 0 ? 0 : static_cast<size_t>(size);
}

// ---- vel_util ----

void check(VELERR *err) {
  // A null error means success. Anything else is logged and ends the whole run, since timings
  // taken after a failed call would mean nothing.
  if (err == nullptr)
    return;
  verr_log_error(err);
  abort();
}

// Owns one dataset root from construction to destruction. The runners pass the object by reference
// or hold it in a unique_ptr, so that the root is destroyed once. The accessor root() lends the
// pointer to the derived readers and does not give it away.
class VelDoc {
 public:
  VelDoc() { check(hdf_init(&root_)); }
  ~VelDoc() { hdf_destroy(&root_); }
  void prepare(const std::string &) {}
  void parse(const std::string &text) {
    check(hdf_read_string(root_, text.c_str()));
  }
  size_t leaves() const { return count_leaves(root_); }
  // The null default is what comes back for a missing path, so a non-null result means the path
  // was found.
  bool lookup(const std::string &path) const {
    return hdf_get_value(root_, path.c_str(), nullptr) != nullptr;
  }
  HDF *root() const { return root_; }
  // Dumps the whole tree into a growing string and keeps only its length. The release of the
  // string falls inside the caller's timed loop, so a write includes both building and freeing the
  // output.
  size_t write_string(int dump_type) const {
    STRING out;
    string_init(&out);
    check(hdf_dump_str(root_, nullptr, dump_type, &out));
    size_t len = static_cast<size_t>(out.length);
    string_clear(&out);
    return len;
  }
  // The indented layout goes to the file through the library's own writer; the other layouts are
  // dumped to a string first and written in one call. Their times therefore include holding the
  // full text in memory.
  size_t write_file(int dump_type) const {
    if (dump_type == HDF_DUMP_INDENTED) {
      check(hdf_write_file(root_, scratch_file().c_str()));
    } else {
      STRING out;
      string_init(&out);
      check(hdf_dump_str(root_, nullptr, dump_type, &out));
      // The conditions below run left to right: a failed open stops before fwrite, and fclose is
      // reached only after a full write. Its result counts too, because buffered bytes may fail to
      // reach the file until then.
      FILE *fp = fopen(scratch_file().c_str(), "w");
      if (fp == nullptr ||
          fwrite(out.buffer, 1, static_cast<size_t>(out.length), fp) !=
              static_cast<size_t>(out.length) ||
          fclose(fp) != 0)
        abort();
      string_clear(&out);
    }
    return file_size(scratch_file());
  }

  // The nodes' blocks (record, name, and a value given when the node was
  // made: they lie in the slabs of the root) and the values held apart.
  struct Parts {
    size_t blocks = 0, values = 0, nodes = 0;
  };
  Parts parts() const {
    Parts parts;
    add_parts(root_, &parts);
    return parts;
  }

 private:
  static size_t count_leaves(const HDF *node) {
    // A leaf is a node with a value and no children. A value on a node that has children is not
    // counted, nor is a childless node without a value, so an empty root gives 0.
    size_t n = node->child == nullptr && node->value != nullptr ? 1 : 0;
    for (const HDF *c = node->child; c != nullptr; c = c->next)
      n += count_leaves(c);
    return n;
  }
  // Walks the tree and works out from pointers where each text lies, without asking the allocator
  // about the blocks. It depends on the record being followed directly by the name and then by a
  // value made with the node; a change to that layout must be followed here.
  static void add_parts(const HDF *node, Parts *parts) {
    parts->nodes++;
    // One past the record is the first byte after it, where the name starts.
    const char *text = reinterpret_cast<const char *>(node + 1);
    // The extra byte is the terminator. A node without a name adds nothing, so a value in its
    // block would start right after the record.
    size_t name = node->name != nullptr ? size_t(node->name_len) + 1 : 0;
    // Only the address decides. A null value never equals this address, so strlen below is not
    // reached with null.
    bool value_in_block = node->value == text + name;
    size_t block =
        sizeof(HDF) + name + (value_in_block ? strlen(node->value) + 1 : 0);
    // Rounds up to a multiple of 8: 61 bytes become 68 and then 64 once the low three bits are
    // cleared, while 64 stays 64.
    parts->blocks += (block + 7) & ~size_t(7);
    // A value the node does not own is left out, and one inside the block has been counted
    // already; adding either would overstate the heap.
    if (node->owns_value && !value_in_block)
      parts->values += vel_bench::heap_block_cost(node->value);
    for (const HDF *c = node->child; c != nullptr; c = c->next)
      add_parts(c, parts);
  }

  HDF *root_ = nullptr;
};

// The same read keeping where each value came from.
class VelLocatedDoc : public VelDoc {
 public:
  // Hides the base's parse rather than overriding it, as neither is virtual. This works because
  // the runners are templates that name the concrete type; a call through a VelDoc reference would
  // do the plain read.
  void parse(const std::string &text) {
    check(hdf_read_string_opts(root(), text.c_str(), HDF_READ_LOCATIONS));
  }
};

// The same read, strict.
class VelStrictDoc : public VelDoc {
 public:
  void parse(const std::string &text) {
    check(hdf_read_string_opts(root(), text.c_str(), HDF_READ_STRICT));
  }
};

// ---- Boost.PropertyTree ----

#ifdef VEL_PEER_BOOST_PT
namespace pt = boost::property_tree;

class BoostDoc {
 public:
  // Copies the text into the stream ahead of the timed parse and of the first heap reading. A
  // parse consumes the stream, so prepare has to come before it.
  void prepare(const std::string &text) { in_.str(text); }
  void parse(const std::string &) { pt::read_info(in_, tree_); }
  size_t leaves() const { return count_leaves(tree_); }
  // A missing path makes get throw instead of returning false, and a leaf with empty text counts
  // as a miss. Each look-up also pays for the string that get returns by value.
  bool lookup(const std::string &path) const {
    return !tree_.get<std::string>(path).empty();
  }
  size_t write_string() const {
    std::ostringstream out;
    pt::write_info(out, tree_);
    return out.str().size();
  }
  size_t write_file() const {
    pt::write_info(scratch_file(), tree_);
    return file_size(scratch_file());
  }

 private:
  static size_t count_leaves(const pt::ptree &tree) {
    // For a ptree, empty means without children and says nothing about its text. A tree into which
    // nothing was read therefore counts as 1 leaf, not 0.
    if (tree.empty())
      return 1;
    size_t n = 0;
    for (const auto &child : tree)
      n += count_leaves(child.second);
    return n;
  }

  std::istringstream in_;
  pt::ptree tree_;
};
#endif

// ---- libconfig ----

#ifdef VEL_PEER_LIBCONFIG
class LibconfigDoc {
 public:
  void prepare(const std::string &) {}
  void parse(const std::string &text) { config_.readString(text); }
  size_t leaves() const { return count_leaves(config_.getRoot()); }
  // An unknown path makes lookup throw, so false is returned only for a setting whose text is
  // empty.
  bool lookup(const std::string &path) const {
    return *config_.lookup(path).c_str() != '\0';
  }
  size_t write_string() const {
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    config_.write(fp);
    // Closing the stream is what makes the pointer and the length final, so the length may be read
    // only afterwards. The buffer then belongs to the caller and is freed here.
    fclose(fp);
    free(text);
    return len;
  }
  // Not const, unlike the other writers, because writeFile is called on the config itself; the
  // lambda that registers this benchmark takes a mutable reference for the same reason.
  size_t write_file() {
    config_.writeFile(scratch_file().c_str());
    return file_size(scratch_file());
  }

 private:
  static size_t count_leaves(const libconfig::Setting &setting) {
    // Only groups are descended into. An array or a list counts as one leaf, and an empty group as
    // none.
    if (!setting.isGroup())
      return 1;
    size_t n = 0;
    for (int i = 0; i < setting.getLength(); i++)
      n += count_leaves(setting[i]);
    return n;
  }

  libconfig::Config config_;
};
#endif

// ---- nlohmann::json ----

#ifdef VEL_PEER_NLOHMANN
class NlohmannDoc {
 public:
  void prepare(const std::string &) {}
  void parse(const std::string &text) { json_ = nlohmann::json::parse(text); }
  size_t leaves() const { return count_leaves(json_); }
  // Chained operator[] over the path's components, split beforehand.
  bool lookup(const std::vector<std::string> &parts) const {
    // The pointer to const selects the operator[] that does not insert. That overload requires the
    // key to exist, so only paths known to be in the document may be asked for.
    const nlohmann::json *node = &json_;
    for (const std::string &part : parts)
      node = &(*node)[part];
    return !node->get_ref<const std::string &>().empty();
  }
  size_t write_string() const { return json_.dump(2).size(); }
  size_t write_file() const {
    {
      // The inner scope closes the stream, which flushes it, before the size is read; without it
      // the tail of the text could still be in the buffer. The width of 2 asks for the same
      // indentation as dump(2) in write_string.
      std::ofstream out(scratch_file());
      out << std::setw(2) << json_;
    }
    return file_size(scratch_file());
  }

 private:
  static size_t count_leaves(const nlohmann::json &json) {
    if (!json.is_object())
      return 1;
    size_t n = 0;
    for (const auto &child : json)
      n += count_leaves(child);
    return n;
  }

  nlohmann::json json_;
};
#endif

// ---- RapidJSON ----

#ifdef VEL_PEER_RAPIDJSON
class RapidjsonDoc {
 public:
  void prepare(const std::string &) {}
  void parse(const std::string &text) { doc_.Parse(text.c_str()); }
  size_t leaves() const {
    // A failed parse reports 0 leaves, which makes heap_counters mark the tree incomplete and
    // run_read skip the benchmark with an error.
    return doc_.HasParseError() ? 0 : count_leaves(doc_);
  }

 private:
  static size_t count_leaves(const rapidjson::Value &value) {
    if (!value.IsObject())
      return 1;
    size_t n = 0;
    for (const auto &member : value.GetObject())
      n += count_leaves(member.value);
    return n;
  }

  rapidjson::Document doc_;
};
#endif

// ---- GLib key files ----

#ifdef VEL_PEER_GLIB
class KeyfileDoc {
 public:
  KeyfileDoc() : file_(g_key_file_new()) {}
  ~KeyfileDoc() { g_key_file_free(file_); }
  void prepare(const std::string &) {}
  void parse(const std::string &text) {
    if (!g_key_file_load_from_data(file_, text.data(), text.size(),
                                   G_KEY_FILE_NONE, nullptr))
      abort();
  }
  // Adds up the key counts of the groups. The key names are fetched only for the count written to
  // keys, so their array is released at once; g_strfreev frees the strings along with the array.
  size_t leaves() const {
    size_t n = 0;
    gsize groups = 0;
    gchar **names = g_key_file_get_groups(file_, &groups);
    for (gsize i = 0; i < groups; i++) {
      gsize keys = 0;
      g_strfreev(g_key_file_get_keys(file_, names[i], &keys, nullptr));
      n += keys;
    }
    g_strfreev(names);
    return n;
  }
  // The group ("section.group") and the key, split beforehand.
  bool lookup(const std::vector<std::string> &parts) const {
    // Needs exactly the two parts that group_and_key makes. The value comes back as a new copy, so
    // each look-up includes an allocation and its release.
    gchar *value = g_key_file_get_value(file_, parts[0].c_str(),
                                        parts[1].c_str(), nullptr);
    bool found = value != nullptr && *value != '\0';
    g_free(value);
    return found;
  }

 private:
  GKeyFile *file_;
};
#endif

// ---- The full paths in one std::unordered_map ----

class PathMapDoc {
 public:
  void prepare(const std::string &) {}
  // Pairs path i with value i, so leaf_paths must list the leaves in the order of tree.values. The
  // paths are moved into the map, and a repeated path would keep its first value.
  void build(const Tree &tree) {
    std::vector<std::string> paths = vel_bench::leaf_paths(tree);
    for (size_t i = 0; i < paths.size(); i++)
      map_.emplace(std::move(paths[i]), tree.values[i]);
  }
  bool lookup(const std::string &path) const {
    auto it = map_.find(path);
    return it != map_.end() && !it->second.empty();
  }

 private:
  std::unordered_map<std::string, std::string> map_;
};

// ---- Runners ----

const Tree &tree_of(const std::string &size) {
  return size == "1M" ? vel_bench::tree_1m() : vel_bench::tree_100k();
}

// The heap that a tree read from text holds, measured once per process
// (the allocator's statistics are slow to gather), and whether the tree has
// every leaf.
template <typename Doc>
const benchmark::UserCounters &heap_counters(const std::string &text,
                                             size_t leaves) {
  static const benchmark::UserCounters counters = [&] {
    benchmark::UserCounters out;
    // The document object and whatever prepare stores exist before the first heap reading, so the
    // difference covers only what parse leaves allocated.
    auto doc = std::make_unique<Doc>();
    doc->prepare(text);
    size_t before = vel_bench::heap_in_use();
    doc->parse(text);
    out["heap_bytes"] = static_cast<double>(vel_bench::heap_in_use() - before);
    // Stored as 1 or 0 among the counters. run_read tests it and leaves it out of the published
    // results.
    out["complete"] = doc->leaves() == leaves;
    // An exact type match: the located and strict readers derive from VelDoc but do not report the
    // breakdown into parts.
    if constexpr (std::is_same_v<Doc, VelDoc>) {
      VelDoc::Parts parts = doc->parts();
      out["block_bytes"] = static_cast<double>(parts.blocks);
      out["value_bytes"] = static_cast<double>(parts.values);
      out["nodes"] = static_cast<double>(parts.nodes);
    }
    return out;
  }();
  return counters;
}

// Parses the text once per iteration: the time of the parse alone, not of
// the release of the tree.
template <typename Doc>
void run_read(benchmark::State &state, const std::string &size,
              std::string (*make_text)(const Tree &)) {
  const Tree &tree = tree_of(size);
  const std::string text = make_text(tree);
  const benchmark::UserCounters &heap =
      heap_counters<Doc>(text, tree.leaf_count());
  if (heap.at("complete").value == 0) {
    state.SkipWithError("the tree read does not have every leaf");
    return;
  }
  for (auto _ : state) {
    {
      // The document lives in an inner scope so that its release falls after the time is recorded
      // and before the heap statistics are gathered.
      auto doc = std::make_unique<Doc>();
      doc->prepare(text);
      auto start = Clock::now();
      doc->parse(text);
      // Takes effect only for a benchmark registered with manual time, which add_read asks for.
      state.SetIterationTime(seconds_since(start));
    }
    // Gathering the statistics merges the free blocks of the tree just
    // released, so that no parse pays for the release of the one before.
    benchmark::DoNotOptimize(vel_bench::heap_in_use());
  }
  for (const auto &counter : heap)
    if (counter.first != "complete")
      state.counters[counter.first] = counter.second;
  state.counters["leaves"] = static_cast<double>(tree.leaf_count());
  vel_bench::report_work(state, static_cast<double>(tree.leaf_count()),
                         static_cast<double>(text.size()));
}

// Reads the text into a fresh dataset once per iteration, untimed, and
// times only its release.
void run_destroy(benchmark::State &state, const std::string &size) {
  const Tree &tree = tree_of(size);
  const std::string text = vel_bench::hdf_blocks_text(tree);
  for (auto _ : state) {
    auto doc = std::make_unique<VelDoc>();
    doc->parse(text);
    auto start = Clock::now();
    // Runs the destructor while the clock is running; leaving it to the end of the scope would put
    // the release after the time is recorded.
    doc.reset();
    state.SetIterationTime(seconds_since(start));
  }
  vel_bench::report_work(state, static_cast<double>(tree.leaf_count()), 0);
}

// The key forms of the look-ups that do not take a dotted path: every
// component, or the key file's group ("section.group") and key.
#ifdef VEL_PEER_NLOHMANN
std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string::npos;
       start = dot + 1)
    parts.push_back(path.substr(start, dot - start));
  parts.push_back(path.substr(start));
  return parts;
}

#endif

#ifdef VEL_PEER_GLIB
// Cuts at the last dot only: "a.b.c" gives the group "a.b" and the key "c". The path needs at
// least one dot; without one, both parts would be the whole path.
std::vector<std::string> group_and_key(const std::string &path) {
  size_t dot = path.rfind('.');
  return {path.substr(0, dot), path.substr(dot + 1)};
}
#endif

template <typename Doc, typename Key>
void run_lookup(benchmark::State &state, Doc &doc, const std::vector<Key> &keys,
                const std::vector<size_t> &order) {
  size_t found = 0;
  for (auto _ : state) {
    // Starting again from 0 keeps the count to one pass, so the check after the loop can compare
    // it with the number of keys asked for.
    found = 0;
    for (size_t i : order)
      found += doc.lookup(keys[i]);
    benchmark::DoNotOptimize(found);
  }
  if (found != order.size())
    state.SkipWithError("a look-up missed");
  vel_bench::report_work(state, static_cast<double>(order.size()), 0);
}

template <typename Doc>
void run_lookup_paths(benchmark::State &state,
                      std::string (*make_text)(const Tree &)) {
  const Tree &tree = vel_bench::tree_100k();
  Doc doc;
  std::string text = make_text(tree);
  doc.prepare(text);
  doc.parse(text);
  std::vector<std::string> paths = vel_bench::leaf_paths(tree);
  run_lookup(state, doc, paths, vel_bench::shuffled_order(paths.size()));
}

// Splits the paths ahead of the loop, so that implementations that take separate components are
// not charged for cutting the strings.
template <typename Doc>
void run_lookup_parts(benchmark::State &state,
                      std::string (*make_text)(const Tree &),
                      std::vector<std::string> (*split)(const std::string &)) {
  const Tree &tree = vel_bench::tree_100k();
  Doc doc;
  std::string text = make_text(tree);
  doc.prepare(text);
  doc.parse(text);
  std::vector<std::vector<std::string>> keys;
  for (const std::string &path : vel_bench::leaf_paths(tree))
    keys.push_back(split(path));
  run_lookup(state, doc, keys, vel_bench::shuffled_order(keys.size()));
}

void run_lookup_map(benchmark::State &state) {
  const Tree &tree = vel_bench::tree_100k();
  PathMapDoc doc;
  doc.build(tree);
  std::vector<std::string> paths = vel_bench::leaf_paths(tree);
  run_lookup(state, doc, paths, vel_bench::shuffled_order(paths.size()));
}

// Writes the 1M-leaf tree once per iteration; bytes are the output's.
template <typename Doc, typename Write>
void run_write(benchmark::State &state, std::string (*make_text)(const Tree &),
               Write write) {
  const Tree &tree = vel_bench::tree_1m();
  Doc doc;
  {
    // The source text is freed at the end of this scope, so it does not take up memory while the
    // writes are timed.
    std::string text = make_text(tree);
    doc.prepare(text);
    doc.parse(text);
  }
  // Holds the size from the latest pass. The tree does not change between passes, so one size
  // stands for each of them.
  size_t bytes = 0;
  for (auto _ : state)
    bytes = write(doc);
  vel_bench::report_work(state, static_cast<double>(tree.leaf_count()),
                         static_cast<double>(bytes));
}

// A count of 0 leaves the number of iterations to the library. Pass manual_time as true exactly
// when the function calls SetIterationTime; otherwise the library's own clock would include the
// untimed set-up.
template <typename Fn>
void add(const std::string &name, Fn fn, bool manual_time = false,
         int iterations = 0) {
  auto *b = benchmark::RegisterBenchmark(name.c_str(), fn)
                ->Unit(benchmark::kMillisecond);
  if (manual_time)
    b->UseManualTime();
  if (iterations != 0)
    b->Iterations(iterations);
}

template <typename Doc>
void add_read(const std::string &impl, std::string (*make_text)(const Tree &)) {
  for (std::string size : {"100k", "1M"})
    add(
        "read/" + impl + "/" + size,
        [size, make_text](benchmark::State &state) {
          run_read<Doc>(state, size, make_text);
        },
        true);
}

int register_all() {
  using vel_bench::hdf_blocks_text;
  using vel_bench::hdf_paths_text;

  add_read<VelDoc>("vel_blocks", hdf_blocks_text);
  add_read<VelDoc>("vel_paths", hdf_paths_text);
  add_read<VelLocatedDoc>("vel_blocks_located", hdf_blocks_text);
  add_read<VelStrictDoc>("vel_blocks_strict", hdf_blocks_text);
  add("lookup/vel/100k", [](benchmark::State &state) {
    run_lookup_paths<VelDoc>(state, hdf_blocks_text);
  });
  add("lookup/umap_paths/100k", run_lookup_map);
  // A set number of iterations: the read of each takes a hundred times the
  // release it times, so that gathering a minimum time of releases would
  // take minutes.
  for (std::string size : {"100k", "1M"})
    add(
        "destroy/vel/" + size,
        [size](benchmark::State &state) { run_destroy(state, size); }, true,
        size == "1M" ? 30 : 300);
  const struct {
    const char *name;
    int type;
  } layouts[] = {{"paths", HDF_DUMP_PATHS},
                 {"blocks", HDF_DUMP_BLOCKS},
                 {"indented", HDF_DUMP_INDENTED}};
  for (const auto &layout : layouts) {
    // Copied out because the lambdas run after this function has returned, when the layouts array
    // is gone; they must capture by value.
    int type = layout.type;
    add(std::string("write_string/vel_") + layout.name + "/1M",
        [type](benchmark::State &state) {
          run_write<VelDoc>(state, hdf_blocks_text, [type](const VelDoc &doc) {
            return doc.write_string(type);
          });
        });
    add(std::string("write_file/vel_") + layout.name + "/1M",
        [type](benchmark::State &state) {
          run_write<VelDoc>(state, hdf_blocks_text, [type](const VelDoc &doc) {
            return doc.write_file(type);
          });
        });
  }

#ifdef VEL_PEER_BOOST_PT
  add_read<BoostDoc>("boost_info", vel_bench::info_text);
  add("lookup/boost_get/100k", [](benchmark::State &state) {
    run_lookup_paths<BoostDoc>(state, vel_bench::info_text);
  });
  add("write_string/boost_info/1M", [](benchmark::State &state) {
    run_write<BoostDoc>(state, vel_bench::info_text,
                        [](const BoostDoc &doc) { return doc.write_string(); });
  });
  add("write_file/boost_info/1M", [](benchmark::State &state) {
    run_write<BoostDoc>(state, vel_bench::info_text,
                        [](const BoostDoc &doc) { return doc.write_file(); });
  });
#endif
#ifdef VEL_PEER_LIBCONFIG
  add_read<LibconfigDoc>("libconfig", vel_bench::libconfig_text);
  add("lookup/libconfig/100k", [](benchmark::State &state) {
    run_lookup_paths<LibconfigDoc>(state, vel_bench::libconfig_text);
  });
  add("write_string/libconfig/1M", [](benchmark::State &state) {
    run_write<LibconfigDoc>(
        state, vel_bench::libconfig_text,
        [](const LibconfigDoc &doc) { return doc.write_string(); });
  });
  add("write_file/libconfig/1M", [](benchmark::State &state) {
    run_write<LibconfigDoc>(state, vel_bench::libconfig_text,
                            [](LibconfigDoc &doc) { return doc.write_file(); });
  });
#endif
#ifdef VEL_PEER_NLOHMANN
  add_read<NlohmannDoc>("nlohmann", vel_bench::json_text);
  add("lookup/nlohmann/100k", [](benchmark::State &state) {
    run_lookup_parts<NlohmannDoc>(state, vel_bench::json_text, components);
  });
  add("write_string/nlohmann/1M", [](benchmark::State &state) {
    run_write<NlohmannDoc>(
        state, vel_bench::json_text,
        [](const NlohmannDoc &doc) { return doc.write_string(); });
  });
  add("write_file/nlohmann/1M", [](benchmark::State &state) {
    run_write<NlohmannDoc>(
        state, vel_bench::json_text,
        [](const NlohmannDoc &doc) { return doc.write_file(); });
  });
#endif
#ifdef VEL_PEER_RAPIDJSON
  add_read<RapidjsonDoc>("rapidjson", vel_bench::json_text);
#endif
#ifdef VEL_PEER_GLIB
  add_read<KeyfileDoc>("gkeyfile", vel_bench::keyfile_text);
  add("lookup/gkeyfile/100k", [](benchmark::State &state) {
    run_lookup_parts<KeyfileDoc>(state, vel_bench::keyfile_text, group_and_key);
  });
#endif
  return 0;
}

// Initialising this constant runs the registrations before main starts the benchmarks. The value
// itself carries no meaning.
const int registered = register_all();

}  // namespace
