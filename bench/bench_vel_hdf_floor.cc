// How fast the dataset reader could be: the comparison's blocks-layout text
// (workload.h) read by ever fuller stand-ins for the reader, beside the
// reader itself, each timed on the clock like the comparison's reads:
//   floor/lines/SIZE    memchr for each line feed, nothing else
//   floor/tokens/SIZE   each line taken apart: indent, name, operator, value
//   floor/records/SIZE  the idealised reader: every statement becomes a
//                       zeroed 112-byte HDF record with its name and value
//                       beside it, bump-allocated in 1 MiB chunks and linked
//                       as the last child of the open block; no look-up of
//                       existing names, no error handling, no includes
//   floor/vel/SIZE      hdf_read_string
// The records stand-in touches the same amount of fresh memory as the
// reader, so floor/vel over floor/records is what the reader costs beyond
// the memory it fills.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "compare_report.h"
#include "heap_stats.h"
#include "vel_hdf.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string &text_of(const std::string &size) {
  static const std::string small =
      vel_bench::hdf_blocks_text(vel_bench::tree_100k());
  static const std::string large =
      vel_bench::hdf_blocks_text(vel_bench::tree_1m());
  return size == "1M" ? large : small;
}

size_t leaves_of(const std::string &size) {
  return size == "1M" ? vel_bench::tree_1m().leaf_count()
                      : vel_bench::tree_100k().leaf_count();
}

inline bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// One statement of the text: what a reader has to find on each line.
struct Statement {
  const char *name;
  size_t name_len;
  char op;  // '=', '{', '}' or 0 for nothing
  const char *value;
  size_t value_len;
};

inline const char *tokenize(const char *line, const char *end, Statement *st) {
  const char *p = line;
  while (p < end && blank(*p))
    ++p;
  st->op = 0;
  if (p == end)
    return end;
  if (*p == '}') {
    st->op = '}';
    return end;
  }
  st->name = p;
  while (p < end && name_char(*p))
    ++p;
  st->name_len = size_t(p - st->name);
  while (p < end && blank(*p))
    ++p;
  if (p == end)
    return end;
  st->op = *p++;
  while (p < end && blank(*p))
    ++p;
  const char *v_end = end;
  while (v_end > p && blank(v_end[-1]))
    --v_end;
  st->value = p;
  st->value_len = size_t(v_end - p);
  return end;
}

// Bump allocation in 1 MiB chunks from malloc, released together.
class Bump {
 public:
  ~Bump() {
    for (char *chunk : chunks_)
      free(chunk);
  }
  void *take(size_t size) {
    size = (size + 7) & ~size_t(7);
    if (size_t(end_ - cur_) < size) {
      cur_ = static_cast<char *>(malloc(kChunk));
      if (cur_ == nullptr)
        abort();
      chunks_.push_back(cur_);
      end_ = cur_ + kChunk;
    }
    void *block = cur_;
    cur_ += size;
    return block;
  }

 private:
  static constexpr size_t kChunk = size_t(1) << 20;
  std::vector<char *> chunks_;
  char *cur_ = nullptr;
  char *end_ = nullptr;
};

size_t count_lines(const std::string &text) {
  size_t lines = 0;
  const char *p = text.c_str(), *end = p + text.size();
  while (const char *nl = static_cast<const char *>(memchr(p, '\n', end - p))) {
    ++lines;
    p = nl + 1;
  }
  return lines;
}

// Calls statement(st) for each line of text, taken apart.
template <typename Fn>
void each_statement(const std::string &text, Fn statement) {
  const char *p = text.c_str(), *end = p + text.size();
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
    const char *line_end = nl != nullptr ? nl : end;
    Statement st;
    tokenize(p, line_end, &st);
    statement(st);
    p = line_end + 1;
  }
}

size_t count_tokens(const std::string &text) {
  size_t statements = 0;
  each_statement(text,
                 [&](const Statement &st) { statements += st.op == '='; });
  return statements;
}

size_t build_records(const std::string &text, Bump *bump) {
  HDF *root = static_cast<HDF *>(bump->take(sizeof(HDF)));
  memset(root, 0, sizeof *root);
  root->top = root;
  std::vector<HDF *> open{root};
  size_t leaves = 0;
  each_statement(text, [&](const Statement &st) {
    if (st.op == '}') {
      open.pop_back();
      return;
    }
    if (st.op != '=' && st.op != '{')
      return;
    bool with_value = st.op == '=';
    size_t size =
        sizeof(HDF) + st.name_len + 1 + (with_value ? st.value_len + 1 : 0);
    HDF *node = static_cast<HDF *>(bump->take(size));
    memset(node, 0, sizeof *node);
    node->top = root;
    node->name = reinterpret_cast<char *>(node + 1);
    memcpy(node->name, st.name, st.name_len);
    node->name[st.name_len] = '\0';
    node->name_len = int(st.name_len);
    if (with_value) {
      node->value = node->name + st.name_len + 1;
      memcpy(node->value, st.value, st.value_len);
      node->value[st.value_len] = '\0';
      node->owns_value = 1;
      ++leaves;
    }
    HDF *parent = open.back();
    if (parent->child == nullptr)
      parent->child = node;
    else
      parent->last_child->next = node;
    parent->last_child = node;
    if (!with_value)
      open.push_back(node);
  });
  return leaves;
}

// read(text) is timed; release() frees what it built, untimed.
template <typename Reader>
void run(benchmark::State &state, const std::string &size) {
  const std::string &text = text_of(size);
  size_t leaves = leaves_of(size);
  size_t got = 0;
  for (auto _ : state) {
    Reader reader;
    auto start = Clock::now();
    got = reader.read(text);
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
    reader.release();
    // As in the comparison: the release of one iteration's memory is not
    // charged to the next.
    benchmark::DoNotOptimize(vel_bench::heap_in_use());
  }
  if (got == 0)
    state.SkipWithError("nothing read");
  vel_bench::report_work(state, double(leaves), double(text.size()));
}

struct Lines {
  size_t read(const std::string &text) { return count_lines(text); }
  void release() {}
};

struct Tokens {
  size_t read(const std::string &text) { return count_tokens(text); }
  void release() {}
};

struct Records {
  Bump *bump = nullptr;
  size_t read(const std::string &text) {
    bump = new Bump;
    return build_records(text, bump);
  }
  void release() { delete bump; }
};

struct Vel {
  HDF *hdf = nullptr;
  size_t read(const std::string &text) {
    if (hdf_init(&hdf) != nullptr ||
        hdf_read_string(hdf, text.c_str()) != nullptr)
      abort();
    return 1;
  }
  void release() { hdf_destroy(&hdf); }
};

template <typename Reader>
void add(const char *name, const std::string &size) {
  benchmark::RegisterBenchmark(
      ("floor/" + std::string(name) + "/" + size).c_str(),
      [size](benchmark::State &state) { run<Reader>(state, size); })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

int register_all() {
  for (std::string size : {"100k", "1M"}) {
    add<Lines>("lines", size);
    add<Tokens>("tokens", size);
    add<Records>("records", size);
    add<Vel>("vel", size);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
