" Vim filetype plugin
" Language:	vel_util dataset text (*.hdf)
" Comments are whole lines beginning with '#'; there are no end-of-line
" comments.

if exists('b:did_ftplugin')
  finish
endif
let b:did_ftplugin = 1

setlocal comments=:# commentstring=#\ %s
setlocal formatoptions-=t formatoptions+=croql

let b:undo_ftplugin = 'setlocal comments< commentstring< formatoptions<'
