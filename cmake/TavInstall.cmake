# Where an installation puts things, for every subsystem's install rules. The
# program and its two shared libraries share a private folder, so that each
# finds the others beside itself ($ORIGIN) and none is offered to other
# programs; the udev rule goes where udev reads the rules of packages.
include(GNUInstallDirs)
set(TAV_INSTALL_PRIVATE_DIR lib/tav-mol-update)
set(TAV_INSTALL_UDEV_RULES_DIR lib/udev/rules.d)

