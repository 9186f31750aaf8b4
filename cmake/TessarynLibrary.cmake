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
  else()
    # A folder whose first sources have not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(TESSARYN_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==]
                       FIXTURES_REQUIRED [==[${fixtures}]==] LABELS ${label})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties})
endfunction()
