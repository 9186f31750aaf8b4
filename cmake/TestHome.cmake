# The sentinel HOME of the C++ tests: a tree in the build folder laid out like a user's own, which
# every test sees as HOME and XDG_* (tessaryn_discover_tests). A test before them all lays it out
# afresh, a test after them all fails when anything in it changed. Tests that start processes give
# them folders of their own (tests/support/process_environment.hpp), never these.
find_program(TESSARYN_NODE node REQUIRED)
set(TESSARYN_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
set(tessaryn_sentinel ${PROJECT_SOURCE_DIR}/tests/support/sentinel.mjs)
set(TESSARYN_TEST_HOME_ENV
    "HOME=${TESSARYN_TEST_HOME}/tree/home"
    "XDG_CONFIG_HOME=${TESSARYN_TEST_HOME}/tree/home/.config"
    "XDG_DATA_HOME=${TESSARYN_TEST_HOME}/tree/home/.local/share"
    "XDG_STATE_HOME=${TESSARYN_TEST_HOME}/tree/home/.local/state"
    "XDG_CACHE_HOME=${TESSARYN_TEST_HOME}/tree/home/.cache"
    "XDG_RUNTIME_DIR=${TESSARYN_TEST_HOME}/tree/run")
add_test(NAME tessaryn_test_home_setup COMMAND ${TESSARYN_NODE} ${tessaryn_sentinel} setup ${TESSARYN_TEST_HOME})
set_tests_properties(tessaryn_test_home_setup PROPERTIES FIXTURES_SETUP tessaryn_test_home)
add_test(NAME tessaryn_test_home_unchanged COMMAND ${TESSARYN_NODE} ${tessaryn_sentinel} check ${TESSARYN_TEST_HOME})
set_tests_properties(tessaryn_test_home_unchanged PROPERTIES FIXTURES_CLEANUP tessaryn_test_home)
