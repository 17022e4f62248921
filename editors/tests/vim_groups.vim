" Opens sample.hdf with editors/vim first on the runtimepath and file type
" detection and plugins on, and writes the syntax group at each place of
" positions.tsv, one row each: the line, the text at the place and the
" group, separated by tabs. The first rows give the file type and the
" comment format. Run by check_vim.sh, which names the editors directory and
" the output file in $VEL_EDITORS and $VEL_OUT.
let s:tests = $VEL_EDITORS . '/tests'
let &runtimepath = escape($VEL_EDITORS . '/vim', '\,') . ',' . &runtimepath
filetype plugin on
syntax on
execute 'edit' fnameescape(s:tests . '/sample.hdf')

let s:rows = ['filetype' . "\t" . &filetype,
      \ 'commentstring' . "\t" . &commentstring]
for s:row in readfile(s:tests . '/positions.tsv')
  if s:row =~# '^#' || s:row =~# '^\s*$'
    continue
  endif
  let [s:line, s:at; s:rest] = split(s:row, "\t", 1)
  let s:col = stridx(getline(str2nr(s:line)), s:at) + 1
  let s:group = s:col == 0 ? '(not on that line)'
        \ : synIDattr(synID(str2nr(s:line), s:col, 1), 'name')
  let s:group = s:group ==# '' ? '-' : s:group
  call add(s:rows, s:line . "\t" . s:at . "\t" . s:group)
endfor
call writefile(s:rows, $VEL_OUT)
qall!
