#!/usr/bin/env bash
# Builds the API reference into a scratch directory and fails on any warning
# of Doxygen's (a public declaration without a comment, a comment Doxygen
# cannot read), printing each as HEADER:LINE: TEXT.
# Usage: check_reference.sh DOXYGEN DOXYFILE OUTPUT_DIR
set -euo pipefail
doxygen=$1 doxyfile=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
log=$out/warnings.txt
status=0
"$doxygen" "$doxyfile" >"$out/doxygen.out" 2>"$log" || status=$?
if [ -s "$log" ] || [ $status -ne 0 ]; then
  cat "$log" >&2
  echo "the API reference has warnings (status $status); every public declaration needs a comment" >&2
  exit 1
fi
[ -f "$out/html/index.html" ] || { echo "no reference was written" >&2; exit 1; }
echo "the API reference has no warnings"
