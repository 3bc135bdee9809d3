# The Windows package TAV-MOLUpdate-<version>-win64.zip in the build folder:
# one folder with the program, the two libraries it loads (stripped of their
# debug information) and a README for users; no update files. Made with every
# build, from nothing but the build's own outputs.

set(_name TAV-MOLUpdate-${PROJECT_VERSION}-win64)
set(_work ${PROJECT_BINARY_DIR}/package-win)
set(_zip ${PROJECT_BINARY_DIR}/${_name}.zip)
# Windows users read it in Notepad: CRLF line ends.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${_work}/README.txt @ONLY
               NEWLINE_STYLE CRLF)

set(_stage ${_work}/${_name})
add_custom_command(
  OUTPUT ${_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage} ${_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${_stage}/TAV-MOLUpdate.exe $<TARGET_FILE:TAV-MOLUpdate>
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${_stage}/hidport.dll $<TARGET_FILE:hidport>
  COMMAND ${CMAKE_STRIP} --strip-debug -o ${_stage}/tavmsg.dll $<TARGET_FILE:tavmsg>
  COMMAND ${CMAKE_COMMAND} -E copy ${_work}/README.txt ${_stage}/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${_work} ${CMAKE_COMMAND} -E tar cf ${_zip} --format=zip ${_name}
  DEPENDS TAV-MOLUpdate hidport tavmsg ${_work}/README.txt
  COMMENT "Packing ${_name}.zip"
  VERBATIM)
add_custom_target(package_win ALL DEPENDS ${_zip})
