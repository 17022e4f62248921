# Run by cmake --install before anything is copied: notes which directories
# the install is about to make (the first missing directory on the way from
# the prefix to each destination), so that the uninstall target removes
# those, once empty, and no directory that was there before. The install
# rule that includes this file sets VEL_INSTALL_DESTS (the destinations,
# relative to the prefix or absolute) and VEL_MADE_DIRS (the list's file).
# Paths are noted as made, with DESTDIR in front, so that an install staged
# below a DESTDIR never makes a later install's directories look like ours.
cmake_policy(VERSION 3.16)
set(made)
if(EXISTS "${VEL_MADE_DIRS}")
  # Directories noted by an earlier install that are still there are still
  # ours, though this install finds them made.
  file(STRINGS "${VEL_MADE_DIRS}" earlier)
  foreach(dir IN LISTS earlier)
    if(IS_DIRECTORY "${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
endif()
foreach(dest IN LISTS VEL_INSTALL_DESTS)
  if(IS_ABSOLUTE "${dest}")
    set(path "${dest}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${dest}")
  endif()
  # Walks down from the root: the first directory missing is the one made.
  string(REPLACE "/" ";" parts "${path}")
  set(dir "")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    set(dir "${dir}/${part}")
    if(NOT IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND made "$ENV{DESTDIR}${dir}")
      break()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES made)
string(REPLACE ";" "\n" text "${made}")
file(WRITE "${VEL_MADE_DIRS}" "${text}\n")
