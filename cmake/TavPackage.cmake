# The Debian package tav-mol-update_<version>_<arch>.deb and the RPM
# tav-mol-update-<version>-<release>.<arch>.rpm: both are what the install
# rules of every subsystem lay out, plus the package's own documents and
# scripts (packaging/debian/, whose postinst and postrm are the RPM's %post
# and %postun as well). Built by scripts/package.sh; cmake/TavCPackProject.cmake
# works out, from the installed files, what each package depends on.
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
follow, and libjpeg-turbo, whose notices follow too. It loads the system's
FreeType, libpng, zlib, X11 and libudev, whose notices follow as well (each
package also has its own in /usr/share/doc). No fonts are shipped: the package depends on Debian's font
packages."
  COMPONENTS "JUCE:juce-modules-source" "FreeType:libfreetype6" "libpng:libpng16-16"
             "libjpeg-turbo:libjpeg62-turbo" "zlib:zlib1g")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package-doc/THIRD-PARTY-NOTICES.txt DESTINATION ${_docdir})

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME ${TAV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TAV-MOLUpdate developers <tav-mol-update@example.org>")
set(CPACK_PACKAGE_VENDOR "TAV-MOLUpdate developers")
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
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/TavCPackProject.cmake)
set(CPACK_TAV_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_TAV_STAGE ${PROJECT_BINARY_DIR}/package-stage)
set(CPACK_TAV_PRIVATE_DIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${TAV_INSTALL_PRIVATE_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the installed binaries (TavCPackProject.cmake),
# the two private libraries found in the private folder. The fonts are what
# the program draws its twelve languages in (ui/FontSubstitution.h); all
# three names are the same on Debian 12 and 13 and Ubuntu 22.04 and 24.04.
# The packages renamed since Debian 12 by the 64-bit time_t transition (the
# same binary, the same soname) get their new name as an alternative; the
# package check (tests/app/deb_depends_test.sh) finds every name against the
# four releases' indices.
set(CPACK_TAV_DEB_DEPENDS fontconfig-config fonts-liberation2 fonts-noto-cjk)
set(CPACK_TAV_DEB_RENAMED libpng16-16=libpng16-16t64)
# What the launcher's folder chooser uses (packaging/TAV-MOLUpdate.in): gdbus
# for the desktop's portal, dbus-monitor for its answer (in dbus-bin since
# Debian 12, in dbus itself on Ubuntu 22.04), and the choosers of desktops
# without a portal. Without them the launcher still starts the program.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, dbus-bin | dbus")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
# postinst names the controller's IDs: the one made for this build's facts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TAV_PRODUCT_GENERATED_DIR}/packaging/debian/postinst
    ${_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The RPM: its requirements are rpm's own, by soname, from the binaries; the
# two private libraries are neither offered to the system (no Provides) nor
# asked of it (no Requires).
set(TAV_RPM_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${TAV_RPM_RELEASE})
set(CPACK_RPM_PACKAGE_LICENSE "GPL-3.0-or-later AND ISC")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "https://example.org/tav-mol-update")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
# No build-ID links: they would be files the install rules do not lay out,
# in a folder every package shares.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%global __provides_exclude_from ^${CPACK_TAV_PRIVATE_DIR}/.*$
%global __requires_exclude ^lib(hidport|tavmsg)\\.so.*$
%define _build_id_links none
%define packager ${CPACK_PACKAGE_CONTACT}")
# The program finds the udev rule's folder below the prefix it was built for.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# RPM summaries start with a capital, Debian's do not.
set(CPACK_RPM_PACKAGE_SUMMARY "Firmware updater for the TAV-MOL USB DJ controller")
# fontconfig reads the font configuration that the program's fonts are found
# through; it is the package of that name on Fedora and openSUSE alike.
set(CPACK_RPM_PACKAGE_REQUIRES "fontconfig")
# The folder chooser's dbus-monitor and the chooser of desktops without a
# portal (gdbus comes with glib2, which every desktop has). As preamble
# lines of their own: CPack asks `rpm --suggests` whether rpmbuild knows weak
# dependencies, which rpm 4.18 answers with an error, and then drops them.
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "
Suggests: dbus-tools
Suggests: zenity")
configure_file(${PROJECT_SOURCE_DIR}/packaging/rpm/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/package-doc/rpm-changelog @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/package-doc/rpm-changelog)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${TAV_PRODUCT_GENERATED_DIR}/packaging/debian/postinst)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${_debian}/postrm)
include(CPack)
