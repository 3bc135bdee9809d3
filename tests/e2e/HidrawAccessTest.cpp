// The real program as a user without access to the controller's node: a
// remote login or a second seat, where udev's uaccess ACL (the package's
// rule) is not theirs. The controller sits in the umockdev test bed (its node
// a pty, UmockdevTestBed.h) and answers as the emulator's session does; the
// program and tavmol-upd run as another user (nobody, through setpriv), so
// the kernel itself refuses the open: the pty is root's, mode 0620, as a
// hidraw node without the ACL is root's, 0600. The script
// (hidraw_access_e2e.sh) then grants the node with setfacl, as uaccess does,
// and the ready screen must come as before.
//
// The same bed holds a second test: a user who may open the controller while
// another user's updater holds it (hidraw_in_use_e2e.sh).
//
// Needs root (to switch user and grant the node), the umockdev preload and
// an X display (with-x.sh); skips where any is missing.

#include "tests/hidport/UmockdevController.h"
#include "tests/support/UmockdevTestBed.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

// The script's "cannot be run here" (ctest's SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

// The test bed's files are made for its creator (a 0700 directory): the
// other user's preload reads the tree and binds its uevent socket in it.
void openToOthers(const std::string& root)
{
    namespace fs = std::filesystem;
    ::chmod(root.c_str(), 0777);
    for (const auto& entry : fs::recursive_directory_iterator(root))
    {
        if (entry.is_symlink())
            continue;
        if (entry.is_directory())
            ::chmod(entry.path().c_str(), 0777);
        else if (entry.is_regular_file())
            ::chmod(entry.path().c_str(), 0644);
        else if (entry.is_socket())
            ::chmod(entry.path().c_str(), 0666); // the preload's ioctl sockets
    }
}

// Runs `script` as the test bed's root with the controller plugged in (its
// firmware the reference ready screen's 1.03) and opened to other users.
void runAsRootWithController(const char* script, const char* artifactDir)
{
    tav::testing::UmockdevTestBed bed;
    if (!tav::testing::UmockdevTestBed::preloaded())
        GTEST_SKIP() << tav::testing::kNeedsUmockdevPreload;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the program must run as another user, and the node be granted";
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display (run through tests/support/with-x.sh)";

    tav::testing::UsbHid controller;
    controller.revision = 0x0103;
    const tav::testing::PluggedHid plugged = bed.plug(controller);
    const int master = bed.master(plugged);
    ASSERT_GE(master, 0);
    tav::testing::UmockdevController device(master);
    const std::string root =
        tav::testing::UmockdevTestBed::take(umockdev_testbed_get_root_dir(bed.get()));
    openToOthers(root);

    // The node as the kernel has it: the pty behind the test bed's name.
    const std::string pty = ::ptsname(master);
    const std::string command = std::string(script) + " " + TAV_BIN_DIR + " " + TAV_REFERENCE_DIR +
                                " " + artifactDir + " " + plugged.devnode + " " + pty;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    if (WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "the script cannot run here (it said why)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

TEST(HidrawAccess, AUserWhoMayNotOpenTheControllerIsNeverOfferedStart)
{
    runAsRootWithController(TAV_ACCESS_SCRIPT, TAV_ARTIFACT_DIR);
}

// A second user who may open the controller while the first user's updater
// holds it (hidraw_in_use_e2e.sh).
TEST(HidrawInUse, AControllerAnotherUsersUpdaterHoldsIsToldInUseUntilItLetsGo)
{
    runAsRootWithController(TAV_IN_USE_SCRIPT, TAV_IN_USE_ARTIFACT_DIR);
}

} // namespace
