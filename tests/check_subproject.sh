#!/usr/bin/env bash
# Builds tests/subproject, which takes this checkout in with FetchContent, as
# this build was built (compilers and flags), and checks that a subproject
# builds the library alone: no velhdf, no tests, examples or benchmarks.
# Usage: check_subproject.sh SOURCE_DIR CONSUMER_DIR WORK_DIR
set -euo pipefail
src=$1 consumer=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake -S "$consumer" -B "$work" "-DVEL_SOURCE_DIR=$src" \
  "-DCMAKE_C_COMPILER=${CC:-cc}" "-DCMAKE_CXX_COMPILER=${CXX:-c++}" \
  "-DCMAKE_C_FLAGS=${CFLAGS:-}" "-DCMAKE_CXX_FLAGS=${CXXFLAGS:-}" \
  "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS:-}" >/dev/null
cmake --build "$work" -j "${JOBS:-2}" >/dev/null
"$work/consumer"
status=0
# The build type stays the including project's (none given here).
if grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=.' "$work/CMakeCache.txt"; then
  echo "the subproject set the build type:" \
    "$(grep '^CMAKE_BUILD_TYPE:' "$work/CMakeCache.txt")" >&2
  status=1
fi
for target in velhdf read_config vel_example test_vel_hdf bench_vel_hdf docs; do
  if cmake --build "$work" --target "$target" >/dev/null 2>&1; then
    echo "a subproject has the target $target" >&2
    status=1
  fi
done
built=$(find "$work" -type f \( -name velhdf -o -name 'test_*' -o -name 'read_config*' \
  -o -name 'bench_*' -o -name index.html \) -print)
if [ -n "$built" ]; then
  printf 'a subproject built more than the library:\n%s\n' "$built" >&2
  status=1
fi
exit $status
