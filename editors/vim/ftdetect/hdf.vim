" vel_util dataset text files
autocmd BufNewFile,BufRead *.hdf setfiletype hdf
