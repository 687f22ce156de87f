// The deletion stamp: its text in the attribute file, reading it back, and
// the failures of both directions.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/recycle_dtime.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::FaultScope;
using vorntest::Sandbox;

namespace {

class DtimeTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        dir = share + "/#recycle/docs";
        file = dir + "/a.txt";
        stamp = dir + "/@eaDir/a.txt/VORN_DTIME";
        Sandbox::WriteFile(file, "data");
    }
    std::string share, dir, file, stamp;
};

// Whether the directory holds nothing but "." and "..".
bool DirIsEmpty(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (!d)
        return false;
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}

TEST_F(DtimeTest, StampIsTheWholeDecimalText) {
    static const struct {
        time_t t;
        const char *text;
    } cases[] = {
        {1300000000, "1300000000"},
        {0, "0"},
        {-5, "-5"},
        {4102444800, "4102444800"},  // past 2038
        {LONG_MAX, "9223372036854775807"},
        {LONG_MIN, "-9223372036854775808"},
        {7, "7"},  // shorter than the one before: the file is truncated
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(0, VORNShareRecycleDtimeSet(file.c_str(), c.t)) << VLIBCErrName(VLIBCErrGet());
        EXPECT_EQ(c.text, Sandbox::ReadFile(stamp));  // no newline, no NUL, nothing left over
        time_t got = 12345;
        ASSERT_EQ(0, VORNShareRecycleDtimeGet(file.c_str(), &got));
        EXPECT_EQ(c.t, got);
    }
    EXPECT_EQ("data", Sandbox::ReadFile(file));
}

// Attribute files written by someone else.
TEST_F(DtimeTest, ReadsWhatIsInTheAttributeFile) {
    static const struct {
        const char *content;
        int rc;
        int code;
        time_t t;
    } cases[] = {
        {"1300000000", 0, 0, 1300000000},
        {"-5", 0, 0, -5},
        {"abc", 0, 0, 0},
        {"", -1, ERR_READ_FAILED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.content + "\"");
        Sandbox::WriteFile(stamp, c.content);
        VLIBCErrSetEx(0, "", 0);
        time_t got = 777;
        EXPECT_EQ(c.rc, VORNShareRecycleDtimeGet(file.c_str(), &got));
        if (c.rc == 0) {
            EXPECT_EQ(c.t, got);
        } else {
            EXPECT_EQ(c.code, VLIBCErrGet());
            EXPECT_STREQ("recycle_dtime.cpp", VLIBCErrorGetFile());
            EXPECT_EQ(777, got);
        }
    }
}

TEST_F(DtimeTest, NeverStampedFileCannotBeRead) {
    time_t got = 777;
    EXPECT_EQ(-1, VORNShareRecycleDtimeGet(file.c_str(), &got));
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_EQ(777, got);
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir"));  // reading makes nothing
}

// Bad arguments are refused before anything is opened or made: run from an
// empty working directory, which must stay empty.
TEST_F(DtimeTest, BadArgumentsTouchNothing) {
    ASSERT_EQ(0, VORNShareRecycleDtimeSet(file.c_str(), 1300000000));
    const std::string cwd = sb.Path("cwd");
    Sandbox::MakeDirs(cwd);
    EXPECT_EQ(0, vorntest::RunInChild([&] {
        if (chdir(cwd.c_str()) != 0)
            return 100;
        time_t got = 777;
        static const struct {
            const char *what;
            bool set;
            const char *path;
            bool nullTime;
        } cases[] = {
            {"set NULL", true, nullptr, false},
            {"set empty", true, "", false},
            {"get NULL", false, nullptr, false},
            {"get empty", false, "", false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, c.set ? VORNShareRecycleDtimeSet(c.path, 5) : VORNShareRecycleDtimeGet(c.path, &got));
            EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
        }
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, VORNShareRecycleDtimeGet(file.c_str(), nullptr));
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
        EXPECT_EQ(777, got);
        EXPECT_TRUE(DirIsEmpty("."));
        return 0;
    }));
    EXPECT_EQ("1300000000", Sandbox::ReadFile(stamp));
}

TEST_F(DtimeTest, AttributeCannotBeOpened) {
    ASSERT_EQ(0, VORNShareRecycleDtimeSet(file.c_str(), 1300000000));
    FaultScope fault("VORNEAOpen");
    EXPECT_EQ(-1, VORNShareRecycleDtimeSet(file.c_str(), 5));
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_STREQ("recycle_dtime.cpp", VLIBCErrorGetFile());
    time_t got = 777;
    EXPECT_EQ(-1, VORNShareRecycleDtimeGet(file.c_str(), &got));
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_EQ(777, got);
    EXPECT_EQ("1300000000", Sandbox::ReadFile(stamp));
}

// A short write: the stamp goes to a tiny tmpfs that is already full.
TEST_F(DtimeTest, FullVolumeFailsTheWrite) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string mnt = sb.Path("volume2");
    Sandbox::MakeDirs(mnt);
    const int rc = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace() ||
            mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=64") != 0)
            return 77;
        const std::string f = mnt + "/a.txt";
        Sandbox::WriteFile(f, "data");
        // The attribute file exists beforehand, so only its data needs room.
        Sandbox::WriteFile(mnt + "/@eaDir/a.txt/VORN_DTIME", "");
        const int fill = open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fill < 0)
            return 101;
        const std::string block(4096, 'x');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        const int err = errno;
        close(fill);
        if (err != ENOSPC)
            return 102;
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, VORNShareRecycleDtimeSet(f.c_str(), 1300000000));
        EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrGet());
        EXPECT_STREQ("recycle_dtime.cpp", VLIBCErrorGetFile());
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(0, rc);
}

}  // namespace

// What a user can leave under the stamp's name in a directory she can write
// ("@eaDir/<name>/VORN_DTIME" travels with her file). None of it is a stamp:
// reading fails at once as for a missing stamp, writing is refused, and the
// thing itself and whatever it leads to stay as they were.
TEST_F(DtimeTest, StampThatIsNotAPlainFileIsNeitherReadNorWritten) {
    VORN_SKIP_UNLESS_ROOT();  // device node; hard link to root's file
    const std::string outside = sb.Path("outside.txt");
    const std::string attrDir = dir + "/@eaDir/a.txt";
    enum Kind { kFifo, kSocket, kDevice, kSymlink, kHardLink, kDirectory };
    static const struct {
        const char *what;
        Kind kind;
        mode_t type;
    } cases[] = {
        {"fifo", kFifo, S_IFIFO},           {"socket", kSocket, S_IFSOCK},
        {"device", kDevice, S_IFCHR},       {"link to a file outside", kSymlink, S_IFLNK},
        {"hard link", kHardLink, S_IFREG},  {"directory", kDirectory, S_IFDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox::MakeDirs(attrDir);
        Sandbox::WriteFile(outside, "1234567");
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, outside.c_str(), old, 0));
        int made = -1;
        switch (c.kind) {
        case kFifo:
            made = mkfifo(stamp.c_str(), 0666);
            break;
        case kSocket:
            // Bound by a relative name: the sandbox path may be longer than
            // a socket address holds.
            made = vorntest::RunInChild([&] {
                struct sockaddr_un addr = {};
                addr.sun_family = AF_UNIX;
                strcpy(addr.sun_path, "VORN_DTIME");
                const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                return s >= 0 && chdir(attrDir.c_str()) == 0 &&
                               bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0
                           ? 0
                           : 1;
            });
            break;
        case kDevice:
            made = mknod(stamp.c_str(), S_IFCHR | 0666, makedev(1, 3));
            break;
        case kSymlink:
            made = symlink(outside.c_str(), stamp.c_str());
            break;
        case kHardLink:
            made = link(outside.c_str(), stamp.c_str());
            break;
        case kDirectory:
            made = mkdir(stamp.c_str(), 0755);
            break;
        }
        ASSERT_EQ(0, made);

        // In a child with an alarm: a call that blocks fails the test
        // instead of hanging it.
        EXPECT_EQ(0, vorntest::RunInChild([&] {
            alarm(10);
            time_t got = 777;
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, VORNShareRecycleDtimeGet(file.c_str(), &got));
            EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
            EXPECT_EQ(777, got);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, VORNShareRecycleDtimeSet(file.c_str(), 1300000000));
            EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
            EXPECT_STREQ("recycle_dtime.cpp", VLIBCErrorGetFile());
            // The forms at held descriptors refuse it the same way.
            vornrecycle::UniqueFd dirFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            vornrecycle::UniqueFd eaFd(open((dir + "/@eaDir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_EQ(-1, vornrecycle::DtimeGetAt(dirFd.get(), "a.txt", &got));
            EXPECT_EQ(-1, vornrecycle::DtimeGetInEaDir(eaFd.get(), "a.txt", &got));
            EXPECT_EQ(777, got);
            EXPECT_EQ(-1, vornrecycle::DtimeWriteAt(dirFd.get(), "a.txt", 1300000000));
            return 0;
        }));

        struct stat st;
        ASSERT_EQ(0, lstat(stamp.c_str(), &st));
        EXPECT_EQ(c.type, st.st_mode & S_IFMT);
        ASSERT_EQ(0, stat(outside.c_str(), &st));
        EXPECT_EQ("1234567", Sandbox::ReadFile(outside));
        EXPECT_EQ(1000000000, st.st_mtime);
        EXPECT_EQ("data", Sandbox::ReadFile(file));
        if (c.kind == kDirectory)
            ASSERT_EQ(0, rmdir(stamp.c_str()));
        else
            ASSERT_EQ(0, unlink(stamp.c_str()));
    }
    // A plain stamp is written and read again afterwards.
    ASSERT_EQ(0, VORNShareRecycleDtimeSet(file.c_str(), 1300000000));
    EXPECT_EQ("1300000000", Sandbox::ReadFile(stamp));
}

// The forms at held descriptors write and read the same file as the path
// forms, and a link planted at "@eaDir" itself is never followed.
TEST_F(DtimeTest, FormsAtHeldDirectoriesAreThePathForms) {
    vornrecycle::UniqueFd dirFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd.valid());
    ASSERT_EQ(0, vornrecycle::DtimeWriteAt(dirFd.get(), "a.txt", 1300000001));
    EXPECT_EQ("1300000001", Sandbox::ReadFile(stamp));
    ASSERT_EQ(0, vornrecycle::DtimeWriteAt(dirFd.get(), "a.txt", 7));  // truncated, as the path form does
    EXPECT_EQ("7", Sandbox::ReadFile(stamp));
    time_t got = 0;
    ASSERT_EQ(0, vornrecycle::DtimeGetAt(dirFd.get(), "a.txt", &got));
    EXPECT_EQ(7, got);
    vornrecycle::UniqueFd eaFd(open((dir + "/@eaDir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    got = 0;
    ASSERT_EQ(0, vornrecycle::DtimeGetInEaDir(eaFd.get(), "a.txt", &got));
    EXPECT_EQ(7, got);
    EXPECT_EQ(-1, vornrecycle::DtimeGetAt(dirFd.get(), "missing", &got));
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_EQ(-1, vornrecycle::DtimeGetAt(dirFd.get(), "../a.txt", &got));

    // "@eaDir" a link to another directory's attributes.
    const std::string other = sb.Path("other");
    Sandbox::MakeDirs(other + "/a.txt");
    Sandbox::WriteFile(other + "/a.txt/VORN_DTIME", "1234");
    eaFd.reset();
    ASSERT_EQ(0, rename((dir + "/@eaDir").c_str(), (dir + "/old-ea").c_str()));
    ASSERT_EQ(0, symlink(other.c_str(), (dir + "/@eaDir").c_str()));
    EXPECT_EQ(-1, vornrecycle::DtimeGetAt(dirFd.get(), "a.txt", &got));
    EXPECT_EQ(-1, vornrecycle::DtimeWriteAt(dirFd.get(), "a.txt", 99));
    EXPECT_EQ("1234", Sandbox::ReadFile(other + "/a.txt/VORN_DTIME"));
}
