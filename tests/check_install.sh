#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a consumer against it,
# once through find_package(vel_util CONFIG) (in C and C++) and once through
# pkg-config.
set -euo pipefail
build=$1 consumer=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/vel_util/vel_util.h"
test -f "$prefix/lib/pkgconfig/vel_util.pc"
ls "$prefix"/lib/libvel_util.* >/dev/null
test -f "$prefix/share/vim/vimfiles/syntax/hdf.vim"
test -f "$prefix/share/vim/vimfiles/ftdetect/hdf.vim"

cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer"
LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer_hpp"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# CC and CFLAGS, when set, name the compiler and flags the library was built with.
"${CC:-cc}" ${CFLAGS:-} -std=c11 -o "$work/pc-consumer" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs vel_util)
LD_LIBRARY_PATH=$prefix/lib "$work/pc-consumer"
echo "install check passed"
