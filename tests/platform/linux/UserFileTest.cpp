// Files the user hands the program: the owner rule on its own (stat results
// as the kernel reports them, inode(7)), then the reader against real file
// system objects in a scratch folder: every kind that is not a regular file,
// and what others could have chosen. A FIFO opened for blocking would hold a
// case for ever; the ctest timeout ends such a run as a failure.

#include "platform/UserFile.h"
#include "platform/linux/OwnerRule.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace ownerrule = tav::platform::ownerrule;
namespace userfile = tav::platform::userfile;
using ownerrule::Owners;
using ownerrule::Verdict;
using userfile::ReadStatus;

// The rule takes the user's id as an argument, so the tables use fixed ids and give the same
// verdicts under whatever account runs the test.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
// Besides naming the file under test, this serves as a link target: a relative link with this
// name, placed at this name, points to itself.
constexpr char kName[] = "TAVMOL.UPD";

// Builds a kernel answer from the two fields the cases vary. The rest stays zero, so rows differ
// in nothing but owner and mode.
struct stat statOf(uid_t owner, mode_t mode)
{
    struct stat st = {};
    st.st_uid = owner;
    st.st_mode = mode;
    return st;
}

TEST(OwnerRule, JudgesFoldersByOwnerWritersAndTheStickyBit)
{
    struct Case
    {
        const char* what;
        uid_t owner;
        mode_t mode;
        Owners owners;
        // Null means no particular entry is in question. The sticky bit then excuses nothing, as
        // the last row shows.
        const uid_t* entryOwner;
        Verdict expected;
    };
    // The entry's owner is passed by pointer, so each id needs an object with an address. A
    // literal 0 would become a null pointer and mean "no entry" instead of root.
    static const uid_t user = kUser, other = kOther, root = 0;
    // Others may write when the mode has 0020 or 0002: 0775 has the first, 0757 the second, 0755
    // neither. With the sticky bit, an entry in an open folder can be renamed or removed only by
    // its owner, the folder's owner or root. So 01777 passes when the entry is the user's, and the
    // same folder fails without the bit. An entry of root's is not excused, even where root may
    // own the folder.
    const Case cases[] = {
        {"the user's own", kUser, S_IFDIR | 0755, Owners::userOnly, nullptr, Verdict::ok},
        {"root's, where root may own", 0, S_IFDIR | 0755, Owners::userOrRoot, &user, Verdict::ok},
        {"root's, where only the user may", 0, S_IFDIR | 0755, Owners::userOnly, nullptr,
         Verdict::otherOwner},
        {"another user's", kOther, S_IFDIR | 0755, Owners::userOrRoot, &user, Verdict::otherOwner},
        {"the group may write", kUser, S_IFDIR | 0775, Owners::userOrRoot, &user,
         Verdict::othersMayWrite},
        {"anyone may write", kUser, S_IFDIR | 0757, Owners::userOrRoot, &user,
         Verdict::othersMayWrite},
        {"sticky and open, the entry the user's", 0, S_IFDIR | 01777, Owners::userOrRoot, &user,
         Verdict::ok},
        {"sticky and open, the entry root's", 0, S_IFDIR | 01777, Owners::userOrRoot, &root,
         Verdict::othersMayWrite},
        {"sticky and open, the entry another user's", 0, S_IFDIR | 01777, Owners::userOrRoot,
         &other, Verdict::othersMayWrite},
        {"open but not sticky, the entry the user's", 0, S_IFDIR | 0777, Owners::userOrRoot, &user,
         Verdict::othersMayWrite},
        {"sticky and open, for any entry to come", kUser, S_IFDIR | 01777, Owners::userOnly,
         nullptr, Verdict::othersMayWrite},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ownerrule::folderVerdict(statOf(c.owner, c.mode), kUser, c.owners, c.entryOwner),
                  c.expected)
            << c.what;
}

TEST(OwnerRule, JudgesFilesByOwnerAndWriters)
{
    struct Case
    {
        const char* what;
        uid_t owner;
        mode_t mode;
        Owners owners;
        Verdict expected;
    };
    // Being readable by others does no harm, so 0644 passes. 0664 fails through 0020 and 0646
    // through 0002. The last row has an accepted owner, root, so its verdict comes from the mode
    // alone.
    const Case cases[] = {
        {"the user's, private", kUser, S_IFREG | 0600, Owners::userOnly, Verdict::ok},
        {"the user's, readable by all", kUser, S_IFREG | 0644, Owners::userOrRoot, Verdict::ok},
        {"root's, where root may own", 0, S_IFREG | 0644, Owners::userOrRoot, Verdict::ok},
        {"root's, where only the user may", 0, S_IFREG | 0644, Owners::userOnly,
         Verdict::otherOwner},
        {"another user's", kOther, S_IFREG | 0644, Owners::userOrRoot, Verdict::otherOwner},
        {"the group may write", kUser, S_IFREG | 0664, Owners::userOrRoot, Verdict::othersMayWrite},
        {"anyone may write", 0, S_IFREG | 0646, Owners::userOrRoot, Verdict::othersMayWrite},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ownerrule::objectVerdict(statOf(c.owner, c.mode), kUser, c.owners), c.expected)
            << c.what;
}

// Each test works on one name inside an inner folder, whose mode and owner a case may change. The
// scratch level above it holds link targets, so they lie outside the folder being judged.
class UserFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One test calls SetUp again between its cases. The assignment then builds the new TempDir
        // before it destroys the old one, so both exist for a moment.
        scratch = std::make_unique<tav::testing::TempDir>("tav-userfile");
        ASSERT_FALSE(scratch->path().empty());
        folder = scratch->path() + "/folder";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // mkdir's mode passes through the umask; the folder must be as asked.
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        path = folder + "/" + kName;
    }

    // The mode is set by chmod because a file created through a stream gets its mode from the
    // umask. A failed assertion here returns from this helper only; the calling test runs on.
    void writeFile(const std::string& at, const std::string& content, mode_t mode = 0644)
    {
        // The temporary stream ends with this statement, which flushes and closes the file before
        // chmod or a reader touches it.
        std::ofstream(at, std::ios::binary) << content;
        ASSERT_EQ(::chmod(at.c_str(), mode), 0) << at;
    }

    // The reason is cleared so that text from an earlier call cannot satisfy a later search. The
    // bytes are left as they were on purpose: the tests check that a failed read empties them
    // itself. The default bound is 1 MiB, far above any content written here.
    ReadStatus read(std::size_t largest = 1 << 20)
    {
        reason.clear();
        return userfile::readWhole(folder, kName, largest, bytes, &reason);
    }

    std::unique_ptr<tav::testing::TempDir> scratch;
    std::string folder, path, reason;
    std::vector<std::uint8_t> bytes;
};

// A listening Unix socket's file, as bind(2) leaves it.
void bindSocket(const std::string& at)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(at.size(), sizeof address.sun_path);
    // copy() writes no closing NUL. The zeroed address supplies it, and the strict size check
    // above leaves at least one byte for it.
    at.copy(address.sun_path, at.size());
    // bind creates the file, and closing the descriptor does not remove it. The socket's name
    // therefore stays for the reader to find.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
    ::close(fd);
}

TEST_F(UserFileTest, TakesOnlyRegularFilesAndNeverWaits)
{
    struct Case
    {
        const char* what;
        // Puts the object at the given path. A std::function is needed because some of the lambdas
        // capture, while bindSocket is a plain function.
        std::function<void(const std::string& at)> plant;
        ReadStatus expected;
        // Looked for as a part of the reason, so the wording around it is free to change.
        const char* reasonHas;
    };
    const std::string elsewhere = scratch->path() + "/elsewhere";
    // A link is judged by what it leads to, and the reason says that a link was involved. A link
    // without a target counts as missing, like an absent file, while a loop counts as not regular.
    // The relative target "nothing-here" is looked up in the link's own folder, where no such name
    // exists.
    const Case cases[] = {
        {"nothing there", [](const std::string&) {}, ReadStatus::missing, "does not exist"},
        {"a folder", [](const std::string& at) { ::mkdir(at.c_str(), 0755); },
         ReadStatus::notRegular, "a folder"},
        {"a FIFO nobody writes", [](const std::string& at) { ::mkfifo(at.c_str(), 0644); },
         ReadStatus::notRegular, "a named pipe (FIFO)"},
        {"a socket", bindSocket, ReadStatus::notRegular, "a socket"},
        {"a link to a device",
         [](const std::string& at) { EXPECT_EQ(::symlink("/dev/null", at.c_str()), 0); },
         ReadStatus::notRegular, "a link to a device"},
        {"a link to a folder",
         [&](const std::string& at) { EXPECT_EQ(::symlink(folder.c_str(), at.c_str()), 0); },
         ReadStatus::notRegular, "a link to a folder"},
        {"a link to a FIFO",
         [&](const std::string& at)
         {
             ::mkfifo(elsewhere.c_str(), 0644);
             EXPECT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0);
         },
         ReadStatus::notRegular, "a link to a named pipe"},
        {"a link that leads nowhere",
         [](const std::string& at) { EXPECT_EQ(::symlink("nothing-here", at.c_str()), 0); },
         ReadStatus::missing, "leads nowhere"},
        {"a link to itself",
         [](const std::string& at) { EXPECT_EQ(::symlink(kName, at.c_str()), 0); },
         ReadStatus::notRegular, "loop of links"},
    };
    // The previous case may have left a folder, which only rmdir removes, or another object, which
    // only unlink removes. Both are tried and their errors ignored, since at least one of them has
    // to fail.
    for (const Case& c : cases)
    {
        ::unlink(elsewhere.c_str());
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
        c.plant(path);
        // Stale content goes in first, so the check for emptiness proves that the reader cleared
        // the vector.
        bytes.assign(3, 0xAA);
        EXPECT_EQ(read(), c.expected) << c.what;
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << c.what << ": " << reason;
        EXPECT_TRUE(bytes.empty()) << c.what;
    }
    // Making a device node needs privilege, so this part runs for root only. Other accounts still
    // meet a device through the link to /dev/null.
    if (::geteuid() == 0)
    {
        ::unlink(path.c_str());
        // The null device's numbers (the kernel's devices.txt).
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        EXPECT_EQ(read(), ReadStatus::notRegular) << "a device node";
        EXPECT_NE(reason.find("a device"), std::string::npos) << reason;
    }
}

TEST_F(UserFileTest, ReadsARegularFileWholeWithinItsBound)
{
    // The length is given because the first byte is NUL and would end a C string at once: two
    // control bytes, six letters and 0xFF make 9.
    const std::string content("\x00\x01TAVMOL\xff", 9);
    writeFile(path, content);
    ASSERT_EQ(read(), ReadStatus::ok) << reason;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);

    // A link to a regular file in a folder of the user's is the file.
    const std::string target = scratch->path() + "/target";
    writeFile(target, "linked");
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(read(), ReadStatus::ok) << reason;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "linked");

    // "linked" has 6 bytes, so a bound of 5 is too small and a bound of 6 just fits: the limit is
    // inclusive. The vector still held the six bytes of the read before, and must come back empty.
    EXPECT_EQ(read(5), ReadStatus::tooLarge);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(read(6), ReadStatus::ok) << reason;
}

TEST_F(UserFileTest, RefusesWhatOthersCouldHaveChosen)
{
    struct Case
    {
        const char* what;
        bool needsRoot;
        // Takes no path: the lambdas read the fixture's members when called, so they use the
        // folder that SetUp has just made, not the one from when the table was built.
        std::function<void()> plant;
        std::string reasonHas;
    };
    // Outside the scratch folder, which each case makes afresh.
    const tav::testing::TempDir outside("tav-userfile-open");
    ASSERT_FALSE(outside.path().empty());
    const std::string open = outside.path() + "/open";
    // The refusal names the object at fault and its mode in octal. In the link case the file
    // itself passes with 0644, and the folder it lies in is what fails. In the sticky case both
    // the folder's mode and the file's owner are wrong for the user, and the folder's mode is what
    // the reason reports.
    const Case cases[] = {
        {"a file others may write", false, [&] { writeFile(path, "x", 0666); },
         "other users may write it (mode 0666)"},
        {"a file its group may write", false, [&] { writeFile(path, "x", 0664); },
         "other users may write it (mode 0664)"},
        {"a folder its group may write", false,
         [&]
         {
             writeFile(path, "x");
             ::chmod(folder.c_str(), 0775);
         },
         "may be written by other users (mode 0775)"},
        {"a link into a folder anyone may write", false,
         [&]
         {
             ::rmdir(open.c_str());
             ::mkdir(open.c_str(), 0777);
             ::chmod(open.c_str(), 0777);
             writeFile(open + "/file", "x");
             EXPECT_EQ(::symlink((open + "/file").c_str(), path.c_str()), 0);
         },
         "its folder " + open + " may be written by other users (mode 0777)"},
        {"a file of another user", true,
         [&]
         {
             writeFile(path, "x");
             EXPECT_EQ(::chown(path.c_str(), 64123, 64123), 0);
         },
         "it belongs to another user (uid 64123)"},
        {"a folder of another user", true,
         [&]
         {
             writeFile(path, "x");
             EXPECT_EQ(::chown(folder.c_str(), 64123, 64123), 0);
         },
         "belongs to another user (uid 64123)"},
        {"another user's file in a sticky folder open to all", true,
         [&]
         {
             writeFile(path, "x");
             ::chmod(folder.c_str(), 01777);
             EXPECT_EQ(::chown(path.c_str(), 64123, 64123), 0);
         },
         "may be written by other users (mode 1777)"},
    };
    for (const Case& c : cases)
    {
        // Cases change the mode and owner of the folder, which must not carry over into the next
        // one. TearDown is the inherited one and does nothing; the fresh state comes from SetUp,
        // which replaces the scratch folder.
        TearDown();
        SetUp();
        if (c.needsRoot && ::geteuid() != 0)
        {
            std::printf("skip - %s: needs root to give a file to another user\n", c.what);
            // GTEST_SKIP would leave the whole test, including the cases that need no privilege,
            // so a single case is passed over by hand.
            continue;
        }
        c.plant();
        EXPECT_EQ(read(), ReadStatus::refused) << c.what;
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << c.what << ": " << reason;
        EXPECT_TRUE(bytes.empty()) << c.what;
    }

    // The user's own file in a sticky folder open to all stays the user's.
    TearDown();
    SetUp();
    // The counterpart of the last case above: the same folder mode 01777, but the entry belongs to
    // the user, so nobody else can replace it.
    writeFile(path, "mine");
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(read(), ReadStatus::ok) << reason;
}

} // namespace
