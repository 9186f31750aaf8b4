# The libFuzzer build (the `fuzz` preset; clang only, never part of CI). Every library is compiled
# with -fsanitize=fuzzer-no-link, so the fuzzer sees the edges of the code it drives and not only
# of the target's own file; each target links libFuzzer's main with -fsanitize=fuzzer.
# scripts/fuzz builds and runs them with their seed corpora.
option(TESSARYN_FUZZ "Build the libFuzzer targets of the readers of outside input (clang only)" OFF)

if(TESSARYN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARYN_FUZZ needs clang (the fuzz preset, or CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(tessaryn_fuzz)
endif()

# tessaryn_fuzz_target(<name> <source> DEPS <libraries...>)
# One fuzz program in ${CMAKE_BINARY_DIR}/bin, built by the `tessaryn_fuzz` target.
function(tessaryn_fuzz_target name source)
  if(NOT TESSARYN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_dependencies(tessaryn_fuzz ${name})
endfunction()
