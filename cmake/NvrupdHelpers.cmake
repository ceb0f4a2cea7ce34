# nvr_add_gtest(NAME SOURCES... LIBS ...) builds one GoogleTest executable and
# registers its tests with CTest (discovered at test time, so a cross build
# runs them through the emulator only when the tests run).
include(GoogleTest)
find_package(GTest REQUIRED)

function(nvr_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nvr_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "NVRUPD_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
