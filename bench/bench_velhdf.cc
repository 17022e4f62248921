// The velhdf tool run as a user runs it, on files of flat keys ("key0 = ...",
// one per line) of 10,000 to 1,000,000 lines: "check" reads the file once,
// "set" replaces the value of one key and "del" removes one key, each with
// the whole of the edit (lock, reading, planning, reading the new text back,
// the atomic replacement). Times are wall-clock: the work is done in the
// child process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

// A scratch directory for the benchmark's files, removed at exit.
class Scratch {
 public:
  Scratch() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
        "/bench_velhdf.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr)
      dir_ = pattern;
  }
  ~Scratch() {
    for (const std::string &name : made_)
      unlink(name.c_str());
    if (!dir_.empty())
      rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  // The path of name in the directory; the file and its lock file go with
  // the directory.
  std::string file(const std::string &name) {
    std::string path = dir_ + "/" + name;
    made_.push_back(path);
    made_.push_back(path + ".lock");
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> made_;
};

Scratch &scratch() {
  static Scratch s;
  return s;
}

std::string flat_keys(int keys) {
  std::string text = "# " + std::to_string(keys) + " flat keys\n";
  for (int i = 0; i < keys; i++)
    text += "key" + std::to_string(i) + " = value " + std::to_string(i) +
            " of the data\n";
  return text;
}

bool write_file(const std::string &path, const std::string &text) {
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr)
    return false;
  bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  return fclose(fp) == 0 && ok;
}

// Runs velhdf with args, standard output and error discarded; its exit
// status, or -1 when it could not be run.
int velhdf(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::string tool = VELHDF_PATH;
  argv.push_back(&tool[0]);
  std::vector<std::string> copies(args);
  for (std::string &arg : copies)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

enum Command { kCheck, kSet, kDel };

void run(benchmark::State &state, Command command) {
  int keys = int(state.range(0));
  if (!scratch().ok()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string text = flat_keys(keys);
  const std::string path =
      scratch().file("flat" + std::to_string(keys) + ".hdf");
  if (!write_file(path, text)) {
    state.SkipWithError("the file could not be written");
    return;
  }
  const std::string key = "key" + std::to_string(keys / 2);
  long round = 0;
  for (auto _ : state) {
    std::vector<std::string> args;
    switch (command) {
      case kCheck: args = {"check", path}; break;
      case kSet:
        // Another value each time, so that every edit replaces the file.
        args = {"set", path, key + "=round " + std::to_string(round++)};
        break;
      case kDel: args = {"del", path, key}; break;
    }
    if (velhdf(args) != 0) {
      state.SkipWithError("velhdf failed");
      break;
    }
    if (command == kDel) {
      state.PauseTiming();
      bool ok = write_file(path, text);
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("the file could not be written");
        break;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * keys);
}

void BM_Check(benchmark::State &state) { run(state, kCheck); }
void BM_Set(benchmark::State &state) { run(state, kSet); }
void BM_Del(benchmark::State &state) { run(state, kDel); }

// 10,000, 100,000 and 1,000,000 keys.
void sizes(benchmark::internal::Benchmark *b) {
  b->ArgName("keys")
      ->RangeMultiplier(10)
      ->Range(10000, 1000000)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK(BM_Check)->Apply(sizes);
BENCHMARK(BM_Set)->Apply(sizes);
BENCHMARK(BM_Del)->Apply(sizes);

}  // namespace
