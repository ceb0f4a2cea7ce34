# ---- the static builds' own libcurl ------------------------------------------------
# A distribution's libcurl.a carries protocols and authentication methods whose
# libraries have no static archives, so a static executable links a libcurl
# built here instead: Debian's own curl source package (the installed version,
# fetched by scripts/setup), unpacked by dpkg-source (signature and checksums
# checked), configured for the target with HTTP and HTTPS alone and TLS through
# a static TLS library of the target. The result is kept in a cache folder
# named after the source, the options and the compiler, so that rebuilds and
# other build folders of the same kind reuse it; nothing goes into the system.
#
# Defines nvr_dep_curl (and nvr_dep_curl_VERSION) like nvr_pkg_dependency.

set(NVRUPD_CURL_DSC "${PROJECT_SOURCE_DIR}/build/debian-src/curl.dsc" CACHE FILEPATH
  "Debian source package (.dsc) of the libcurl built for the static executables")
set(NVRUPD_DEPS_CACHE "${PROJECT_SOURCE_DIR}/build/deps" CACHE PATH
  "Folder of the libraries built for the static executables, shared by build folders")
set(NVRUPD_DEPS_JOBS 4 CACHE STRING "Parallel jobs of the build of those libraries")
set(NVRUPD_CURL_TLS "mbedtls" CACHE STRING "TLS library of the static executables' libcurl: mbedtls or openssl")
set_property(CACHE NVRUPD_CURL_TLS PROPERTY STRINGS mbedtls openssl)

if(NOT EXISTS "${NVRUPD_CURL_DSC}")
  message(FATAL_ERROR "no curl source package at ${NVRUPD_CURL_DSC}: run scripts/setup (it downloads "
    "Debian's), give -DNVRUPD_CURL_DSC=<file.dsc>, or -DNVRUPD_LEAN_CURL=OFF to link the toolchain's "
    "own libcurl.a")
endif()
file(REAL_PATH "${NVRUPD_CURL_DSC}" _curl_dsc)
if(NOT _curl_dsc MATCHES "/curl_([0-9][0-9.]*)[^/]*\\.dsc$")
  message(FATAL_ERROR "${_curl_dsc} is no curl source package")
endif()
set(_curl_version ${CMAKE_MATCH_1})
get_filename_component(_curl_dsc_name "${_curl_dsc}" NAME)
find_program(NVRUPD_DPKG_SOURCE dpkg-source REQUIRED)

# The TLS library, as static archives of the target.
if(NVRUPD_CURL_TLS STREQUAL "mbedtls")
  set(_tls_names mbedtls mbedx509 mbedcrypto)
  set(_tls_header mbedtls/ssl.h)
  # mbedTLS 2 matches a certificate to host names only: an HTTPS URL that names
  # its server by address is refused as unverified.
  set(NVRUPD_TLS_CHECKS_ADDRESSES OFF)
elseif(NVRUPD_CURL_TLS STREQUAL "openssl")
  set(_tls_names ssl crypto)
  set(_tls_header openssl/ssl.h)
else()
  message(FATAL_ERROR "NVRUPD_CURL_TLS must be mbedtls or openssl, not '${NVRUPD_CURL_TLS}'")
endif()
find_path(NVRUPD_TLS_INCLUDE_${NVRUPD_CURL_TLS} ${_tls_header})
if(NOT NVRUPD_TLS_INCLUDE_${NVRUPD_CURL_TLS})
  message(FATAL_ERROR "no ${_tls_header} of the target: install the ${NVRUPD_CURL_TLS} development package "
    "for it (scripts/setup does)")
endif()
set(_tls_archives "")
foreach(_n ${_tls_names})
  find_library(NVRUPD_TLS_LIB_${_n} NAMES lib${_n}.a)
  if(NOT NVRUPD_TLS_LIB_${_n})
    message(FATAL_ERROR "no static lib${_n}.a of the target (${NVRUPD_CURL_TLS})")
  endif()
  list(APPEND _tls_archives ${NVRUPD_TLS_LIB_${_n}})
endforeach()

# HTTP and HTTPS, nothing else: every other protocol, every optional library
# and the features the download never asks for are left out. The CA bundle is
# libcurl's built-in default; the certificate checks stay on.
set(_curl_options
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF -DCURL_WERROR=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBRTMP=OFF
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DENABLE_ARES=OFF
  -DENABLE_WEBSOCKETS=OFF -DENABLE_UNIX_SOCKETS=OFF
  -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_DISABLE_VERBOSE_STRINGS=ON
  -DENABLE_IPV6=ON -DENABLE_THREADED_RESOLVER=ON
  -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF)
if(NVRUPD_CA_BUNDLE STREQUAL "")
  list(APPEND _curl_options -DCURL_CA_BUNDLE=none)
else()
  list(APPEND _curl_options -DCURL_CA_BUNDLE=${NVRUPD_CA_BUNDLE})
endif()
if(NVRUPD_CURL_TLS STREQUAL "mbedtls")
  list(APPEND _curl_options -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=ON
    -DMBEDTLS_INCLUDE_DIRS=${NVRUPD_TLS_INCLUDE_mbedtls} -DMBEDTLS_LIBRARY=${NVRUPD_TLS_LIB_mbedtls}
    -DMBEDX509_LIBRARY=${NVRUPD_TLS_LIB_mbedx509} -DMBEDCRYPTO_LIBRARY=${NVRUPD_TLS_LIB_mbedcrypto})
else()
  list(APPEND _curl_options -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON)
endif()
# The target's compilers, as this build has them.
set(_curl_toolchain -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
foreach(_v CMAKE_TOOLCHAIN_FILE NVRUPD_CROSS_PREFIX CMAKE_SYSROOT CMAKE_C_COMPILER_LAUNCHER)
  if(DEFINED ${_v} AND NOT "${${_v}}" STREQUAL "")
    list(APPEND _curl_toolchain -D${_v}=${${_v}})
  endif()
endforeach()
if(NOT DEFINED CMAKE_C_COMPILER_LAUNCHER AND DEFINED ENV{CMAKE_C_COMPILER_LAUNCHER})
  list(APPEND _curl_toolchain -DCMAKE_C_COMPILER_LAUNCHER=$ENV{CMAKE_C_COMPILER_LAUNCHER})
endif()

# The cache folder's name: the source, the options and the compiler (not the
# launcher, which changes nothing in the result).
set(_curl_key_text "${_curl_dsc_name};${_curl_options};${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_VERSION};${CMAKE_SYSROOT};${_tls_archives}")
string(SHA256 _curl_key "${_curl_key_text}")
string(SUBSTRING ${_curl_key} 0 16 _curl_key)
set(_curl_prefix "${NVRUPD_DEPS_CACHE}/curl-${_curl_version}-${NVRUPD_CURL_TLS}-${_curl_key}")
set(_curl_archive "${_curl_prefix}/lib/libcurl.a")
set(_curl_stamp "${_curl_prefix}/complete")

add_library(nvr_dep_curl INTERFACE)
target_include_directories(nvr_dep_curl SYSTEM INTERFACE "${_curl_prefix}/include")
target_compile_definitions(nvr_dep_curl INTERFACE CURL_STATICLIB)
target_link_libraries(nvr_dep_curl INTERFACE "${_curl_archive}" ${_tls_archives} Threads::Threads)
set(nvr_dep_curl_VERSION ${_curl_version})

if(EXISTS "${_curl_stamp}")
  message(STATUS "nvrupd: libcurl ${_curl_version} (HTTP and HTTPS over ${NVRUPD_CURL_TLS}) from ${_curl_prefix}")
  # A cache entry removed later makes the next build configure (and build it) again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_curl_stamp}")
  return()
endif()

message(STATUS "nvrupd: libcurl ${_curl_version} (HTTP and HTTPS over ${NVRUPD_CURL_TLS}) is built from "
  "${_curl_dsc_name} into ${_curl_prefix}")
include(ExternalProject)
# curl's own CMake build, not its configure script: Debian's patches change
# Makefile.am files (which would want autoreconf), the last two only to rename
# the library for Debian's other TLS flavours; the sources and the CMake files
# are the same either way. Unpacked afresh (dpkg-source wants a folder of its
# own), built in this build folder, installed into a folder of its own next to
# the cache entry and renamed into place at the end, so that an interrupted or
# concurrent build never leaves a half-filled entry.
string(SHA256 _stage_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING ${_stage_hash} 0 12 _stage_hash)
set(_curl_stage "${_curl_prefix}.part-${_stage_hash}")
ExternalProject_Add(nvr_curl_build
  PREFIX ${CMAKE_BINARY_DIR}/_deps/curl
  SOURCE_DIR ${CMAKE_BINARY_DIR}/_deps/curl/source
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf <SOURCE_DIR>
    COMMAND ${NVRUPD_DPKG_SOURCE} --require-valid-signature -x ${_curl_dsc} <SOURCE_DIR>
  UPDATE_COMMAND ""
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${NVRUPD_DEPS_JOBS}
  CMAKE_ARGS ${_curl_toolchain} ${_curl_options} -DCMAKE_INSTALL_PREFIX=${_curl_stage}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E rm -rf ${_curl_stage}
    COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target install
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${_curl_stage} -DDEST=${_curl_prefix} -DSTAMP=complete
            -P ${PROJECT_SOURCE_DIR}/cmake/NvrupdPublish.cmake
  BUILD_BYPRODUCTS ${_curl_archive}
  LOG_DOWNLOAD ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON
  USES_TERMINAL_BUILD OFF)
add_dependencies(nvr_dep_curl nvr_curl_build)
