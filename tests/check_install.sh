#!/usr/bin/env bash
# Usage: check_install.sh BUILD CONSUMER WORK
#        check_install.sh --installed CONSUMER WORK
#
# Installs the build into a fresh prefix, and the other kind of library
# (shared for a static build, static for a shared one), built from the same
# sources with the same compilers and flags, into a second one. Against
# each it builds a C program with the C compiler and linker alone, through
# find_package(vel_util CONFIG) in a project that enables only C and through
# pkg-config, and a C++ program through find_package. The static library is
# also linked whole into a C program, so that no object of it may come to
# need the C++ runtime (or anything else a C link does not bring) unseen.
#
# With --installed it builds the same programs against what the system's
# packages installed in /usr (both kinds of library, as libvel-util-dev
# holds them), found as a user's build finds it: with no prefix, pkg-config
# or library path given.
set -euo pipefail
installed=no
if [ "$1" = --installed ]; then
  installed=yes
  shift
  consumer=$1 work=$2
else
  build=$1 consumer=$2 work=$3
fi
rm -rf "$work"
mkdir -p "$work"
consumer=$(cd "$consumer" && pwd) work=$(cd "$work" && pwd)

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# CC, CXX, CFLAGS and CXXFLAGS, when set, name the compilers and flags the
# library was built with; otherwise the build's cache does (the system's
# compilers, for the installed packages).
if [ $installed = yes ]; then
  cc=${CC:-cc} cxx=${CXX:-c++} cflags=${CFLAGS-} cxxflags=${CXXFLAGS-}
else
  build=$(cd "$build" && pwd)
  cc=${CC:-$(cache CMAKE_C_COMPILER)}
  cxx=${CXX:-$(cache CMAKE_CXX_COMPILER)}
  cflags=${CFLAGS-$(cache CMAKE_C_FLAGS)}
  cxxflags=${CXXFLAGS-$(cache CMAKE_CXX_FLAGS)}
fi

# Builds and runs the consumers against the prefix $1, which holds the
# library of kind $2 (static, shared, or both) alone, in its library
# directory $3.
check_prefix() {
  local prefix=$1 kind=$2 libdir=$3
  test -f "$prefix/include/vel_util/vel_util.h"
  test -f "$prefix/$libdir/pkgconfig/vel_util.pc"
  test -f "$prefix/share/vim/vimfiles/syntax/hdf.vim"
  test -f "$prefix/share/vim/vimfiles/ftdetect/hdf.vim"
  test -f "$prefix/$docdir/format.md"
  test -f "$prefix/$docdir/editing.md"
  # The API reference, where the build that installed it wrote it (Doxygen
  # found; the packages' build always has it).
  if [ "$prefix" = "$own_prefix" ] && [ "$want_html" = yes ]; then
    test -f "$prefix/$docdir/html/index.html"
  fi
  local has_a=no has_so=no
  [ -f "$prefix/$libdir/libvel_util.a" ] && has_a=yes
  compgen -G "$prefix/$libdir/libvel_util.so*" >/dev/null && has_so=yes
  case $kind:$has_a:$has_so in
    static:yes:no | shared:no:yes | both:yes:yes) ;;
    *) echo "$prefix does not hold the $kind library alone" >&2; return 1 ;;
  esac
  local out=$work/$kind-consumers
  mkdir -p "$out"
  local where=()
  if [ $installed = no ]; then
    where=("-DCMAKE_PREFIX_PATH=$prefix")
    export LD_LIBRARY_PATH=$prefix/$libdir
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  fi

  cmake -S "$consumer" -B "$out/c" "${where[@]}" \
    "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_C_FLAGS=$cflags" >/dev/null
  cmake --build "$out/c" >/dev/null
  "$out/c/consumer"
  cmake -S "$consumer/cxx" -B "$out/cxx" "${where[@]}" \
    "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_CXX_FLAGS=$cxxflags" >/dev/null
  cmake --build "$out/cxx" >/dev/null
  "$out/cxx/consumer_hpp"
  if [ $installed = yes ]; then
    # The package's CMake targets name the shared library, from /usr (which
    # the loader may name by /lib, its link on a merged /usr).
    local loaded
    loaded=$(ldd "$out/c/consumer" | sed -n 's/^[[:space:]]*libvel_util\.so\.0 => \([^ ]*\).*/\1/p')
    if [ -z "$loaded" ] ||
      [ "$(readlink -f "$loaded")" != "$(readlink -f "$prefix/$libdir/libvel_util.so.0")" ]; then
      echo "the find_package consumer runs with '$loaded', not $prefix/$libdir/libvel_util.so.0" >&2
      return 1
    fi
  fi

  # shellcheck disable=SC2046,SC2086 # the flags are words
  "$cc" $cflags -std=c11 -o "$out/pc-consumer" "$consumer/consumer.c" \
    $(pkg-config --cflags --libs vel_util)
  "$out/pc-consumer"
  if [ $installed = yes ]; then
    # The package's .pc file names /usr, whose directories pkg-config leaves
    # out of the flags as the compiler searches them anyway.
    local pc_flags
    pc_flags=$(pkg-config --cflags --libs-only-L vel_util)
    [ -z "${pc_flags// /}" ] || {
      echo "pkg-config gives the system's directories: $pc_flags" >&2
      return 1
    }
  fi
  if [ "$kind" != shared ]; then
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
  echo "install check passed for the ${kind/both/static and shared} library"
}
if [ $installed = yes ]; then
  docdir=share/doc/libvel-util-dev own_prefix=/usr want_html=yes
  triplet=$("$cc" -print-multiarch 2>/dev/null || true)
  check_prefix /usr both "lib${triplet:+/$triplet}"
  echo "install check passed for the installed packages"
  exit 0
fi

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
docdir=share/doc/vel_util own_prefix=$work/$kind want_html=no
[ -f "$build/docs/html/index.html" ] && want_html=yes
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
# The second prefix has a directory and a file of someone else's in it
# already, which the uninstall at the end must leave.
mkdir -p "$work/$other/include" "$work/$other/share/vim/vimfiles"
echo '/* not ours */' >"$work/$other/include/other.h"
cmake --install "$work/$other-build" --prefix "$work/$other" >/dev/null

libdir_of() { [ "$1" = "$kind" ] && echo "$build_libdir" || echo "$other_libdir"; }
check_prefix "$work/static" static "$(libdir_of static)"
check_prefix "$work/shared" shared "$(libdir_of shared)"

# The uninstall target takes away what the install put in place, and the
# directories it made, and nothing else.
cmake --build "$work/$other-build" --target uninstall >/dev/null
left=$(cd "$work/$other" && find . | LC_ALL=C sort | tr '\n' ' ')
want='. ./include ./include/other.h ./share ./share/vim ./share/vim/vimfiles '
if [ "$left" != "$want" ]; then
  echo "after uninstall the prefix holds: $left" >&2
  echo "                          wanted: $want" >&2
  exit 1
fi
# So does an install staged below a DESTDIR, whose uninstall is given the
# same DESTDIR.
DESTDIR=$work/stage cmake --install "$work/$other-build" --prefix /opt/vel >/dev/null
test -f "$work/stage/opt/vel/include/vel_util/vel_util.h"
DESTDIR=$work/stage cmake --build "$work/$other-build" --target uninstall >/dev/null
left=$(cd "$work/stage" && find . | tr '\n' ' ')
if [ "$left" != '. ' ]; then
  echo "after uninstall the DESTDIR holds: $left" >&2
  exit 1
fi
echo "install check passed"
