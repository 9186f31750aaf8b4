# tessaryn_library(<name> DEPS <targets...>)
# One static library per source folder: every .cpp in the folder except the *_test.cpp files.
# The *_test.cpp files form one GoogleTest binary for the library.
function(tessaryn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tessaryn_speed_up(${name} tessaryn_pch_library)
    tessaryn_unity(${name})
  else()
    # A folder whose first sources have not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TESSARYN_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Header-only helpers every test may use (tests/support/files.hpp).
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    tessaryn_speed_up(${name}_test tessaryn_pch_test)
    tessaryn_unity(${name}_test)
    tessaryn_discover_tests(${name}_test)
  endif()
endfunction()

# tessaryn_discover_tests(<test binary>)
# Registers the binary's GoogleTest tests. Each runs with HOME and the XDG folders pointing at the
# sentinel tree of the build folder (laid out before them all and checked after them all, see
# cmake/TestHome.cmake), so a test reaching for the user's own folders fails the run. The
# environment is set from an include file of ctest's, since gtest_discover_tests flattens a list
# given as one property. The tests are labelled with the binary's name less "_test" (the library's),
# so a run can pick the tests of some libraries (the tsan preset).
# The session bus is never the caller's: the tests see the private one scripts/with-secret-service
# starts (TESSARYN_TEST_DBUS_ADDRESS, read when ctest runs) or an address where nothing listens, so
# a developer's own keyring is never written to.
# FIXTURES names more fixtures the tests require (a step that writes their input first).
function(tessaryn_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "FIXTURES")
  string(REGEX REPLACE "_test$" "" label ${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  set(environment "TESSARYN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${TESSARYN_TEST_HOME_ENV})
  set(fixtures tessaryn_test_home ${ARG_FIXTURES})
  set(properties ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(GENERATE OUTPUT ${properties} CONTENT
"if(${target}_TESTS)
  if(DEFINED ENV{TESSARYN_TEST_DBUS_ADDRESS})
    set(tessaryn_bus \"DBUS_SESSION_BUS_ADDRESS=\$ENV{TESSARYN_TEST_DBUS_ADDRESS}\")
  else()
    set(tessaryn_bus \"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tessaryn-tests-have-no-session-bus\")
  endif()
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"${environment};\${tessaryn_bus}\"
                       FIXTURES_REQUIRED [==[${fixtures}]==] LABELS ${label})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()

# Compile time. Under the sanitizers most of a test file's time goes to headers every file shares
# (GoogleTest and GoogleMock, nlohmann/json, fmt) and to the instantiations they bring. Two
# precompiled headers, each made once (one for the libraries, one for the test programs: their
# position-independence flags differ, which a precompiled header must match), serve every target.
# TESSARYN_FAST_BUILD=OFF gives the plain build (to check that every file still stands on its own
# includes).
option(TESSARYN_FAST_BUILD "Precompiled headers shared by every target" ON)

set(tessaryn_pch_std <string> <string_view> <vector> <map> <optional> <functional> <memory> <algorithm>
    <chrono> <filesystem> <span> <cstdint> <utility>)

function(tessaryn_pch_targets)
  if(NOT TESSARYN_FAST_BUILD)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(tessaryn_pch_library OBJECT ${anchor})
  target_link_libraries(tessaryn_pch_library PUBLIC fmt::fmt nlohmann_json::nlohmann_json tl::expected)
  target_precompile_headers(tessaryn_pch_library PRIVATE ${tessaryn_pch_std} <fmt/format.h> <nlohmann/json.hpp>)
  if(TESSARYN_TESTS)
    add_executable(tessaryn_pch_test ${anchor})
    set_target_properties(tessaryn_pch_test PROPERTIES EXCLUDE_FROM_ALL ON)
    target_link_libraries(tessaryn_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json tl::expected
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(tessaryn_pch_test PRIVATE ${tessaryn_pch_std} <fmt/format.h> <nlohmann/json.hpp>
                              <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# tessaryn_speed_up(<target> <pch target>)
function(tessaryn_speed_up target pch)
  if(NOT TESSARYN_FAST_BUILD OR NOT TARGET ${pch})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# tessaryn_unity(<target>)
# A library's files, and its test program's, compiled a few at a time as one translation unit:
# under the sanitizers a batch of six test files costs about what two or three of them cost alone,
# since the headers and the instantiations they bring are compiled once for the batch. So the
# files of a folder keep their file-local names distinct, and tests share helpers through the
# folder's *_test_support.hpp (tests/support/ for all). A file with source-level compile
# definitions is compiled alone (CMake's own rule).
set(TESSARYN_UNITY_BATCH 6 CACHE STRING "Files per unity batch (0 or 1: one file at a time)")

function(tessaryn_unity target)
  if(NOT TESSARYN_FAST_BUILD OR TESSARYN_UNITY_BATCH LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARYN_UNITY_BATCH})
endfunction()

# tessaryn_wipe_freed_blocks()
# Called once, after every target is defined: links the wiping operator new/delete
# (src/common/heap/wiping_delete.cpp) into every C++ program of the build, so no program (the two
# programs, the test host, the fakes, each test program, bench and tool) frees a block without
# zeroing it, and a program added later is covered without a line of its own. Writes the list of
# those programs for the test that checks each one defines the operators itself.
# TESSARYN_WIPE_FREED_BLOCKS=OFF leaves them out, only to measure their cost in the benchmarks, and
# in the fuzz build: clang links ASan statically, and ours forwarding to the next operator delete
# would reach libstdc++'s behind ASan's back (an alloc-dealloc mismatch at the first free).
option(TESSARYN_WIPE_FREED_BLOCKS "Zero every block freed through operator delete" ON)
mark_as_advanced(TESSARYN_WIPE_FREED_BLOCKS)

function(tessaryn_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(cxx OFF)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.c$")
        set(cxx ON)
      endif()
    endforeach()
    if(cxx)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tessaryn_collect_executables(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tessaryn_wipe_freed_blocks)
  tessaryn_collect_executables(${PROJECT_SOURCE_DIR} programs)
  set(files)
  foreach(program IN LISTS programs)
    if(TESSARYN_WIPE_FREED_BLOCKS)
      target_link_libraries(${program} PRIVATE tessaryn_wiping_delete)
    endif()
    get_target_property(excluded ${program} EXCLUDE_FROM_ALL)
    if(NOT excluded)
      list(APPEND files "$<TARGET_FILE:${program}>")
    endif()
  endforeach()
  list(JOIN files "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/wiping_delete_programs.txt CONTENT "${content}\n")
endfunction()
