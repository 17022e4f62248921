" Vim syntax file
" Language:	vel_util dataset text (*.hdf)
"
" One line, one statement, read as the library's reader reads it: a line is
" a comment only when its first character other than white space is '#', so
" a '#' inside a value is part of the value; '#include' followed by exactly
" one space is an include, and followed by anything else (a tab too) a
" comment; a '<<' value takes every line up to its terminator line, however
" those lines look. White space is the reader's: space, tab, CR, VT and FF.

if exists('b:current_syntax')
  finish
endif
let s:cpo_save = &cpo
set cpo&vim

syn case match
" A multi-line value changes what every later line is.
syn sync fromstart

let s:ws = '[ \t\r\x0b\x0c]'

" Lines, by what begins them.
exe 'syn match hdfComment /^' . s:ws . '*#\%(include \)\@!.*/ contains=hdfTodo'
syn keyword hdfTodo contained TODO FIXME XXX
exe 'syn match hdfInclude /^' . s:ws . '*\zs#include / nextgroup=hdfIncludeFile'
syn match hdfIncludeFile /.*/ contained
exe 'syn match hdfBrace /^' . s:ws . '*\zs}/'
" A statement: a name (empty for the current node), an attribute list, an
" operator and its operand.
exe 'syn match hdfName /^' . s:ws . '*\zs[A-Za-z0-9_.]*\ze' . s:ws
      \ . '*\%([=:{[]\|<<\)/ nextgroup=hdfAttrList,hdfOperator,hdfBrace skipwhite'

syn match hdfOperator /=/ contained nextgroup=hdfValue skipwhite
syn match hdfOperator /:=/ contained nextgroup=hdfPath skipwhite
syn match hdfOperator /:=\@!/ contained nextgroup=hdfPath skipwhite
syn match hdfOperator /<</ contained nextgroup=hdfMultiline skipwhite
syn match hdfBrace /{/ contained nextgroup=hdfIgnored
" Operands run to the end of the line, whatever they hold.
syn match hdfValue /\S.*/ contained
syn match hdfPath /\S.*/ contained
syn match hdfIgnored /.*/ contained

" The terminator is the rest of the line, trimmed; its line begins in the
" first column with the word and white space.
exe 'syn region hdfMultiline matchgroup=hdfTerminator'
      \ . ' start=/\z([^ \t\r\x0b\x0c]\%(.*[^ \t\r\x0b\x0c]\)\=\)' . s:ws . '*$/'
      \ . ' end=/^\z1\ze\%(' . s:ws . '\|$\)/ contained'

" [key, key=value, key="quoted \"value\""]: a quoted value may hold ']'
" and ','; an unquoted one ends at a space, ',' or ']'.
syn region hdfAttrList matchgroup=hdfAttrBracket start=/\[/ end=/\]/ oneline
      \ contained contains=hdfAttrKey,hdfAttrSep nextgroup=hdfOperator,hdfBrace skipwhite
syn match hdfAttrKey /[A-Za-z0-9]\+/ contained nextgroup=hdfAttrEquals skipwhite
syn match hdfAttrEquals /=/ contained nextgroup=hdfAttrString,hdfAttrValue skipwhite
syn region hdfAttrString start=/"/ skip=/\\./ end=/"/ oneline contained
      \ contains=hdfAttrEscape
syn match hdfAttrEscape /\\\%(\d\{1,3}\|.\)/ contained
syn match hdfAttrValue /[^ ,\]"][^ ,\]]*/ contained
syn match hdfAttrSep /,/ contained

hi def link hdfComment Comment
hi def link hdfTodo Todo
hi def link hdfInclude Include
hi def link hdfIncludeFile String
hi def link hdfName Identifier
hi def link hdfOperator Operator
hi def link hdfBrace Delimiter
hi def link hdfValue String
hi def link hdfPath Identifier
hi def link hdfIgnored Comment
hi def link hdfMultiline String
hi def link hdfTerminator Special
hi def link hdfAttrBracket Delimiter
hi def link hdfAttrKey Type
hi def link hdfAttrEquals Operator
hi def link hdfAttrString String
hi def link hdfAttrEscape SpecialChar
hi def link hdfAttrValue String
hi def link hdfAttrSep Delimiter

let b:current_syntax = 'hdf'
let &cpo = s:cpo_save
unlet s:cpo_save
