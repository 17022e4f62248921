// Building text: STRING appends and formatted allocation against
// std::string, snprintf, asprintf and GLib's GString. Each iteration builds
// one text of 1,000 pieces from nothing and releases it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "compare_report.h"
#include "vel_str.h"

#ifdef VEL_PEER_GLIB
#include <glib.h>
#endif

namespace {

// Times the building of short texts in two ways: appending pieces to one growing string, and
// allocating a separate formatted text for each piece. The build templates own the string's life
// cycle, from an empty string through kPieces calls of a supplied append function to its release,
// so the variants differ only in the append passed in. Growth of the buffer and its release are
// both inside the timed loop. The allocation functions have their own loops and keep no text
// beyond one piece.
constexpr int kPieces = 1000;
const char kPieceText[] = "0123456789abcdef";  // 16 bytes

// The piece as a text known only at run time, as appended texts are: each
// side measures its length, none gets it folded in by the compiler.
const char *piece_text() {
  const char *text = kPieceText;
  benchmark::DoNotOptimize(text);
  return text;
}
// With its 26 characters, "=", the number and a newline, a formatted line takes 29 bytes for i = 0
// and 31 for i = 999.
const char kKey[] = "section0042.cache3.timeout";

// States pieces as the unit of work and 0 for the text bytes, so results compare by piece.
void report(benchmark::State &state) {
  vel_bench::report_work(state, kPieces, 0);
}

// One text of kPieces appends per iteration, from an empty string of each
// kind; append(string, i) adds piece i.
template <typename Append>
void build_vel(benchmark::State &state, Append append) {
  for (auto _ : state) {
    STRING str;
    // A fresh string per iteration makes each pass pay again for growing the buffer; reusing one
    // would measure appends into space already there.
    string_init(&str);
    for (int i = 0; i < kPieces; i++) {
      VELERR *err = append(&str, i);
      if (err != nullptr)
        verr_ignore(&err);
    }
    benchmark::DoNotOptimize(str.buffer);
    // Matches the destructor that releases the std::string in build_std at the end of each
    // iteration.
    string_clear(&str);
  }
  report(state);
}

template <typename Append>
void build_std(benchmark::State &state, Append append) {
  for (auto _ : state) {
    std::string str;
    for (int i = 0; i < kPieces; i++)
      append(str, i);
    benchmark::DoNotOptimize(str.data());
  }
  report(state);
}

void append_vel(benchmark::State &state) {
  const char *piece = piece_text();
  build_vel(state,
            [piece](STRING *str, int) { return string_append(str, piece); });
}

void append_std(benchmark::State &state) {
  const char *piece = piece_text();
  build_std(state, [piece](std::string &str, int) { str.append(piece); });
}

void appendf_vel(benchmark::State &state) {
  build_vel(state, [](STRING *str, int i) {
    return string_appendf(str, "%s=%d\n", kKey, i);
  });
}

void appendf_snprintf(benchmark::State &state) {
  build_std(state, [](std::string &str, int i) {
    char buf[4096];
    // The result is the length without the terminator, and it equals what was stored only while
    // the line fits the buffer. The longest line here is 31 bytes, far below 4096; a longer format
    // would need a check before the append.
    int n = snprintf(buf, sizeof buf, "%s=%d\n", kKey, i);
    str.append(buf, static_cast<size_t>(n));
  });
}

void alloc_vel(benchmark::State &state) {
  for (auto _ : state)
    for (int i = 0; i < kPieces; i++) {
      char *text = sprintf_alloc("%s=%d\n", kKey, i);
      benchmark::DoNotOptimize(text);
      free(text);
    }
  report(state);
}

void alloc_asprintf(benchmark::State &state) {
  for (auto _ : state)
    for (int i = 0; i < kPieces; i++) {
      char *text = nullptr;
      // After a failure the pointer's content is undefined, so it is reset to null, which free
      // accepts.
      if (asprintf(&text, "%s=%d\n", kKey, i) < 0)
        text = nullptr;
      benchmark::DoNotOptimize(text);
      free(text);
    }
  report(state);
}

#ifdef VEL_PEER_GLIB
template <typename Append>
void build_gstring(benchmark::State &state, Append append) {
  for (auto _ : state) {
    GString *str = g_string_new(nullptr);
    for (int i = 0; i < kPieces; i++)
      append(str, i);
    benchmark::DoNotOptimize(str->str);
    // TRUE releases the character data together with the GString; FALSE would hand the data to the
    // caller and leak it here.
    g_string_free(str, TRUE);
  }
  report(state);
}

void append_gstring(benchmark::State &state) {
  const char *piece = piece_text();
  build_gstring(state,
                [piece](GString *str, int) { g_string_append(str, piece); });
}

void appendf_gstring(benchmark::State &state) {
  build_gstring(state, [](GString *str, int i) {
    g_string_append_printf(str, "%s=%d\n", kKey, i);
  });
}

void alloc_gstrdup(benchmark::State &state) {
  for (auto _ : state)
    for (int i = 0; i < kPieces; i++) {
      char *text = g_strdup_printf("%s=%d\n", kKey, i);
      benchmark::DoNotOptimize(text);
      // Memory from GLib's allocator goes back through g_free, not free.
      g_free(text);
    }
  report(state);
}
#endif

// The names share their first part within a comparison and differ in the implementation, so a
// filter on that part runs the rivals together.
BENCHMARK(append_vel)->Name("string_append/vel/16B");
BENCHMARK(append_std)->Name("string_append/std_string/16B");
BENCHMARK(appendf_vel)->Name("string_appendf/vel/kv");
BENCHMARK(appendf_snprintf)->Name("string_appendf/snprintf_std_string/kv");
BENCHMARK(alloc_vel)->Name("sprintf_alloc/vel/kv");
BENCHMARK(alloc_asprintf)->Name("sprintf_alloc/asprintf/kv");
#ifdef VEL_PEER_GLIB
BENCHMARK(append_gstring)->Name("string_append/gstring/16B");
BENCHMARK(appendf_gstring)->Name("string_appendf/gstring/kv");
BENCHMARK(alloc_gstrdup)->Name("sprintf_alloc/g_strdup_printf/kv");
#endif

}  // namespace
