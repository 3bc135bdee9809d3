# The Windows release in the build folder, made with every build from nothing
# but the build's own outputs (packaging/windows/make-release.sh):
#   TAV-MOLUpdate-<version>-win64.zip          one folder: the program, its two
#                                              libraries, README, licence, notices
#   TAV-MOLUpdate-<version>-win64-setup.exe    the per-user installer
#   TAV-MOLUpdate-<version>-win64-symbols.zip  the debug information
# Unsigned and without update files; scripts/package.sh windows makes the
# release of one firmware package, signed when a key is given.

include(TavNotices)

set(_name TAV-MOLUpdate-${PROJECT_VERSION}-win64)
set(_files ${PROJECT_BINARY_DIR}/package-win/files)
set(_zip ${PROJECT_BINARY_DIR}/${_name}.zip)
set(_setup ${PROJECT_BINARY_DIR}/${_name}-setup.exe)
set(_symbols ${PROJECT_BINARY_DIR}/${_name}-symbols.zip)

# Windows users read them in Notepad: CRLF line ends.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${_files}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${_files}/LICENSE.txt COPYONLY)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
file(CONFIGURE OUTPUT ${_files}/LICENSE.txt CONTENT "${_license}" NEWLINE_STYLE CRLF)
tav_make_notices(${_files}/THIRD-PARTY-NOTICES.unix
  INTRO "TAV-MOLUpdate for Windows is free software under the GNU General Public
License, version 3 or (at your option) any later version (LICENSE.txt).
It is built with the following software, whose notices follow: JUCE (the
window and its framework), zlib, libpng and libjpeg-turbo (JUCE's image
code), and the mingw-w64 runtime with winpthreads and the GCC runtime
libraries (libstdc++, libgcc), all compiled into the program and its two
libraries. No fonts are shipped: the program draws with the fonts of
Windows."
  COMPONENTS "JUCE:juce-modules-source" "zlib:libz-mingw-w64" "libpng:libpng16-16"
             "libjpeg-turbo:libjpeg62-turbo" "mingw-w64 runtime and winpthreads:mingw-w64-x86-64-dev"
             "GCC runtime libraries:gcc-mingw-w64-base")
file(READ ${_files}/THIRD-PARTY-NOTICES.unix _notices)
file(CONFIGURE OUTPUT ${_files}/THIRD-PARTY-NOTICES.txt CONTENT "${_notices}" NEWLINE_STYLE CRLF)
file(COPY_FILE ${TAV_PROGRAM_ICON} ${_files}/tav-mol-update.ico ONLY_IF_DIFFERENT)

find_program(TAV_MAKENSIS makensis REQUIRED)
add_custom_command(
  OUTPUT ${_zip} ${_setup} ${_symbols}
  COMMAND ${CMAKE_COMMAND} -E env STRIP=${CMAKE_STRIP} OBJCOPY=${CMAKE_OBJCOPY}
          TAV_FACTS=${TAV_PRODUCT_GENERATED_DIR}/product/facts.env
          ${PROJECT_SOURCE_DIR}/packaging/windows/make-release.sh --unsigned
          --bin $<TARGET_FILE_DIR:TAV-MOLUpdate> --out ${PROJECT_BINARY_DIR}
          --version ${PROJECT_VERSION} --stage-files ${_files}
  DEPENDS TAV-MOLUpdate hidport tavmsg ${_files}/README.txt ${_files}/LICENSE.txt
          ${_files}/THIRD-PARTY-NOTICES.txt ${TAV_PROGRAM_ICON}
          ${PROJECT_SOURCE_DIR}/packaging/windows/make-release.sh
          ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
  COMMENT "Packing ${_name}.zip, the installer and the symbols"
  VERBATIM)
add_custom_target(package_win ALL DEPENDS ${_zip} ${_setup} ${_symbols})
