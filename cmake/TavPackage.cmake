# The Debian package tav-mol-update_<version>_<arch>.deb: what the install
# rules of every subsystem lay out, plus the package's own documents and
# maintainer scripts (packaging/debian/). Built by scripts/package.sh.
#
# The package installs below /usr, and the program names the udev rule's
# folder below its install prefix (platform/CMakeLists.txt), so the package
# is built from a tree configured with CMAKE_INSTALL_PREFIX=/usr.

set(_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(TAV_PACKAGE_NAME tav-mol-update)
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${TAV_PACKAGE_NAME})

# Debian wants the changelog compressed without a name or time stamp.
configure_file(${_debian}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/package-doc/changelog @ONLY)
set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/package-doc/changelog.gz)
add_custom_command(
  OUTPUT ${_changelog}
  COMMAND sh -c "gzip -9 -n -c \"$0\" >\"$1\"" ${CMAKE_CURRENT_BINARY_DIR}/package-doc/changelog ${_changelog}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/package-doc/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} ${_debian}/copyright DESTINATION ${_docdir})

# What the program is built from, with every licence that applies; the
# libraries it loads bring their own copyright files.
include(TavNotices)
tav_make_notices(${CMAKE_CURRENT_BINARY_DIR}/package-doc/THIRD-PARTY-NOTICES.txt
  INTRO "TAV-MOLUpdate is free software under the GNU General Public License,
version 3 or (at your option) any later version
(/usr/share/common-licenses/GPL-3). It has JUCE compiled in, whose notices
follow. It loads Debian's FreeType, libpng, libjpeg-turbo, zlib, X11 and
libudev, whose notices follow as well (each package also has its own in
/usr/share/doc). No fonts are shipped: the package depends on Debian's font
packages."
  COMPONENTS "JUCE:juce-modules-source" "FreeType:libfreetype6" "libpng:libpng16-16"
             "libjpeg-turbo:libjpeg62-turbo" "zlib:zlib1g")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package-doc/THIRD-PARTY-NOTICES.txt DESTINATION ${_docdir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TAV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TAV-MOLUpdate developers <tav-mol-update@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the TAV-MOL USB DJ controller")
set(CPACK_PACKAGE_DESCRIPTION
    "TAV-MOLUpdate is a small always-on-top window that checks two update files,\n"
    "finds the TAV-MOL controller over USB HID and updates its main firmware and\n"
    "the image of its display unit. A udev rule lets the user of the active\n"
    "local session update the controller without root.\n"
    "\n"
    "The package also holds tavmol-upd, which makes and checks update files,\n"
    "and tavmol-emu, which plays the controller for tests and demonstrations.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binaries; the two private libraries are
# found in the build tree. The fonts are what the program draws its twelve
# languages in (ui/FontSubstitution.h).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fontconfig-config, fonts-liberation2, fonts-noto-cjk")
# postinst names the controller's IDs: the one made for this build's facts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TAV_PRODUCT_GENERATED_DIR}/packaging/debian/postinst
    ${_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
