// A main() for a fuzz target outside libFuzzer: it feeds every file named on
// the command line, or found below a directory named there, to the target's
// LLVMFuzzerTestOneInput, once each, in name order, so that the test suite
// replays the seed corpora with any compiler and in any build. It names each
// input on stderr before running it, so that a crash names its input, and it
// fails when an argument is missing, unreadable or a directory without files,
// so that a corpus that goes missing fails rather than passing on nothing.
//   replay_NAME PATH...
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional in a target, as under libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc,
                                                          char ***argv);

namespace fs = std::filesystem;

namespace {

// The regular files below dir, sorted; false when it cannot be walked.
bool files_below(const fs::path &dir, std::vector<fs::path> *files) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec))
      files->push_back(it->path());
  if (ec) {
    fprintf(stderr, "replay: %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  std::sort(files->begin(), files->end());
  return true;
}

bool read_file(const fs::path &file, std::string *bytes) {
  std::ifstream in(file, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) {
    fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  return true;
}

// Runs one input from a block of exactly its size, as libFuzzer does, so
// that the sanitizers catch a read past its end.
bool replay(const fs::path &file) {
  std::string bytes;
  if (!read_file(file, &bytes))
    return false;
  fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  int status = LLVMFuzzerTestOneInput(data.get(), bytes.size());
  if (status != 0 && status != -1) {
    fprintf(stderr, "replay: %s: the target returned %d\n", file.c_str(),
            status);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path path = argv[i];
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(path, ec)) {
      if (!files_below(path, &files))
        return 1;
      if (files.empty()) {
        fprintf(stderr, "replay: %s holds no file\n", path.c_str());
        return 1;
      }
    } else if (fs::is_regular_file(path, ec)) {
      files.push_back(path);
    } else {
      fprintf(stderr, "replay: %s is no file or directory\n", path.c_str());
      return 1;
    }
    for (const fs::path &file : files) {
      if (!replay(file))
        return 1;
      ++replayed;
    }
  }
  fprintf(stderr, "replayed %zu inputs\n", replayed);
  return 0;
}
