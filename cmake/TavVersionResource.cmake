# tav_add_version_resource(TARGET AS DELIVERABLE)
# Gives a Windows PE file (an .exe or a .dll) the version resource of one of
# the shipped files: TAV-MOLUpdate (the program), hidport (the device
# library), tavmsg (the messaging library), tavmol-upd (the command-line
# tool) or tavmol-emu (the controller emulator). Executables also get a
# manifest that asks for the asInvoker execution level, so that Windows
# never prompts for elevation, and every file one that names the Windows
# versions it is made for; the program's own also declares it per-monitor
# DPI aware (cmake/windows/program.manifest), and the program gets its icon.
# The resource is compiled with the
# toolchain's resource compiler (windres) and linked as an object, so that
# nothing can drop it as unreferenced. Does nothing on other systems, where
# the program keeps its version information in an ELF section instead
# (platform/linux/VersionInfo.cpp).
#
# The deliverable, not the target, decides the strings: a test may give a
# probe of its own the resource of a shipped file and read it back.

if(WIN32)
  enable_language(RC)

  # The program's icon for Explorer, the taskbar, Alt+Tab and the installer:
  # every size Windows asks for, drawn from the one SVG (256 stored as PNG).
  # Made at configure time, again whenever the SVG changes.
  set(TAV_PROGRAM_ICON ${PROJECT_BINARY_DIR}/generated/tav-mol-update.ico)
  set(_svg ${PROJECT_SOURCE_DIR}/packaging/tav-mol-update.svg)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_svg})
  if(NOT EXISTS ${TAV_PROGRAM_ICON} OR ${_svg} IS_NEWER_THAN ${TAV_PROGRAM_ICON})
    find_program(TAV_RSVG_CONVERT rsvg-convert REQUIRED)
    find_program(TAV_IM_CONVERT convert REQUIRED)
    set(_pngs)
    foreach(_size 16 20 24 32 40 48 64 256)
      set(_png ${PROJECT_BINARY_DIR}/generated/icon/${_size}.png)
      file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated/icon)
      execute_process(COMMAND ${TAV_RSVG_CONVERT} -w ${_size} -h ${_size} -o ${_png} ${_svg}
                      RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "rsvg-convert could not draw the icon at ${_size}")
      endif()
      list(APPEND _pngs ${_png})
    endforeach()
    execute_process(COMMAND ${TAV_IM_CONVERT} ${_pngs} ${TAV_PROGRAM_ICON} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "convert could not make ${TAV_PROGRAM_ICON}")
    endif()
  endif()
endif()

set(TAV_VERSION_COMPANY "The TAV-MOLUpdate developers")
set(TAV_VERSION_COPYRIGHT "Copyright 2026 The TAV-MOLUpdate developers")
set(TAV_VERSION_PRODUCT "TAV-MOLUpdate")

set(_tav_rc_dir ${CMAKE_CURRENT_LIST_DIR}/windows)

function(tav_add_version_resource target as deliverable)
  if(NOT WIN32)
    return()
  endif()
  if(NOT as STREQUAL "AS")
    message(FATAL_ERROR "tav_add_version_resource(${target} AS <deliverable>)")
  endif()
  set(_manifest "")
  if(deliverable STREQUAL "TAV-MOLUpdate")
    set(TAV_RC_INTERNAL_NAME "TAV-MOLUpdate")
    set(TAV_RC_DESCRIPTION "TAV-MOLUpdate")
    set(TAV_RC_ORIGINAL_FILENAME "TAV-MOLUpdate.exe")
    set(_executable TRUE)
    set(_manifest ${_tav_rc_dir}/program.manifest)
  elseif(deliverable STREQUAL "hidport")
    set(TAV_RC_INTERNAL_NAME "hidport")
    set(TAV_RC_DESCRIPTION "TAV-MOL HID device library")
    set(TAV_RC_ORIGINAL_FILENAME "hidport.dll")
    set(_executable FALSE)
  elseif(deliverable STREQUAL "tavmsg")
    set(TAV_RC_INTERNAL_NAME "tavmsg")
    set(TAV_RC_DESCRIPTION "TAV-MOL window messaging")
    set(TAV_RC_ORIGINAL_FILENAME "tavmsg.dll")
    set(_executable FALSE)
  elseif(deliverable STREQUAL "tavmol-upd")
    set(TAV_RC_INTERNAL_NAME "tavmol-upd")
    set(TAV_RC_DESCRIPTION "TAV-MOL update files and command-line update")
    set(TAV_RC_ORIGINAL_FILENAME "tavmol-upd.exe")
    set(_executable TRUE)
  elseif(deliverable STREQUAL "tavmol-emu")
    set(TAV_RC_INTERNAL_NAME "tavmol-emu")
    set(TAV_RC_DESCRIPTION "TAV-MOL controller emulator")
    set(TAV_RC_ORIGINAL_FILENAME "tavmol-emu.exe")
    set(_executable TRUE)
  else()
    message(FATAL_ERROR "tav_add_version_resource: no version resource for '${deliverable}'")
  endif()

  if(NOT _manifest)
    set(_manifest ${_tav_rc_dir}/asInvoker.manifest)
  endif()
  set(TAV_RC_COMPANY "${TAV_VERSION_COMPANY}")
  set(TAV_RC_COPYRIGHT "${TAV_VERSION_COPYRIGHT}")
  set(TAV_RC_PRODUCT "${TAV_VERSION_PRODUCT}")
  set(TAV_RC_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")
  set(TAV_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
  if(_executable)
    set(TAV_RC_FILETYPE VFT_APP)
    # 1 is CREATEPROCESS_MANIFEST_RESOURCE_ID, 24 is RT_MANIFEST.
    set(TAV_RC_MANIFEST "1 24 \"${_manifest}\"")
  else()
    set(TAV_RC_FILETYPE VFT_DLL)
    # 2 is ISOLATIONAWARE_MANIFEST_RESOURCE_ID, the manifest of a DLL.
    set(TAV_RC_MANIFEST "2 24 \"${_tav_rc_dir}/library.manifest\"")
  endif()
  if(deliverable STREQUAL "TAV-MOLUpdate")
    # The first icon of the file is the one Explorer and the window show.
    set(TAV_RC_ICON "1 ICON \"${TAV_PROGRAM_ICON}\"")
  else()
    set(TAV_RC_ICON "")
  endif()

  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${_tav_rc_dir}/version.rc.in ${_rc} @ONLY)
  # An object library of its own: the resource gets none of the C++ warning
  # options, which the resource compiler does not take.
  add_library(${target}_version OBJECT ${_rc})
  set_property(SOURCE ${_rc} APPEND PROPERTY OBJECT_DEPENDS ${_manifest}
               ${_tav_rc_dir}/library.manifest ${TAV_PROGRAM_ICON})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()
