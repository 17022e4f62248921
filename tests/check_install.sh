#!/usr/bin/env bash
# Installs the build into a fresh prefix, and the other kind of library
# (shared for a static build, static for a shared one), built from the same
# sources with the same compilers and flags, into a second one. Against
# each it builds a C program with the C compiler and linker alone, through
# find_package(vel_util CONFIG) in a project that enables only C and through
# pkg-config, and a C++ program through find_package. The static library is
# also linked whole into a C program, so that no object of it may come to
# need the C++ runtime (or anything else a C link does not bring) unseen.
set -euo pipefail
build=$1 consumer=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
build=$(cd "$build" && pwd) consumer=$(cd "$consumer" && pwd) work=$(cd "$work" && pwd)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# CC, CXX, CFLAGS and CXXFLAGS, when set, name the compilers and flags the
# library was built with; otherwise the build's cache does.
cc=${CC:-$(cache CMAKE_C_COMPILER)}
cxx=${CXX:-$(cache CMAKE_CXX_COMPILER)}
cflags=${CFLAGS-$(cache CMAKE_C_FLAGS)}
cxxflags=${CXXFLAGS-$(cache CMAKE_CXX_FLAGS)}
# The library directory of the build's own install, and Debian's deeper
# lib/<triplet> for the other kind: the .pc file must find its prefix from
# either, and find_package search both.
build_libdir=$(cache CMAKE_INSTALL_LIBDIR)
triplet=$(sed -n 's/^ *set(CMAKE_LIBRARY_ARCHITECTURE "\(.*\)")$/\1/p' \
  "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -n 1)
other_libdir=lib${triplet:+/$triplet}

case $(cache BUILD_SHARED_LIBS) in
  ON | TRUE | YES | Y | 1) kind=shared other=static other_shared=OFF ;;
  *) kind=static other=shared other_shared=ON ;;
esac
own_prefix=$work/$kind
cmake --install "$build" --prefix "$own_prefix" >/dev/null
cmake -S "$(cache CMAKE_HOME_DIRECTORY)" -B "$work/$other-build" \
  -DBUILD_SHARED_LIBS=$other_shared -DVEL_BUILD_TOOLS=OFF \
  "-DCMAKE_INSTALL_LIBDIR=$other_libdir" \
  "-DCMAKE_BUILD_TYPE=$(cache CMAKE_BUILD_TYPE)" \
  "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_CXX_COMPILER=$cxx" \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(cache CMAKE_EXE_LINKER_FLAGS)" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$(cache CMAKE_SHARED_LINKER_FLAGS)" >/dev/null
cmake --build "$work/$other-build" --target vel_util >/dev/null
cmake --install "$work/$other-build" --prefix "$work/$other" >/dev/null

# Builds and runs the consumers against the prefix $1, which holds the
# library of kind $2 alone, in its library directory $3.
check_prefix() {
  local prefix=$1 kind=$2 libdir=$3
  test -f "$prefix/include/vel_util/vel_util.h"
  test -f "$prefix/$libdir/pkgconfig/vel_util.pc"
  test -f "$prefix/share/vim/vimfiles/syntax/hdf.vim"
  test -f "$prefix/share/vim/vimfiles/ftdetect/hdf.vim"
  test -f "$prefix/share/doc/vel_util/format.md"
  test -f "$prefix/share/doc/vel_util/editing.md"
  # The API reference, when the build wrote it (Doxygen found).
  if [ "$prefix" = "$own_prefix" ] && [ -f "$build/docs/html/index.html" ]; then
    test -f "$prefix/share/doc/vel_util/html/index.html"
  fi
  local has_a=no has_so=no
  [ -f "$prefix/$libdir/libvel_util.a" ] && has_a=yes
  compgen -G "$prefix/$libdir/libvel_util.so*" >/dev/null && has_so=yes
  case $kind:$has_a:$has_so in
    static:yes:no | shared:no:yes) ;;
    *) echo "$prefix does not hold the $kind library alone" >&2; return 1 ;;
  esac
  local out=$work/$kind-consumers
  mkdir -p "$out"
  export LD_LIBRARY_PATH=$prefix/$libdir

  cmake -S "$consumer" -B "$out/c" -DCMAKE_PREFIX_PATH="$prefix" \
    "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_C_FLAGS=$cflags" >/dev/null
  cmake --build "$out/c" >/dev/null
  "$out/c/consumer"
  cmake -S "$consumer/cxx" -B "$out/cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_CXX_FLAGS=$cxxflags" >/dev/null
  cmake --build "$out/cxx" >/dev/null
  "$out/cxx/consumer_hpp"

  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  # shellcheck disable=SC2046,SC2086 # the flags are words
  "$cc" $cflags -std=c11 -o "$out/pc-consumer" "$consumer/consumer.c" \
    $(pkg-config --cflags --libs vel_util)
  "$out/pc-consumer"
  if [ "$kind" = static ]; then
    # shellcheck disable=SC2046,SC2086
    "$cc" $cflags -std=c11 -o "$out/whole-consumer" "$consumer/consumer.c" \
      $(pkg-config --cflags vel_util) \
      -Wl,--whole-archive "$prefix/$libdir/libvel_util.a" -Wl,--no-whole-archive \
      $(pkg-config --libs vel_util) || {
      echo "the static library does not link whole with the C compiler" >&2
      return 1
    }
    "$out/whole-consumer"
  fi
  echo "install check passed for the $kind library"
}
libdir_of() { [ "$1" = "$kind" ] && echo "$build_libdir" || echo "$other_libdir"; }
check_prefix "$work/static" static "$(libdir_of static)"
check_prefix "$work/shared" shared "$(libdir_of shared)"
echo "install check passed"
