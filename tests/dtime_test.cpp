// The deletion stamp: its text in the attribute file, reading it back, and
// the failures of both directions.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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
