# Moves a finished install folder into its cache entry in one rename:
#   cmake -DSTAGE=<folder> -DDEST=<entry> -DSTAMP=<file name> -P NvrupdPublish.cmake
# The stamp file is written into STAGE first; an entry with its stamp is left as
# it is (another build finished the same one), one without is replaced.
foreach(_v STAGE DEST STAMP)
  if(NOT ${_v})
    message(FATAL_ERROR "NvrupdPublish: ${_v} is not set")
  endif()
endforeach()
file(WRITE "${STAGE}/${STAMP}" "")
if(EXISTS "${DEST}/${STAMP}")
  file(REMOVE_RECURSE "${STAGE}")
  return()
endif()
file(REMOVE_RECURSE "${DEST}")
file(RENAME "${STAGE}" "${DEST}" RESULT _rc)
if(NOT _rc STREQUAL "0")
  if(EXISTS "${DEST}/${STAMP}")
    file(REMOVE_RECURSE "${STAGE}")
  else()
    message(FATAL_ERROR "NvrupdPublish: cannot move ${STAGE} to ${DEST}: ${_rc}")
  endif()
endif()
