# The fuzz targets, for the libFuzzer build (fuzz/CMakeLists.txt) and for the
# test suite's replay of their seed corpora (tests/CMakeLists.txt): each
# fuzz/fuzz_NAME.cc with its corpus in fuzz/corpus/NAME/.
#   VEL_FUZZ_NAMES         every NAME
#   vel_fuzz_target(T N)   adds target N's sources to the executable T and
#                          links what it needs
# Some targets use the library's private symbols, so they link its objects
# rather than the library, which a shared build would not export them from.
file(GLOB VEL_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cc)
set(VEL_FUZZ_NAMES)
foreach(source ${VEL_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${name})
  list(APPEND VEL_FUZZ_NAMES ${name})
endforeach()

# The velhdf sources that a target tests beside the library, by NAME.
# check: velhdf's checker, fuzzed against the library's reader.
set(VEL_FUZZ_TOOLS_check velhdf_check.cc velhdf_edit.cc velhdf_tree.cc)
# from_json: velhdf's JSON reader.
set(VEL_FUZZ_TOOLS_from_json velhdf_from_json.cc velhdf_edit.cc velhdf_tree.cc)

set(VEL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
function(vel_fuzz_target target name)
  target_sources(${target} PRIVATE ${VEL_FUZZ_DIR}/fuzz_${name}.cc)
  foreach(tool ${VEL_FUZZ_TOOLS_${name}})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/${tool})
  endforeach()
  target_link_libraries(${target} PRIVATE vel_util_objects Threads::Threads)
  target_include_directories(${target} PRIVATE ${VEL_BUILD_INCLUDE}
    ${PROJECT_SOURCE_DIR}/util ${PROJECT_SOURCE_DIR}/tools)
  target_compile_options(${target} PRIVATE ${VEL_WARNINGS})
endfunction()
