# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE). Both
# packages are made of what the install rules lay out; this file installs
# them once into a folder of its own (CPACK_TAV_STAGE) to learn, from the
# files themselves:
#  - for the .deb, the libraries they load, as dpkg-shlibdeps names their
#    Debian 12 packages, with each package that a later release renamed
#    given its new name as an alternative (CPACK_TAV_DEB_RENAMED: OLD=NEW),
#    so that one .deb installs on Debian 12 and 13 and Ubuntu 22.04 and 24.04;
#  - for the RPM, the folders that are not the package's own (those shared
#    with the system and other packages), which its file list leaves to
#    them, so that erasing the package never takes a folder others use.
if(NOT CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()

set(_stage ${CPACK_TAV_STAGE})
file(REMOVE_RECURSE ${_stage})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${_stage}
          ${CMAKE_COMMAND} --install ${CPACK_TAV_BUILD_DIR} --prefix ${CPACK_PACKAGING_INSTALL_PREFIX}
  OUTPUT_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "package: installing ${CPACK_TAV_BUILD_DIR} into ${_stage} failed")
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE _files LIST_DIRECTORIES false ${_stage}/*)
  set(_elf)
  foreach(_f IN LISTS _files)
    if(NOT IS_SYMLINK ${_f})
      file(READ ${_f} _magic LIMIT 4 HEX)
      if(_magic STREQUAL "7f454c46")
        list(APPEND _elf ${_f})
      endif()
    endif()
  endforeach()
  # dpkg-shlibdeps wants to be run in a source package: a control file of
  # one binary package is all it reads of it.
  set(_work ${CPACK_TAV_BUILD_DIR}/package-shlibdeps)
  file(REMOVE_RECURSE ${_work})
  file(WRITE ${_work}/debian/control "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: any\n")
  execute_process(
    COMMAND dpkg-shlibdeps -O -l${_stage}/${CPACK_TAV_PRIVATE_DIR} ${_elf}
    WORKING_DIRECTORY ${_work}
    OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "^shlibs:Depends=(.*)$")
    message(FATAL_ERROR "package: dpkg-shlibdeps failed:\n${_err}")
  endif()
  string(REPLACE ", " ";" _clauses "${CMAKE_MATCH_1}")
  set(_depends ${CPACK_TAV_DEB_DEPENDS})
  foreach(_clause IN LISTS _clauses)
    string(REGEX MATCH "^([^ ]+)( .*)?$" _ ${_clause})
    set(_name ${CMAKE_MATCH_1})
    set(_version "${CMAKE_MATCH_2}")
    foreach(_pair IN LISTS CPACK_TAV_DEB_RENAMED)
      string(REPLACE "=" ";" _pair ${_pair})
      list(GET _pair 0 _old)
      list(GET _pair 1 _new)
      if(_name STREQUAL _old)
        set(_clause "${_clause} | ${_new}${_version}")
      endif()
    endforeach()
    list(APPEND _depends "${_clause}")
  endforeach()
  list(JOIN _depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # For the checks of the package's names against the distributions' indices.
  file(WRITE ${CPACK_TAV_BUILD_DIR}/package/deb-depends.txt "${CPACK_DEBIAN_PACKAGE_DEPENDS}\n")
else()
  file(GLOB_RECURSE _dirs LIST_DIRECTORIES true ${_stage}/*)
  set(_shared)
  foreach(_d IN LISTS _dirs)
    if(IS_DIRECTORY ${_d} AND NOT IS_SYMLINK ${_d})
      file(RELATIVE_PATH _rel ${_stage} ${_d})
      if(NOT _rel MATCHES "(^|/)${CPACK_PACKAGE_NAME}(/|$)")
        list(APPEND _shared /${_rel})
      endif()
    endif()
  endforeach()
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${_shared})
endif()
