# What an executable needs from the system it runs on, read from its ELF
# headers: its interpreter, its shared libraries, the highest glibc symbol
# version it binds to, the outside libraries linked into it and its size (and,
# with STRIP, its size stripped). Run as a script:
#   cmake -DREADELF=<readelf> -DEXE=<file> [-DSTRIP=<strip>] [-DOUT=<file>]
#         [-DNOTE_IN=<template> -DNOTE_OUT=<file>] -P NvrupdRuntimeNeeds.cmake
# Without OUT the figures are printed. NOTE_IN is configured with @NVRUPD_NEEDS@
# (the figures).
foreach(_v READELF EXE)
  if(NOT ${_v})
    message(FATAL_ERROR "NvrupdRuntimeNeeds: ${_v} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -lW ${EXE} OUTPUT_VARIABLE _prog RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "NvrupdRuntimeNeeds: ${READELF} cannot read ${EXE}: ${_err}")
endif()
execute_process(COMMAND ${READELF} -dW ${EXE} OUTPUT_VARIABLE _dyn)
execute_process(COMMAND ${READELF} -VW ${EXE} OUTPUT_VARIABLE _ver)

set(_interp "none (static executable)")
if(_prog MATCHES "Requesting program interpreter: ([^]]+)]")
  set(_interp "${CMAKE_MATCH_1}")
endif()

string(REGEX MATCHALL "Shared library: \\[[^]]+]" _needed "${_dyn}")
string(REGEX REPLACE "Shared library: \\[([^]]+)]" "\\1" _needed "${_needed}")
if(_needed)
  string(REPLACE ";" " " _needed "${_needed}")
else()
  set(_needed "none")
endif()

set(_glibc "none")
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_ver}")
foreach(_v ${_versions})
  string(REPLACE "GLIBC_" "" _n "${_v}")
  if(_glibc STREQUAL "none" OR _n VERSION_GREATER _glibc_n)
    set(_glibc "${_v}")
    set(_glibc_n "${_n}")
  endif()
endforeach()

# A library is inside when the executable defines one of its entry points.
execute_process(COMMAND ${READELF} -sW ${EXE} OUTPUT_VARIABLE _syms)
set(_inside "")
foreach(_pair "curl_easy_perform=libcurl" "mbedtls_ssl_handshake=mbedTLS" "SSL_connect=OpenSSL"
              "mxmlLoadFile=Mini-XML" "crypto_sign_verify_detached=libsodium" "__gxx_personality_v0=C++ runtime")
  string(REPLACE "=" ";" _pair "${_pair}")
  list(GET _pair 0 _sym)
  list(GET _pair 1 _lib)
  if(_syms MATCHES " (FUNC|OBJECT) +[A-Z]+ +[A-Z]+ +[0-9]+ ${_sym}\n")
    string(APPEND _inside " ${_lib}")
  endif()
endforeach()
if(_inside STREQUAL "")
  set(_inside " none")
endif()

file(SIZE ${EXE} _size)
get_filename_component(_name ${EXE} NAME)
set(NVRUPD_NEEDS "${_name}: interpreter: ${_interp}
${_name}: shared libraries: ${_needed}
${_name}: highest glibc symbol version: ${_glibc}
${_name}: outside libraries inside:${_inside}
${_name}: size: ${_size} bytes
")
if(STRIP)
  set(_stripped "${EXE}.stripped-size")
  execute_process(COMMAND ${STRIP} -o ${_stripped} ${EXE} RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "NvrupdRuntimeNeeds: ${STRIP} cannot strip ${EXE}: ${_err}")
  endif()
  file(SIZE ${_stripped} _ssize)
  file(REMOVE ${_stripped})
  string(APPEND NVRUPD_NEEDS "${_name}: size stripped: ${_ssize} bytes
")
endif()

if(OUT)
  file(WRITE ${OUT} "${NVRUPD_NEEDS}")
else()
  message("${NVRUPD_NEEDS}")
endif()
if(NOTE_IN AND NOTE_OUT)
  configure_file(${NOTE_IN} ${NOTE_OUT} @ONLY)
endif()
