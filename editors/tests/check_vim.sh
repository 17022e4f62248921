#!/bin/sh
# Opens sample.hdf in vim, headless, with editors/vim first on the
# runtimepath, and compares the syntax group at each place of positions.tsv
# with the group the table expects. Exits 77 (skipped) when there is no vim
# with syntax support (vim-tiny has none).
# Usage: check_vim.sh VIM EDITORS_DIR WORK_DIR
set -eu
vim=$1 editors=$2 work=$3
if [ -z "$vim" ] || ! command -v "$vim" >/dev/null 2>&1; then
  echo "skipped: vim not found (scripts/deps vim installs it)"
  exit 77
fi
features=$("$vim" --version 2>/dev/null || true)
case $features in
  *+syntax*) ;;
  *)
    echo "skipped: $vim has no syntax support (vim-tiny?): install the package vim"
    exit 77 ;;
esac
tests=$editors/tests
rm -rf "$work"
mkdir -p "$work"
# No vimrc, no viminfo, no swap file; vim_groups.vim quits, so a vim that
# reaches the cquit has failed.
VEL_EDITORS=$editors VEL_OUT=$work/got.tsv \
  "$vim" -N -u NONE -i NONE -n -es -S "$tests/vim_groups.vim" -c cquit </dev/null ||
  { echo "vim failed before writing its results"; exit 1; }
{
  printf 'filetype\thdf\ncommentstring\t# %%s\n'
  grep -v -e '^#' -e '^[[:space:]]*$' "$tests/positions.tsv" | cut -f 1-3
} >"$work/want.tsv"
if ! diff -u "$work/want.tsv" "$work/got.tsv"; then
  echo "vim's syntax groups differ from positions.tsv (- wanted, + got)"
  exit 1
fi
echo "vim: $(($(wc -l <"$work/want.tsv") - 2)) places of sample.hdf as expected"
