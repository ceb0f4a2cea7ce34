# nvr_add_gtest(NAME SOURCES... LIBS ...) builds one GoogleTest executable and
# registers it with CTest as one test (run through the cross emulator in a cross
# build). Its exit status decides: a suite whose set-up fails reports its tests
# as skipped, and per-case registration would count that as a skip, not the
# failure it is. main() comes from the test support (tests/support/gate.h): with
# NVRUPD_TEST_NO_SKIP=1 a skipped test fails the executable.
find_package(GTest REQUIRED)

function(nvr_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nvr_testsupport GTest::gtest Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "NVRUPD_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# nvr_folder_library(NAME [EXCLUDE file...] [DEPS lib...]) makes the library of
# one source folder from every .cpp in it (less EXCLUDE). A folder without
# sources yet gives an interface library, so that its dependents link anyway.
function(nvr_folder_library name)
  cmake_parse_arguments(L "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# nvr_folder_tests(LIBS lib...): one test executable for each *_test.cpp of the
# current folder, named after the file, so that suites build independently.
function(nvr_folder_tests)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_helpers.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    nvr_add_gtest(${base} SOURCES ${t} ${helpers} LIBS ${T_LIBS})
  endforeach()
endfunction()
