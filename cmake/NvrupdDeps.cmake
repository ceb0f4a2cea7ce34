# ---- the target's libraries and how they are linked -------------------------------
# Every outside library is found through pkg-config as the toolchain gives it
# (a sysroot of its own or the machine's folders) and is used through one
# interface target of ours, nvr_dep_<name>, so that a static build links the
# libraries' own static dependency lists.
option(NVRUPD_STATIC "Link every executable fully statically (C and C++ runtimes and every library)" OFF)
option(NVRUPD_HTTP "Cloud download over HTTP(S) with libcurl" ON)

if(NVRUPD_STATIC AND (NVRUPD_SANITIZE OR NVRUPD_SANITIZE_THREAD OR NVRUPD_FUZZ))
  message(FATAL_ERROR "NVRUPD_STATIC does not go with the sanitizer or fuzz builds")
endif()

if(NVRUPD_STATIC)
  add_link_options(-static)
elseif(NVRUPD_TARGET STREQUAL "device")
  # A recorder's user land has no C++ runtime of ours: carry it, so that the
  # only shared needs are the C library and the libraries named below.
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

# pkg-config of the build machine knows nothing of a sysroot: point it at the
# sysroot's own .pc files, unless the toolchain (or its environment script) has
# already done so.
if(CMAKE_SYSROOT AND NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
  if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    set(_pc_dirs "")
    foreach(_dir usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig usr/lib/pkgconfig usr/share/pkgconfig
                 lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig lib/pkgconfig)
      if(IS_DIRECTORY "${CMAKE_SYSROOT}/${_dir}")
        list(APPEND _pc_dirs "${CMAKE_SYSROOT}/${_dir}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _pc_dirs)
    string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
    set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
  endif()
endif()

find_package(PkgConfig REQUIRED)

# nvr_pkg_dependency(TARGET module): the interface target TARGET from the
# pkg-config module; in a static build its static flags (Libs.private too).
function(nvr_pkg_dependency target module)
  # pkg-config's results are cached under their prefix: one prefix per target.
  set(p _nvr_${target})
  pkg_check_modules(${p} REQUIRED QUIET ${module})
  if(NVRUPD_STATIC)
    set(k ${p}_STATIC)
  else()
    set(k ${p})
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${k}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${k}_CFLAGS_OTHER})
  if(NVRUPD_STATIC)
    # -static makes the linker take libNAME.a for every -lNAME.
    target_link_directories(${target} INTERFACE ${${k}_LIBRARY_DIRS})
    target_link_libraries(${target} INTERFACE ${${k}_LIBRARIES} ${${k}_LDFLAGS_OTHER})
  else()
    target_link_libraries(${target} INTERFACE ${${k}_LINK_LIBRARIES} ${${k}_LDFLAGS_OTHER})
  endif()
  set(${target}_VERSION ${${p}_VERSION} PARENT_SCOPE)
  set(${target}_STATIC_LIBRARIES ${${p}_STATIC_LIBRARIES} PARENT_SCOPE)
  set(${target}_STATIC_LIBRARY_DIRS ${${p}_STATIC_LIBRARY_DIRS} PARENT_SCOPE)
endfunction()

# nvr_static_link_check(TARGET header call): fails the configuration, naming
# what is missing, when TARGET cannot be linked into a static executable.
function(nvr_static_link_check target header call)
  include(CheckCSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  get_target_property(CMAKE_REQUIRED_INCLUDES ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(CMAKE_REQUIRED_LIBRARIES "")
  foreach(_dir ${${target}_STATIC_LIBRARY_DIRS})
    list(APPEND CMAKE_REQUIRED_LIBRARIES "-L${_dir}")
  endforeach()
  foreach(_lib ${${target}_STATIC_LIBRARIES})
    list(APPEND CMAKE_REQUIRED_LIBRARIES "-l${_lib}")
  endforeach()
  check_c_source_compiles("#include <${header}>\nint main(void) { ${call}; return 0; }" ${target}_LINKS_STATIC)
  cmake_pop_check_state()
  if(${target}_LINKS_STATIC)
    return()
  endif()
  set(_missing "")
  foreach(_lib ${${target}_STATIC_LIBRARIES})
    find_library(_archive_${_lib} NAMES lib${_lib}.a HINTS ${${target}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(NOT _archive_${_lib})
      list(APPEND _missing lib${_lib}.a)
    endif()
  endforeach()
  if(_missing)
    string(REPLACE ";" " " _missing "${_missing}")
    set(_why "there is no static archive for: ${_missing}")
  else()
    set(_why "the static archives leave symbols undefined (see the configure log)")
  endif()
  message(FATAL_ERROR "${target} cannot be linked statically: ${_why}. "
    "Give a library built for static linking, or leave its feature out (-DNVRUPD_HTTP=OFF "
    "for libcurl: no cloud download).")
endfunction()

nvr_pkg_dependency(nvr_dep_mxml mxml)
# The certificates the recorder's HTTPS downloads trust (the emulator reads the
# same path under its root); the static builds' own libcurl has it as its
# built-in default too.
set(NVRUPD_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE STRING
  "CA bundle the device's HTTPS downloads trust (empty: the linked libcurl's built-in default)")
if(NVRUPD_HTTP)
  # Whether HTTPS can check a certificate issued to an address (a URL naming
  # the server by its IP address); libcurl's usual TLS libraries can.
  set(NVRUPD_TLS_CHECKS_ADDRESSES ON)
  option(NVRUPD_LEAN_CURL "Static builds: link a libcurl built here for HTTP(S) alone from Debian's curl source" ON)
  if(NVRUPD_STATIC AND NVRUPD_LEAN_CURL)
    include(${CMAKE_CURRENT_LIST_DIR}/NvrupdCurl.cmake)
  else()
    nvr_pkg_dependency(nvr_dep_curl libcurl)
    if(NVRUPD_STATIC)
      nvr_static_link_check(nvr_dep_curl curl/curl.h "curl_easy_cleanup(curl_easy_init())")
    endif()
  endif()
  message(STATUS "nvrupd: cloud download over HTTP(S) with libcurl ${nvr_dep_curl_VERSION}")
else()
  message(STATUS "nvrupd: built WITHOUT HTTP(S): no cloud download (NVRUPD_HTTP=OFF)")
endif()

# libsodium: the device's check of package signatures (SHA-256 and Ed25519
# verification), small and static-link friendly.
if(NVRUPD_TARGET STREQUAL "device" AND NOT NVRUPD_STATIC)
  # A recorder has no libsodium of its own: its archive goes into the
  # executable, so that the shared needs stay those named in the note.
  pkg_check_modules(_nvr_sodium REQUIRED QUIET libsodium)
  find_library(NVRUPD_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${_nvr_sodium_LIBRARY_DIRS} REQUIRED)
  add_library(nvr_dep_sodium INTERFACE)
  target_include_directories(nvr_dep_sodium SYSTEM INTERFACE ${_nvr_sodium_INCLUDE_DIRS})
  target_link_libraries(nvr_dep_sodium INTERFACE ${NVRUPD_SODIUM_ARCHIVE} Threads::Threads)
else()
  nvr_pkg_dependency(nvr_dep_sodium libsodium)
  if(NVRUPD_STATIC)
    nvr_static_link_check(nvr_dep_sodium sodium.h "(void)sodium_init()")
  endif()
endif()

# libcrypto: fwpkg signs packages and checks them as the signer sees them.
nvr_pkg_dependency(nvr_dep_crypto libcrypto)
