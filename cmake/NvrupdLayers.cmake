# The layers, bottom to top, and what each folder's sources may include of ours.
# Configuring fails on an include that points up the link order: the folder tree,
# the library targets and docs/ARCHITECTURE.md then keep telling the same story.
# A folder may always include its own headers; "platform/sysio.h" alone of the
# platform layer is below the flash model (the plain system-call helpers).
set(_nvr_layers
  "emu/model:platform/sysio.h"
  "platform:emu/model"
  "runtime:platform"
  "request:runtime platform"
  "package:runtime platform"
  "version:package runtime platform"
  "flash:version package runtime platform"
  "custom:runtime platform"
  "fetch:flash version package request runtime platform"
  "install:fetch custom flash version package request runtime platform"
  "update:install fetch custom flash version package request runtime platform"
  "tools:flash version package runtime platform"
  "emu/tools:flash version package runtime platform emu/model")

function(nvr_check_layers)
  foreach(_entry ${_nvr_layers})
    string(REPLACE ":" ";" _pair "${_entry}")
    list(GET _pair 0 _dir)
    list(GET _pair 1 _allowed)
    separate_arguments(_allowed)
    file(GLOB _files ${PROJECT_SOURCE_DIR}/${_dir}/*.cpp ${PROJECT_SOURCE_DIR}/${_dir}/*.h)
    foreach(_file ${_files})
      file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
      foreach(_line ${_lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" _inc "${_line}")
        get_filename_component(_incdir "${_inc}" DIRECTORY)
        if(_incdir STREQUAL "" OR _incdir STREQUAL _dir OR _incdir IN_LIST _allowed OR _inc IN_LIST _allowed)
          continue()
        endif()
        file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_file})
        message(FATAL_ERROR "${_rel} includes \"${_inc}\", which is not below ${_dir}/ in the link order "
                            "(cmake/NvrupdLayers.cmake, docs/ARCHITECTURE.md)")
      endforeach()
    endforeach()
  endforeach()
endfunction()
nvr_check_layers()
