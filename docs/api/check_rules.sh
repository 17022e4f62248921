#!/usr/bin/env bash
# Holds the reference's check to its rules: Doxygen, with the configuration
# of the test api_reference, over docs/api/fixture/rules.h must warn of every
# declaration whose name begins with "undocumented" and of nothing else.
# Usage: check_rules.sh DOXYGEN DOXYFILE FIXTURE_DIR OUTPUT_DIR
set -euo pipefail
doxygen=$1 doxyfile=$2 fixture=$3 out=$4
rm -rf "$out"
mkdir -p "$out"
{
  printf '@INCLUDE = "%s"\n' "$doxyfile"
  printf 'INPUT = "%s/rules.h"\nOUTPUT_DIRECTORY = "%s"\n' "$fixture" "$out"
  printf 'STRIP_FROM_PATH = "%s"\n' "$fixture"
} >"$out/Doxyfile"
"$doxygen" "$out/Doxyfile" >/dev/null 2>"$out/warnings.txt" || true
warned=$(grep -o '\bundocumented[a-z_]*\|Member [A-Za-z_]*' "$out/warnings.txt" |
  sed 's/^Member //' | sort -u)
want=$(grep -o '\bundocumented[a-z_]*' "$fixture/rules.h" | grep -v '^undocumented$' | sort -u)
if [ "$warned" != "$want" ]; then
  echo "warned of:" $warned >&2
  echo "expected: " $want >&2
  cat "$out/warnings.txt" >&2
  exit 1
fi
if grep -v 'is not documented' "$out/warnings.txt" >&2; then
  echo "warnings other than undocumented declarations" >&2
  exit 1
fi
echo "the check refuses exactly: $want"
