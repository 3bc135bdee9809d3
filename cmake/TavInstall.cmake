# Where an installation puts things, for every subsystem's install rules. The
# program and its two shared libraries share a private folder, so that each
# finds the others beside itself ($ORIGIN) and none is offered to other
# programs; the udev rule goes where udev reads the rules of packages, and
# the network configuration where systemd (systemd.link(5),
# systemd.network(5)), NetworkManager (nm-settings-keyfile(5)) and firewalld
# (firewalld.zone(5)) read that of packages.
include(GNUInstallDirs)
set(TAV_INSTALL_PRIVATE_DIR lib/tav-mol-update)
set(TAV_INSTALL_UDEV_RULES_DIR lib/udev/rules.d)
set(TAV_INSTALL_SYSTEMD_NETWORK_DIR lib/systemd/network)
set(TAV_INSTALL_NM_CONNECTIONS_DIR lib/NetworkManager/system-connections)
set(TAV_INSTALL_FIREWALLD_ZONES_DIR lib/firewalld/zones)

# tav_install_man_page(SOURCE)
# Installs a man page: a hand-written one (packaging/man/NAME.SECTION), or
# one the build made of its template with the product's facts (generated/
# packaging/man/NAME.SECTION). Compressed without a name or time stamp, so that the same page gives the same bytes.
function(tav_install_man_page source)
  get_filename_component(_name ${source} NAME)
  string(REGEX MATCH "[0-9]$" _section ${_name})
  set(_gz ${CMAKE_CURRENT_BINARY_DIR}/man/${_name}.gz)
  add_custom_command(
    OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$0\" >\"$1\"" ${source} ${_gz}
    DEPENDS ${source}
    COMMENT "Compressing the man page ${_name}"
    VERBATIM)
  add_custom_target(man_${_name} ALL DEPENDS ${_gz})
  install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endfunction()
