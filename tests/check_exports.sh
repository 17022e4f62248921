#!/usr/bin/env bash
# Fails when the shared library exports a name not listed in exports/*.txt,
# or lacks one that is listed.
set -euo pipefail
lib=$1 lists=$2
# Names that instrumentation asked for in CFLAGS or CXXFLAGS adds (sanitizers,
# coverage, profiling) are the compiler's, not the library's.
instrumentation='^(__odr_asan|__asan_|__lsan_|__ubsan_|__tsan_|__sanitizer_|__gcov_|__llvm_)'
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' |
  grep -Ev "$instrumentation" | sort -u || true)
expected=$(cat "$lists"/*.txt | sed 's/#.*//; s/[[:space:]]//g; /^$/d' | sort -u)
stray=$(comm -23 <(echo "$actual") <(echo "$expected"))
missing=$(comm -13 <(echo "$actual") <(echo "$expected"))
status=0
if [ -n "$stray" ]; then echo "exported but not listed:"; echo "$stray"; status=1; fi
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing"; status=1; fi
[ $status = 0 ] && echo "exports match: $(echo "$actual" | wc -l) names"
exit $status
