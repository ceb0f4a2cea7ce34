# ---- warnings ----------------------------------------------------------------
# The warning set of every target of ours. Warnings are errors only in our own
# presets (CMAKE_COMPILE_WARNING_AS_ERROR), so that a user's plain build with
# another compiler still builds.
add_library(nvr_warnings INTERFACE)
target_compile_options(nvr_warnings INTERFACE -Wall -Wextra)

# The stricter set of the product libraries (what runs on the device).
add_library(nvr_product_warnings INTERFACE)
target_link_libraries(nvr_product_warnings INTERFACE nvr_warnings)
target_compile_options(nvr_product_warnings INTERFACE
  -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wnull-dereference)

# nvr_gcc12_restrict(file...): GCC 12's -Wrestrict reports overlapping copies
# inside libstdc++'s string concatenation when it inlines it at -O3 (a false
# positive of that release). Silenced for the given files only, and only for
# the compiler that has it.
function(nvr_gcc12_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()

# nvr_gcc12_string_warnings(target...): the same release's libstdc++ silences
# its own impossible-bounds reports on std::string's inlined copies with
# #pragma GCC diagnostic, and those pragmas do not survive a precompiled
# header. The test executables only (which also run under AddressSanitizer).
function(nvr_gcc12_string_warnings)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    foreach(t ${ARGN})
      target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
        -Wno-restrict)
    endforeach()
  endif()
endfunction()

# ---- libraries -------------------------------------------------------------------
# nvr_library(NAME [SOURCES file...] [DEPS lib...]) makes one product library
# from the listed sources of the current folder, with the product warnings. A
# library without sources yet is an interface library, so that its dependents
# link anyway.
function(nvr_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE nvr_product_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# ---- tests -----------------------------------------------------------------------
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
  target_link_libraries(${name} PRIVATE ${T_LIBS} nvr_testsupport nvr_warnings GTest::gtest Threads::Threads)
  target_precompile_headers(${name} REUSE_FROM nvr_test_pch)
  nvr_gcc12_string_warnings(${name})
  # Registered at the end of the folder, once its groups (below) are known.
  # (A deferred call reads its arguments when it runs: the name goes in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL nvr_register_gtest [[${name}]])")
endfunction()

# nvr_test_groups(NAME GROUP entry case... [GROUP entry case...]): the test
# executable NAME of this folder runs as several CTest entries, so that its long
# cases run side by side instead of one after another: NAME.entry for each
# group, with the listed cases (Suite.Case, or a GoogleTest pattern), and
# NAME.rest with every case no group lists. NAME.groups checks that every
# listed case exists and that no case is in two groups.
function(nvr_test_groups name)
  set_property(DIRECTORY APPEND PROPERTY NVR_TEST_GROUPS_${name} ${ARGN})
endfunction()

function(nvr_register_gtest name)
  set(_env "NVRUPD_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  get_property(_groups DIRECTORY PROPERTY NVR_TEST_GROUPS_${name})
  if(NOT _groups)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${_env}")
    return()
  endif()
  # entry=case:case... for each group.
  set(_filters)
  set(_entry)
  set(_all)
  foreach(_word ${_groups} GROUP)
    if(_word STREQUAL "GROUP")
      if(_entry)
        list(JOIN _cases ":" _filter)
        list(APPEND _filters "${_entry}=${_filter}")
        list(APPEND _all ${_cases})
      endif()
      set(_entry)
      set(_cases)
    elseif(NOT _entry)
      set(_entry ${_word})
    else()
      list(APPEND _cases ${_word})
    endif()
  endforeach()
  foreach(_group ${_filters})
    string(REPLACE "=" ";" _pair "${_group}")
    list(GET _pair 0 _entry)
    list(GET _pair 1 _filter)
    # The group goes in the environment: the test's main() takes it together
    # with any filter the run has of its own (a preset's GTEST_FILTER).
    add_test(NAME ${name}.${_entry} COMMAND ${name} --gtest_color=no)
    # The long cases start first, before any cost data exists.
    set_tests_properties(${name}.${_entry} PROPERTIES TIMEOUT 600 COST 1000
      ENVIRONMENT "${_env};NVRUPD_TEST_GROUP=${_filter}")
  endforeach()
  list(JOIN _all ":" _listed)
  add_test(NAME ${name}.rest COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name}.rest PROPERTIES TIMEOUT 600 ENVIRONMENT "${_env};NVRUPD_TEST_GROUP=-${_listed}")
  list(JOIN _filters "|" _arg)
  add_test(NAME ${name}.groups COMMAND ${CMAKE_COMMAND} "-DEXE=$<TARGET_FILE:${name}>"
    "-DRUNNER=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DGROUPS=${_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/NvrupdTestGroups.cmake)
  set_tests_properties(${name}.groups PROPERTIES TIMEOUT 120)
endfunction()

# nvr_tests(TESTS name... LIBS lib... [HELPERS file...]): one test executable
# for each name, built from name.cpp of the current folder and the helpers, and
# linked with the libraries of the module under test only, so that the linker
# shows that the module needs nothing above it.
function(nvr_tests)
  cmake_parse_arguments(T "" "" "TESTS;LIBS;HELPERS" ${ARGN})
  foreach(t ${T_TESTS})
    nvr_add_gtest(${t} SOURCES ${t}.cpp ${T_HELPERS} LIBS ${T_LIBS})
  endforeach()
endfunction()

# nvr_left_out(name...): test files of a feature this build leaves out
# (NVRUPD_HTTP=OFF); the check for unlisted test files lets them be.
function(nvr_left_out)
  set_property(GLOBAL APPEND PROPERTY NVR_TESTS_LEFT_OUT ${ARGN})
endfunction()

# nvr_build_settings(target): the version and the build's settings for the
# target's --version (NVRUPD_VERSION, NVRUPD_BUILD_SETTINGS: one "name: value"
# line each).
function(nvr_build_settings target)
  set(_san "none")
  if(NVRUPD_SANITIZE)
    set(_san "address, undefined")
  elseif(NVRUPD_SANITIZE_THREAD)
    set(_san "thread")
  endif()
  set(_type "${CMAKE_BUILD_TYPE}")
  if(NOT _type)
    set(_type "none")
  endif()
  string(CONCAT _text
    "update tool flavour: ${NVRUPD_TARGET}\\n"
    "device build's board profile and partition map: ${NVRUPD_PROFILE_ID} and ${NVRUPD_PARTMAP_ID}\\n"
    "cloud download (libcurl): $<IF:$<BOOL:${NVRUPD_HTTP}>,on,off>\\n"
    "static executables: $<IF:$<BOOL:${NVRUPD_STATIC}>,on,off>\\n"
    "build type: ${_type}\\n"
    "compiler: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, for ${CMAKE_SYSTEM_PROCESSOR}\\n"
    "sanitizers: ${_san}\\n")
  target_compile_definitions(${target} PRIVATE NVRUPD_VERSION="${PROJECT_VERSION}"
                                               NVRUPD_BUILD_SETTINGS="${_text}")
endfunction()
