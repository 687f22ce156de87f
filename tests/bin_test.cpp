// Creating recycle bins: rights, folder file, home enumeration, failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/recycle_bin.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::FaultScope;
using vorntest::LogCapture;
using vorntest::Sandbox;

namespace {

const char kFolderFile[] =
    "[.ShellClassInfo]\n"
    "IconFile=%SystemRoot%\\system32\\SHELL32.dll\n"
    "IconIndex=32\n";

mode_t ModeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

std::string KernelLog(const Sandbox &sb) {
    const std::string p = sb.Path("var/log/vornkernel.log");
    return Sandbox::Exists(p) ? Sandbox::ReadFile(p) : std::string();
}

class BinTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
        umask(022);
    }
    std::string share, bin;
};

TEST_F(BinTest, NewBinGetsModeFolderFileAndKernelCalls) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    static const struct {
        int adminOnly;
        mode_t mode;
    } cases[] = {{1, 0700}, {0, 01777}, {2, 01777}, {-1, 01777}};  // an open bin is sticky
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adminOnly);
        rmdir(bin.c_str());
        unlink((bin + "/desktop.ini").c_str());
        rmdir(bin.c_str());
        ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, c.adminOnly));
        EXPECT_EQ(c.mode, ModeOf(bin));
        EXPECT_EQ(kFolderFile, Sandbox::ReadFile(bin + "/desktop.ini"));
        EXPECT_EQ(74u, std::string(kFolderFile).size());
        EXPECT_EQ(0666u, ModeOf(bin + "/desktop.ini"));
        if (vorntest::IsRoot()) {
            struct stat st;
            ASSERT_EQ(0, lstat(bin.c_str(), &st));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0u, st.st_gid);
        }
    }
    const std::string log = KernelLog(sb);
    EXPECT_NE(std::string::npos, log.find("516\t" + bin + "\n"));
    EXPECT_NE(std::string::npos, log.find("515\t" + bin + "/desktop.ini\n"));
}

TEST_F(BinTest, ExistingBinOnlyGetsMissingFolderFile) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    ASSERT_EQ(0, mkdir(bin.c_str(), 0750));
    ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 1));
    EXPECT_EQ(0750u, ModeOf(bin));
    EXPECT_EQ(kFolderFile, Sandbox::ReadFile(bin + "/desktop.ini"));
    EXPECT_EQ(std::string::npos, KernelLog(sb).find("516\t"));

    // Both present: nothing is rewritten.
    Sandbox::WriteFile(bin + "/desktop.ini", "mine", 0600);
    ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0));
    EXPECT_EQ("mine", Sandbox::ReadFile(bin + "/desktop.ini"));
    EXPECT_EQ(0600u, ModeOf(bin + "/desktop.ini"));
    EXPECT_EQ(0750u, ModeOf(bin));
}

TEST_F(BinTest, CaselessModeFindsBinInOtherCase) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    const std::string other = share + "/#RECYCLE";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    Sandbox::WriteFile(other + "/DESKTOP.INI", "x");
    EXPECT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 1, 0));
    EXPECT_FALSE(Sandbox::Exists(bin));
}

// A "#recycle" that is not a real directory counts as present, and nothing
// is made inside or through it.
TEST_F(BinTest, BinThatIsNotADirectoryIsRefused) {
    const std::string outside = sb.Path("outside");
    Sandbox::MakeDirs(outside, 0755);
    static const struct {
        const char *what;
        bool link;
    } cases[] = {{"plain file", false}, {"link to a directory outside the share", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(bin.c_str());
        if (c.link)
            ASSERT_EQ(0, symlink(outside.c_str(), bin.c_str()));
        else
            Sandbox::WriteFile(bin, "not a bin");
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 1));
        EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
        EXPECT_FALSE(Sandbox::Exists(outside + "/desktop.ini"));
        EXPECT_EQ(0755u, ModeOf(outside));
        EXPECT_EQ(-1, vornrecycle::RecycleBinMkdir(share.c_str(), 1, 1));
        EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
        EXPECT_FALSE(Sandbox::Exists(outside + "/desktop.ini"));
        // The exported rights call refuses a link too.
        EXPECT_EQ(-1, VORNRecycleACLChmodBin(bin.c_str(), 1));
        EXPECT_EQ(0755u, ModeOf(outside));
    }
}

TEST_F(BinTest, FolderFileLinkIsNeverWrittenThrough) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
    const std::string target = sb.Path("outside-target");
    ASSERT_EQ(0, symlink(target.c_str(), (bin + "/desktop.ini").c_str()));
    EXPECT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0));  // a link counts as present
    EXPECT_FALSE(Sandbox::Exists(target));
}

// An empty folder file (a bin made on a full volume, or a write that was
// stopped) is written again by making the bins, as a new file renamed over
// it; a written one, a link or a FIFO there stays as it is. The movers never
// look at it.
TEST_F(BinTest, EmptyFolderFileIsWrittenAgainByMakingTheBins) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    ASSERT_EQ(0, mkdir(bin.c_str(), 01777));
    const std::string ini = bin + "/desktop.ini";
    const std::string target = sb.Path("outside-target");
    static const struct {
        const char *what;
        char kind;  // e: empty file of a user's, w: written file, l: link to an empty file, f: FIFO
        bool rewritten;
    } cases[] = {
        {"empty file", 'e', true},
        {"written file", 'w', false},
        {"link to an empty file", 'l', false},
        {"FIFO", 'f', false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(ini.c_str());
        unlink(target.c_str());
        Sandbox::WriteFile(target, "", 0644);
        if (c.kind == 'e') {
            Sandbox::WriteFile(ini, "", 0600);
            ASSERT_EQ(0, chown(ini.c_str(), 1001, 100));
        } else if (c.kind == 'w') {
            Sandbox::WriteFile(ini, "mine", 0600);
        } else if (c.kind == 'l') {
            ASSERT_EQ(0, symlink(target.c_str(), ini.c_str()));
        } else {
            ASSERT_EQ(0, mkfifo(ini.c_str(), 0644));
        }
        struct stat before;
        ASSERT_EQ(0, lstat(ini.c_str(), &before));

        // A move into the bin leaves it as it is.
        Sandbox::WriteFile(share + "/a.txt", "a");
        ASSERT_EQ(0, VORNRecycleUnlinkFileWithSharePath(share.c_str(), "a.txt", 0, 0)) << VLIBCErrName(VLIBCErrGet());
        struct stat st;
        ASSERT_EQ(0, lstat(ini.c_str(), &st));
        EXPECT_EQ(before.st_ino, st.st_ino);
        EXPECT_EQ(before.st_size, st.st_size);

        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        ASSERT_EQ(0, lstat(ini.c_str(), &st));
        if (c.rewritten) {
            EXPECT_EQ(kFolderFile, Sandbox::ReadFile(ini));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0666u, st.st_mode & 07777);
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_NE(before.st_ino, st.st_ino);  // a new file, not a write into the old
        } else {
            EXPECT_EQ(before.st_ino, st.st_ino);
            EXPECT_EQ(before.st_mode, st.st_mode);
            EXPECT_EQ(before.st_size, st.st_size);
        }
        EXPECT_EQ("", Sandbox::ReadFile(target));
        // No replacement is left beside it.
        std::string out;
        ASSERT_EQ(0, vorntest::RunCapture({"/usr/bin/find", bin, "-maxdepth", "1", "-name", ".desktop.ini.*"}, &out));
        EXPECT_EQ("", out);
        unlink((bin + "/a.txt").c_str());
    }
    EXPECT_NE(std::string::npos, KernelLog(sb).find("515\t" + bin + "/.desktop.ini."));
}

TEST_F(BinTest, AclVolumeGetsOneEntryAndRootOwner) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    sb.SetAclVolumes({"/volume1"});
    static const struct {
        int adminOnly;
        int type;
    } cases[] = {{1, 4}, {0, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adminOnly);
        unlink((bin + "/desktop.ini").c_str());
        rmdir(bin.c_str());
        ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, c.adminOnly));
        PVORNACL acl = VORNACLGet(bin.c_str());
        ASSERT_NE(nullptr, acl);
        EXPECT_EQ(0u, acl->uFlags);
        ASSERT_EQ(1, acl->nEntry);
        EXPECT_EQ(c.type, acl->rgEntry[0].iType);
        EXPECT_EQ(101u, acl->rgEntry[0].uId);
        EXPECT_EQ(0x1FFFu, acl->rgEntry[0].uMask);
        EXPECT_EQ(6, acl->rgEntry[0].wFlags);
        EXPECT_EQ(1, acl->rgEntry[0].iInherit);
        EXPECT_EQ(0, acl->rgEntry[0].iReserved);
        VORNACLFree(acl);
    }
}

TEST_F(BinTest, ArgumentChecksLogTheCondition) {
    LogCapture log;
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(-1, vornrecycle::RecycleBinMkdir(nullptr, 0, 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_EQ(-1, VORNRecycleACLChmodBin(nullptr, 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_STREQ("recycle_unlink.cpp", VLIBCErrorGetFile());
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (((void *)0) != szSharePath)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (((void *)0) != szPath)=[0]")) << text;
}

// Each failure row of bin creation, reached through the platform's fault
// switch or a missing directory.
TEST_F(BinTest, FailureRows) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    sb.SetAclVolumes({"/volume1"});
    static const struct {
        const char *fault;
        bool aclVolume;
        int code;
        bool binStays;
        bool fileStays;
    } cases[] = {
        {"VORNSysBinNotify@1", true, ERR_SYSTEM_FAILED, true, false},
        {"VORNACLSet", true, ERR_SYSTEM_FAILED, true, false},
        {"VORNACLAlloc", true, ERR_SYSTEM_FAILED, true, false},
        {"VORNSysBinNotify@2", true, ERR_SYSTEM_FAILED, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(0, vorntest::RunInChild([&] {
            unlink((bin + "/desktop.ini").c_str());
            rmdir(bin.c_str());
            FaultScope fault(c.fault);
            EXPECT_EQ(-1, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0));
            EXPECT_EQ(c.code, VLIBCErrGet());
            EXPECT_EQ(c.binStays, Sandbox::Exists(bin));
            EXPECT_EQ(c.fileStays, Sandbox::Exists(bin + "/desktop.ini"));
            if (c.fileStays) {
                EXPECT_EQ(kFolderFile, Sandbox::ReadFile(bin + "/desktop.ini"));
            }
            return 0;
        }));
    }

    // The bin cannot be made: the share directory is gone.
    const std::string gone = sb.Path("volume1/gone");
    EXPECT_EQ(-1, vornrecycle::RecycleBinMkdir(gone.c_str(), 0, 0));
    EXPECT_EQ(ERR_MKDIR_FAILED, VLIBCErrGet());
}

TEST_F(BinTest, AclChmodBinFailures) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    sb.SetAclVolumes({"/volume1"});
    ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
    struct stat before;
    ASSERT_EQ(0, lstat(bin.c_str(), &before));
    if (vorntest::IsRoot()) {
        ASSERT_EQ(0, chown(bin.c_str(), 1234, 1234));
        before.st_uid = before.st_gid = 1234;
    }
    {
        FaultScope fault("VORNACLAlloc");
        EXPECT_EQ(-1, VORNRecycleACLChmodBin(bin.c_str(), 0));
        EXPECT_EQ(ERR_OUT_OF_MEMORY, VLIBCErrGet());
    }
    {
        FaultScope fault("VORNACLSet");
        EXPECT_EQ(-1, VORNRecycleACLChmodBin(bin.c_str(), 0));
        EXPECT_EQ(ERR_SYSTEM_FAILED, VLIBCErrGet());
    }
    struct stat after;
    ASSERT_EQ(0, lstat(bin.c_str(), &after));
    EXPECT_EQ(before.st_uid, after.st_uid);  // owner unchanged
    EXPECT_EQ(before.st_gid, after.st_gid);
    EXPECT_EQ(nullptr, VORNACLGet(bin.c_str()));

    EXPECT_EQ(0, VORNRecycleACLChmodBin(bin.c_str(), 1));
    PVORNACL acl = VORNACLGet(bin.c_str());
    ASSERT_NE(nullptr, acl);
    EXPECT_EQ(4, acl->rgEntry[0].iType);
    VORNACLFree(acl);
}

TEST_F(BinTest, FolderFileCannotBeCreated) {
    VORN_SKIP_UNLESS_ROOT();  // needs an unprivileged identity in a bin it cannot write
    ASSERT_EQ(0, mkdir(bin.c_str(), 0555));
    EXPECT_EQ(0, vorntest::RunInChild([&] {
        if (setegid(65534) != 0 || seteuid(65534) != 0)
            return 3;
        if (vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0) != -1)
            return 4;
        return VLIBCErrGet() == ERR_OPEN_FAILED ? 0 : 5;
    }));
    EXPECT_TRUE(Sandbox::Exists(bin));
    EXPECT_FALSE(Sandbox::Exists(bin + "/desktop.ini"));
}

class MkdirBinShareTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        homes = sb.AddShare("homes", "volume1/homes");
        sb.AddUser("alice", 1001, 100);
        sb.AddUser("bob", 1002, 100);
    }
    std::string share, homes;
};

TEST_F(MkdirBinShareTest, ShareBin) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    EXPECT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 1, 0, 0));
    EXPECT_EQ(0700u, ModeOf(share + "/#recycle"));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/desktop.ini"));
}

TEST_F(MkdirBinShareTest, HomeSwitchesSelectHomes) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    Sandbox::MakeDirs(homes + "/alice");
    Sandbox::MakeDirs(homes + "/carol");           // a home of a user not in the local list
    Sandbox::MakeDirs(homes + "/@DH-corp/dave");   // a deeper home
    static const struct {
        const char *name;
        int a, b;
        bool carol, dave;
    } cases[] = {
        {"home", 0, 0, false, false},
        {"HOME", 1, 0, true, false},
        {"Home", 0, 1, false, true},
        {"hOmE", 1, 1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.a) + "/" + std::to_string(c.b));
        for (const char *h : {"alice", "carol", "@DH-corp/dave"}) {
            unlink((homes + "/" + h + "/#recycle/desktop.ini").c_str());
            rmdir((homes + "/" + h + "/#recycle").c_str());
        }
        EXPECT_EQ(0, VORNRecycleMkdirBinShare(c.name, 0, 0, c.a, c.b));
        EXPECT_TRUE(Sandbox::Exists(homes + "/alice/#recycle/desktop.ini"));
        EXPECT_FALSE(Sandbox::Exists(homes + "/bob"));  // bob has no home directory
        EXPECT_EQ(c.carol, Sandbox::Exists(homes + "/carol/#recycle"));
        EXPECT_EQ(c.dave, Sandbox::Exists(homes + "/@DH-corp/dave/#recycle"));
        EXPECT_FALSE(Sandbox::Exists(homes + "/#recycle"));
    }
}

TEST_F(MkdirBinShareTest, NoHomeMeansNothingToDo) {
    EXPECT_EQ(0, VORNRecycleMkdirBinShare("home", 0, 0, 1, 1));
    EXPECT_FALSE(Sandbox::Exists(homes + "/#recycle"));
}

TEST_F(MkdirBinShareTest, OneFailingHomeDoesNotStopTheOthers) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's: its owner cannot be given otherwise
    Sandbox::MakeDirs(homes + "/alice");
    Sandbox::MakeDirs(homes + "/bob");
    Sandbox::WriteFile(homes + "/alice/#recycle", "a file in the way");
    LogCapture log;
    EXPECT_EQ(0, VORNRecycleMkdirBinShare("home", 0, 0, 0, 0));
    EXPECT_TRUE(Sandbox::Exists(homes + "/bob/#recycle/desktop.ini"));
    EXPECT_NE(std::string::npos, log.Text().find("mkdir recycle bin failed, path=" + homes + "/alice,("))
        << log.Text();
}

// Failures before any bin is made: a log line, no error code, -1.
TEST_F(MkdirBinShareTest, FailuresLogWithoutCode) {
    static const struct {
        const char *name;
        const char *fault;
        const char *message;
    } cases[] = {
        {nullptr, nullptr, "Bad parameter!!"},
        {"", nullptr, "Bad parameter!!"},
        {"work", "VLIBCSzListAlloc", "allocate mem failed"},
        {"home", "VORNServiceHomePathEnum", "enum home dir failed"},
        {"nosuch", nullptr, "get share path failed, path="},
        {"work", "VORNSharePathGet", "get share path failed, path="},
        {"work", "VLIBCSzListPush", "list push failed, path="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        FaultScope fault(c.fault);
        VLIBCErrSetEx(0x1234, "sentinel", 1);
        EXPECT_EQ(-1, VORNRecycleMkdirBinShare(c.name, 0, 0, 0, 0));
        if (!c.name || !*c.name) {  // the platform was not asked: the record is untouched
            EXPECT_EQ(0x1234, VLIBCErrGet());
        }
        EXPECT_NE(std::string::npos, log.Text().find(c.message)) << log.Text();
        EXPECT_FALSE(Sandbox::Exists(share + "/#recycle"));
    }
}

}  // namespace
