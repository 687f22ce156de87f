// The vornrecycle command-line tool, run as a real process.
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "sandbox.h"
#include "internal/recycle_exclude.h"
#include "internal/recycle_move.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::RunCapture;
using vorntest::Sandbox;

namespace {

bool Has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }
size_t Count(const std::string &out, const std::string &what) {
    size_t n = 0;
    for (size_t pos = out.find(what); pos != std::string::npos; pos = out.find(what, pos + what.size()))
        ++n;
    return n;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One flat JSON object: string, integer and null values. Values come back
// as their text (strings unescaped); false on anything else.
bool ParseJsonObject(const std::string &s, std::map<std::string, std::string> *pOut) {
    size_t i = 0;
    auto ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    };
    auto str = [&](std::string *pStr) {
        if (i >= s.size() || s[i] != '"')
            return false;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\') {
                if (++i >= s.size())
                    return false;
                const char c = s[i];
                if (c == 'u') {
                    if (i + 4 >= s.size())
                        return false;
                    *pStr += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else {
                    *pStr += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
                }
            } else {
                *pStr += s[i];
            }
        }
        if (i >= s.size())
            return false;
        ++i;
        return true;
    };
    ws();
    if (i >= s.size() || s[i++] != '{')
        return false;
    for (;;) {
        ws();
        std::string key, value;
        if (!str(&key))
            return false;
        ws();
        if (i >= s.size() || s[i++] != ':')
            return false;
        ws();
        if (i < s.size() && s[i] == '"') {
            if (!str(&value))
                return false;
        } else if (s.compare(i, 4, "null") == 0) {
            value = "null";
            i += 4;
        } else {
            const size_t start = i;
            if (i < s.size() && s[i] == '-')
                ++i;
            while (i < s.size() && isdigit(static_cast<unsigned char>(s[i])))
                ++i;
            if (i == start)
                return false;
            value = s.substr(start, i - start);
        }
        (*pOut)[key] = value;
        ws();
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') {
            ++i;
            ws();
            return i == s.size();
        }
        return false;
    }
}

void SetMtime(const std::string &path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

class ToolTest : public vorntest::SandboxTest {
protected:
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"});
    }
    // A share "work" with a bin that holds docs/a.txt (stamped) and
    // old.bin (no stamp, 2048 bytes).
    std::string ShareWithBin() {
        const std::string share = sb.AddShare("work", "volume1/work");
        Sandbox::WriteFile(share + "/#recycle/desktop.ini", "[.ShellClassInfo]\n");
        Sandbox::WriteFile(share + "/#recycle/docs/a.txt", "first draft\n");
        EXPECT_EQ(0, VORNShareRecycleDtimeSet((share + "/#recycle/docs/a.txt").c_str(), 1769860800));
        Sandbox::WriteFile(share + "/#recycle/old.bin", std::string(2048, 'x'));
        SetMtime(share + "/#recycle/old.bin", 1300000000);
        return share;
    }
};

TEST_F(ToolTest, HelpVersionAndUsageErrors) {
    std::string out;
    EXPECT_EQ(0, Run({"--help"}, &out));
    for (const char *cmd : {"mkbin", "delete", "dtime", "list", "restore", "clean", "empty", "empty-status",
                            "empty-stop", "settings", "mount", "umount", "demo"}) {
        EXPECT_TRUE(Has(out, std::string("  ") + cmd + " ")) << cmd << "\n" << out;
        std::string help;
        EXPECT_EQ(0, Run({cmd, "--help"}, &help)) << cmd;
        EXPECT_EQ(0u, help.find(std::string("usage: vornrecycle ") + cmd + " ")) << help;
    }
    EXPECT_EQ(0, Run({"--version"}, &out));
    EXPECT_EQ(0u, out.find("vornrecycle 1.")) << out;

    sb.AddShare("work", "volume1/work");
    static const struct {
        std::vector<std::string> args;
        const char *says;
    } kCases[] = {
        {{}, "vornrecycle: no command given"},
        {{"nosuch"}, "vornrecycle: unknown command nosuch"},
        {{"--bogus"}, "vornrecycle: unknown option --bogus"},
        {{"mkbin"}, "vornrecycle mkbin: give the share name"},
        {{"mkbin", "work", "--bogus"}, "vornrecycle mkbin: unknown option --bogus"},
        {{"delete"}, "vornrecycle delete: give a share name"},
        {{"delete", "work"}, "vornrecycle delete: give the paths to delete in share work"},
        {{"delete", "work", "../x"}, "vornrecycle delete: a path with \"..\" leaves the share"},
        {{"delete", "work", "/etc/passwd"}, "vornrecycle delete: give a path relative to the share"},
        {{"delete", "work", "./"}, "vornrecycle delete: the path names the share itself"},
        {{"dtime"}, "vornrecycle dtime: say get or set"},
        {{"dtime", "frob", "f"}, "vornrecycle dtime: unknown action frob"},
        {{"dtime", "set", "f", "soon"}, "vornrecycle dtime: bad time soon"},
        {{"dtime", "set", "f", "2026-02-31"}, "vornrecycle dtime: bad time 2026-02-31"},
        {{"dtime", "get", "f", "g"}, "vornrecycle dtime: too many arguments"},
        {{"list"}, "vornrecycle list: give the share name"},
        {{"list", "work", "--json=yes"}, "vornrecycle list: option --json takes no value"},
        {{"restore", "work"}, "vornrecycle restore: give the share name and the path in its bin"},
        {{"restore", "work", "a", "--to"}, "vornrecycle restore: option --to needs a value"},
        {{"restore", "work", "a", "--to", "#recycle/b"}, "vornrecycle restore: --to names a path in the bin"},
        {{"restore", "work", "#recycle"}, "vornrecycle restore: give a path below the bin"},
        {{"restore", "work", "@eaDir/a"}, "vornrecycle restore: attribute directories"},
        {{"demo", "--frob"}, "vornrecycle demo:"},
        {{"delete", "work", "a", "--keep-dirs", "../x"}, "vornrecycle delete: --keep-dirs: a path with \"..\""},
        {{"delete", "work", "a", "--keep-dirs", "b", "--permanent"}, "vornrecycle delete: --keep-dirs goes with moves"},
        {{"empty", "work", "--foreground"}, "vornrecycle empty: --foreground empties the home bins only"},
        {{"empty", "work", "--dry-run", "--wait"}, "vornrecycle empty: --dry-run removes nothing"},
        {{"clean", "work", "--days", "1", "--plain", "--dry-run"}, "vornrecycle clean: --plain deletes"},
        {{"settings", "get"}, "vornrecycle settings: "},
        {{"mount", "work"}, "vornrecycle mount: needs SHARE and MOUNTPOINT"},
    };
    for (const auto &c : kCases) {
        std::string args;
        for (const std::string &a : c.args)
            args += a + " ";
        EXPECT_EQ(2, Run(c.args, &out)) << args << "\n" << out;
        const std::vector<std::string> lines = Lines(out);
        ASSERT_EQ(2u, lines.size()) << args << "\n" << out;  // what is wrong, and where help is
        EXPECT_EQ(0u, lines[0].find(c.says)) << args << "\n" << out;
        EXPECT_EQ(0u, lines[1].find("Try 'vornrecycle ")) << out;
        EXPECT_TRUE(Has(lines[1], "--help'.")) << out;
    }
}

// On a volume without inodes left, making the bin and moving a tree fail,
// and the tool says why in a line of its own, under -q too (where the
// library's lines are not on standard error to be pointed at).
TEST_F(ToolTest, NoInodesLeftIsSaidInItsOwnLine) {
    VORN_SKIP_UNLESS_ROOT();  // mounts, and the mover takes root
    const std::string share = sb.AddShare("work", "volume1/work");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");  // the platform's mount table
    static const struct {
        const char *what;
        bool binFirst;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"mkbin", false, {"-q", "mkbin", "work"}, "cannot make the bin of share work"},
        {"tree move", true, {"-q", "delete", "work", "dir"}, "some entries stayed, so the directory stays"},
        {"tree move, not quiet", true, {"delete", "work", "dir"}, "some entries stayed (see the lines above)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        const int rc = vorntest::RunInChild([&]() {
            if (!vorntest::EnterPrivateMountNamespace())
                return 99;
            if (mount("tmpfs", share.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,nr_inodes=32") != 0)
                return 99;
            if (c.binFirst && Run({"mkbin", "work"}, &out) != 0)
                return 98;
            Sandbox::WriteFile(share + "/dir/sub/a.txt", "a");
            for (int i = 0; i < 100; ++i) {
                const int fd = open((share + "/fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0)
                    break;
                close(fd);
            }
            EXPECT_EQ(1, Run(c.args, &out)) << out;
            EXPECT_TRUE(Has(out, c.says)) << out;
            EXPECT_TRUE(Has(out, "  error record: ERR_")) << out;
            EXPECT_TRUE(Has(out, "  reason: no space or no inodes left on the volume of " + share)) << out;
            if (c.args[0] == "-q") {
                EXPECT_FALSE(Has(out, "see the lines above")) << out;
            }
            EXPECT_EQ("a", Sandbox::ReadFile(share + "/dir/sub/a.txt"));  // nothing lost
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        if (rc == 99)
            GTEST_SKIP() << "mounting not allowed here";
        EXPECT_EQ(0, rc);
    }
}

TEST_F(ToolTest, MkbinTakesTheShareRecord) {
    VORN_SKIP_UNLESS_ROOT();  // a bin is root's
    const std::string share = sb.AddShare("work", "volume1/work", true, true);
    std::string out;
    EXPECT_EQ(0, Run({"mkbin", "work"}, &out)) << out;
    EXPECT_TRUE(Has(out, "bin ready: " + share + "/#recycle (mode 0700, owner 0:0)")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/desktop.ini"));
    struct stat st;
    ASSERT_EQ(0, stat((share + "/#recycle").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);  // recyclebin_admin_only=yes, no ACLs on this volume

    // The record changes; --reset-rights gives the bin the rights it now asks for.
    Sandbox::WriteFile(sb.Path("etc/vornshare.conf"), "[work]\npath=" + share + "\nrecyclebin=yes\n");
    EXPECT_EQ(0, Run({"mkbin", "work", "--reset-rights"}, &out)) << out;
    EXPECT_TRUE(Has(out, "rights set: " + share + "/#recycle (mode 1777, owner 0:0)")) << out;
    ASSERT_EQ(0, stat((share + "/#recycle").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    // A bin that is a link is refused, and its target keeps its rights.
    const std::string elsewhere = sb.Path("elsewhere");
    Sandbox::MakeDirs(elsewhere, 0750);
    ASSERT_EQ(0, rename((share + "/#recycle").c_str(), (share + "/old").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (share + "/#recycle").c_str()));
    EXPECT_EQ(1, Run({"mkbin", "work", "--reset-rights"}, &out));
    EXPECT_TRUE(Has(out, "cannot set the rights of the bin " + share + "/#recycle of share work; on disk: a link"))
        << out;
    ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);

    const std::string off = sb.AddShare("off", "volume1/off", false);
    EXPECT_EQ(1, Run({"mkbin", "off"}, &out));
    EXPECT_TRUE(Has(out, "the recycle bin of share off is off (recyclebin=no)")) << out;
    EXPECT_FALSE(Sandbox::Exists(off + "/#recycle"));

    const std::string other = sb.AddShare("other", "volume1/other");
    Sandbox::WriteFile(other + "/#recycle", "in the way");
    EXPECT_EQ(1, Run({"mkbin", "other"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: cannot make the bin of share other: " + other +
                             "/#recycle is there and is not a directory"))
        << out;
    EXPECT_TRUE(Has(out, "  error record: ERR_OPEN_FAILED (0x0900) at recycle_unlink.cpp:")) << out;

    EXPECT_EQ(1, Run({"mkbin", "nosuch"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: no such share: nosuch")) << out;
    EXPECT_TRUE(Has(out, "ERR_NOT_FOUND (0x1400)")) << out;
}

// A user cannot give a bin its rights: the tool fails and says what the
// bin's rights are on disk, which did not change.
TEST_F(ToolTest, MkbinResetRightsAsAUserSaysWhatIsOnDisk) {
    VORN_SKIP_UNLESS_ROOT();  // to drop to another user
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv";
    std::string env, why;
    const std::string tool = sb.ToolForOtherUsers(&env, &why);
    if (tool.empty())
        GTEST_SKIP() << why;
    const std::string share = sb.AddShare("work", "volume1/work", true, true);  // asks for 0700
    ASSERT_EQ(0, chmod(sb.Root().c_str(), 0755));
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));  // open: 01777, root's
    std::string out;
    EXPECT_EQ(1, RunCapture({"/usr/bin/setpriv", "--reuid=1001", "--regid=100", "--clear-groups", tool, "mkbin",
                             "work", "--reset-rights"},
                            &out, {"VORN_SYSROOT=" + sb.Root(), env}))
        << out;
    EXPECT_FALSE(Has(out, "rights set")) << out;
    EXPECT_TRUE(Has(out, "cannot set the rights of the bin " + share + "/#recycle of share work; on disk: mode 1777, "
                         "owner 0:0\n  error record: ERR_SYSTEM_FAILED"))
        << out;
    struct stat st;
    ASSERT_EQ(0, stat((share + "/#recycle").c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
}

TEST_F(ToolTest, DeleteMovesByShareName) {
    VORN_SKIP_UNLESS_ROOT();  // moving into the bin needs a process that can become root
    const std::string share = sb.AddShare("work", "volume1/work");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");
    Sandbox::WriteFile(share + "/docs/a.txt", "a");
    Sandbox::WriteFile(share + "/tree/x/y.txt", "y");
    Sandbox::WriteFile(share + "/-rf", "dash");
    std::string out;
    EXPECT_EQ(0, Run({"delete", "work", "docs/a.txt", "./tree/", "--", "-rf"}, &out)) << out;
    EXPECT_TRUE(Has(out, "moved to the bin: docs/a.txt")) << out;
    EXPECT_TRUE(Has(out, "moved to the bin: tree")) << out;
    EXPECT_EQ("a", Sandbox::ReadFile(share + "/#recycle/docs/a.txt"));
    EXPECT_EQ("y", Sandbox::ReadFile(share + "/#recycle/tree/x/y.txt"));
    EXPECT_EQ("dash", Sandbox::ReadFile(share + "/#recycle/-rf"));
    EXPECT_FALSE(Sandbox::Exists(share + "/tree"));

    // Each failure in plain words, then the record; the others still go.
    Sandbox::WriteFile(share + "/b.txt", "b");
    EXPECT_EQ(1, Run({"delete", "work", "missing.txt", "b.txt"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: no such file in share work: missing.txt\n"
                         "  error record: ERR_STAT_FAILED (0x2700) at recycle_unlink.cpp:"))
        << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/b.txt"));
}

TEST_F(ToolTest, DeleteInTheBinNeedsPermanent) {
    const std::string share = ShareWithBin();
    std::string out;
    EXPECT_EQ(1, Run({"delete", "work", "#recycle/docs/a.txt"}, &out));
    EXPECT_TRUE(Has(out, "#recycle/docs/a.txt of share work lies in the bin: deleting it there is for good; "
                         "give --permanent"))
        << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/docs/a.txt"));
    EXPECT_FALSE(Has(out, "deleted"));

    EXPECT_EQ(0, Run({"delete", "work", "#recycle/docs/a.txt", "--permanent"}, &out)) << out;
    EXPECT_TRUE(Has(out, "deleted for good: #recycle/docs/a.txt")) << out;
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/docs/a.txt"));

    // The bin itself is emptied, never deleted through this door.
    EXPECT_EQ(1, Run({"delete", "work", "#recycle", "--permanent"}, &out));
    EXPECT_TRUE(Has(out, "is the bin itself")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/desktop.ini"));

    // A directory in the bin goes for good too (through "/bin/rm").
    Sandbox::WriteFile(share + "/#recycle/tree/x/y.txt", "y");
    EXPECT_EQ(0, Run({"delete", "work", "#recycle/tree", "--permanent"}, &out)) << out;
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/tree"));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/old.bin"));

    // A link in the bin to another directory of the bin is not followed.
    Sandbox::WriteFile(share + "/#recycle/keep/in/d/x.txt", "x");
    ASSERT_EQ(0, symlink("keep", (share + "/#recycle/l").c_str()));
    EXPECT_EQ(1, Run({"delete", "work", "#recycle/l/in/d", "--permanent"}, &out));
    EXPECT_TRUE(Has(out, "a link or a file on the way is not followed in share work: #recycle/l/in/d")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/keep/in/d/x.txt"));
}

TEST_F(ToolTest, ShareWithTheBinOffIsRefusedUnlessPermanent) {
    const std::string share = sb.AddShare("scratch", "volume1/scratch", false);
    Sandbox::WriteFile(share + "/tmp.txt", "t");
    std::string out;
    EXPECT_EQ(1, Run({"delete", "scratch", "tmp.txt"}, &out));
    EXPECT_TRUE(Has(out, "the recycle bin of share scratch is off (recyclebin=no): nothing deleted; give "
                         "--permanent to delete for good"))
        << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/tmp.txt"));
    EXPECT_EQ(0, Run({"delete", "scratch", "tmp.txt", "--permanent"}, &out)) << out;
    EXPECT_TRUE(Has(out, "deleted for good: tmp.txt")) << out;
    EXPECT_FALSE(Sandbox::Exists(share + "/tmp.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle"));

    // Deleting for good goes through the share's own directories: a link on
    // the way is not followed, out of the share or inside it.
    const std::string outside = sb.Path("outside");
    Sandbox::WriteFile(outside + "/keep.txt", "keep");
    Sandbox::WriteFile(share + "/kept/in/d/keep.txt", "keep");
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/away").c_str()));
    ASSERT_EQ(0, symlink("kept", (share + "/near").c_str()));
    for (const std::string rel : {"away/keep.txt", "near/in/d"}) {
        EXPECT_EQ(1, Run({"delete", "scratch", rel, "--permanent"}, &out));
        EXPECT_TRUE(Has(out, "a link or a file on the way is not followed in share scratch: " + rel)) << out;
    }
    EXPECT_EQ("keep", Sandbox::ReadFile(outside + "/keep.txt"));
    EXPECT_EQ("keep", Sandbox::ReadFile(share + "/kept/in/d/keep.txt"));
}

TEST_F(ToolTest, PermanentDeleteKeepsMountPoints) {
    VORN_SKIP_UNLESS_ROOT();  // mounts
    const std::string share = sb.AddShare("scratch", "volume1/scratch", false);
    Sandbox::WriteFile(share + "/tree/a.txt", "a");
    Sandbox::MakeDirs(share + "/tree/mnt");
    std::string out;
    const int rc = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace())
            return 77;
        if (mount("tmpfs", (share + "/tree/mnt").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            return 77;
        Sandbox::WriteFile(share + "/tree/mnt/inside.txt", "keep");
        if (Run({"delete", "scratch", "tree", "--permanent"}, &out) != 1 ||
            !Has(out, "1 mount point was kept, so the directory stays in share scratch: tree"))
            return 1;
        const bool kept = Sandbox::Exists(share + "/tree/mnt/inside.txt") && !Sandbox::Exists(share + "/tree/a.txt");
        umount2((share + "/tree/mnt").c_str(), MNT_DETACH);
        return kept ? 0 : 2;
    });
    if (rc == 77)
        GTEST_SKIP() << "no mounts here";
    EXPECT_EQ(0, rc);
}

// A tree move on a volume with no inodes left: the bin's directories cannot
// be made and the tree stays. The command says how much stayed in a line of
// its own, also under -q, where no library line appears to point to.
TEST_F(ToolTest, TreeMoveWithoutInodesSaysHowMuchStayed) {
    VORN_SKIP_UNLESS_ROOT();  // mounts, and the mover takes root
    const std::string share = sb.AddShare("tight", "volume1/tight");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");  // the platform's mount table
    std::string out;
    const int rc = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace())
            return 77;
        if (mount("tmpfs", share.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,nr_inodes=40,mode=0777") != 0)
            return 77;
        Sandbox::WriteFile(share + "/tree/sub/a", "a");
        Sandbox::WriteFile(share + "/tree/b", "b");
        if (Run({"mkbin", "tight"}, &out) != 0)
            return 3;
        for (int i = 0;; ++i) {  // use up the inodes
            const int fd = open((share + "/fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0)
                break;
            close(fd);
        }
        const int status = Run({"-q", "delete", "tight", "tree"}, &out);
        const bool stayed = Sandbox::Exists(share + "/tree/sub/a") && Sandbox::Exists(share + "/tree/b");
        umount2(share.c_str(), MNT_DETACH);
        // The child's findings come back as its status; its output is shown.
        fprintf(stderr, "%s", out.c_str());
        if (status != 1 || !stayed)
            return 1;
        if (!Has(out, "vornrecycle: some entries stayed, so the directory stays in share tight: tree\n") ||
            Has(out, "see the lines above"))
            return 2;
        if (!Has(out, "\n  stayed: 3 entries of tree\n"))
            return 4;
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "no mounts here";
    EXPECT_EQ(0, rc);
}

TEST_F(ToolTest, DtimeReadsAndWritesDates) {
    const std::string file = sb.Path("f.txt");
    Sandbox::WriteFile(file, "x");
    std::string out;
    EXPECT_EQ(1, Run({"dtime", "get", file}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: no deletion stamp on " + file)) << out;
    EXPECT_TRUE(Has(out, "ERR_OPEN_FAILED (0x0900)")) << out;

    static const struct {
        const char *in;
        const char *shown;
    } kTimes[] = {
        {"1300000000", "2011-03-13 07:06:40 (1300000000)"},
        {"2026-01-31", "2026-01-31 00:00:00 (1769817600)"},
        {"2026-01-31T12:00:00", "2026-01-31 12:00:00 (1769860800)"},
    };
    for (const auto &t : kTimes) {
        EXPECT_EQ(0, Run({"dtime", "set", file, t.in}, &out)) << out;
        EXPECT_TRUE(Has(out, t.shown)) << out;
        EXPECT_EQ(0, Run({"dtime", "get", file}, &out)) << out;
        EXPECT_EQ(std::string(t.shown) + "\n", out);
    }
    EXPECT_EQ(0, Run({"dtime", "set", file}, &out)) << out;  // now
    time_t now = 0;
    ASSERT_EQ(0, VORNShareRecycleDtimeGet(file.c_str(), &now));
    EXPECT_LE(std::abs(static_cast<long>(now - time(nullptr))), 60L);

    // A missing file gets no stamp, and no attribute directory either.
    const std::string dir = sb.Path("empty");
    Sandbox::MakeDirs(dir);
    EXPECT_EQ(1, Run({"dtime", "set", dir + "/nosuch.txt", "1300000000"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: no such file: " + dir + "/nosuch.txt")) << out;
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir"));
}

// Root stamps files in directories users can change: a link anywhere on the
// way (a user's link into the administrators-only bin) is not followed, for
// set as for get, and nothing is written behind it.
TEST_F(ToolTest, DtimeFollowsNoLinkOnTheWay) {
    const std::string bin = sb.Path("volume1/admin/#recycle");
    Sandbox::WriteFile(bin + "/secret/plan.txt", "p");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/secret/plan.txt").c_str(), 1769860800));
    const std::string user = sb.Path("volume1/work/ann");
    Sandbox::MakeDirs(user);
    ASSERT_EQ(0, symlink((bin + "/secret").c_str(), (user + "/dir").c_str()));
    ASSERT_EQ(0, symlink(sb.Path("volume1/admin").c_str(), (user + "/top").c_str()));
    const std::vector<std::string> paths = {user + "/dir/plan.txt", user + "/top/#recycle/secret/plan.txt"};
    std::string out;
    for (const std::string &path : paths) {
        EXPECT_EQ(1, Run({"dtime", "set", path, "1300000000"}, &out)) << path;
        EXPECT_TRUE(Has(out, "vornrecycle: a link or a file on the way is not followed: " + path)) << out;
        EXPECT_EQ(1, Run({"dtime", "get", path}, &out)) << path;
        EXPECT_TRUE(Has(out, "a link or a file on the way is not followed")) << out;
        EXPECT_FALSE(Has(out, "2026-01-31")) << out;
    }
    time_t t = 0;
    ASSERT_EQ(0, VORNShareRecycleDtimeGet((bin + "/secret/plan.txt").c_str(), &t));
    EXPECT_EQ(1769860800, t);
    // The held parent is what is stamped: a relative path works too.
    EXPECT_EQ(0, RunCapture({"/bin/sh", "-c", "cd '" + bin + "/secret' && exec '" VORN_TOOL_PATH "' dtime get plan.txt"},
                            &out, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"}))
        << out;
    EXPECT_TRUE(Has(out, "2026-01-31 12:00:00 (1769860800)")) << out;
}

TEST_F(ToolTest, ListShowsTheBinReadableAndAsJson) {
    const std::string share = ShareWithBin();
    // A link in the bin is a row; what it points at is not walked.
    const std::string outside = sb.Path("outside");
    Sandbox::WriteFile(outside + "/secret.txt", "s");
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/#recycle/link").c_str()));
    std::string out;
    ASSERT_EQ(0, Run({"list", "work"}, &out)) << out;
    EXPECT_TRUE(Has(out, "bin " + share + "/#recycle\n")) << out;
    EXPECT_TRUE(Has(out, "2026-01-31 12:00:00                  12 B  ?            docs/a.txt\n")) << out;
    // Without a stamp the row shows the time the cleaner goes by: the later
    // of modification and status change (the move into the bin set that),
    // not the old modification time.
    EXPECT_TRUE(Has(out, " (no stamp)    2.0 KiB  ?            old.bin\n")) << out;
    EXPECT_FALSE(Has(out, "2011-03-13")) << out;
    EXPECT_TRUE(Has(out, "link (link)\n")) << out;
    EXPECT_FALSE(Has(out, "secret.txt")) << out;
    EXPECT_FALSE(Has(out, "desktop.ini")) << out;
    EXPECT_FALSE(Has(out, "@eaDir")) << out;
    // 12 + 2048 bytes, and the link's own size: the length of its target.
    const std::string total = std::to_string(12 + 2048 + outside.size());
    EXPECT_TRUE(Has(out, "3 files, 2.0 KiB (" + total + " bytes)")) << out;
    EXPECT_TRUE(Has(out, "in 1 bin of share work; 2 without a deletion stamp")) << out;

    ASSERT_EQ(0, Run({"list", "work", "--json"}, &out)) << out;
    std::map<std::string, std::map<std::string, std::string>> byPath;
    for (const std::string &line : Lines(out)) {
        std::map<std::string, std::string> obj;
        ASSERT_TRUE(ParseJsonObject(line, &obj)) << line;
        byPath[obj["path"]] = obj;
    }
    ASSERT_EQ(3u, byPath.size()) << out;
    EXPECT_EQ(share + "/#recycle", byPath["docs/a.txt"]["bin"]);
    EXPECT_EQ("file", byPath["docs/a.txt"]["type"]);
    EXPECT_EQ("12", byPath["docs/a.txt"]["size"]);
    EXPECT_EQ("1769860800", byPath["docs/a.txt"]["deleted"]);
    EXPECT_EQ("null", byPath["old.bin"]["deleted"]);
    EXPECT_EQ("1300000000", byPath["old.bin"]["mtime"]);
    struct stat oldSt;
    ASSERT_EQ(0, lstat((share + "/#recycle/old.bin").c_str(), &oldSt));
    EXPECT_EQ(std::to_string(static_cast<long long>(oldSt.st_ctime)), byPath["old.bin"]["judged"]);
    EXPECT_EQ("1769860800", byPath["docs/a.txt"]["judged"]);
    EXPECT_EQ("2048", byPath["old.bin"]["size"]);
    EXPECT_EQ("link", byPath["link"]["type"]);

    // An empty share, an unknown one.
    sb.AddShare("media", "volume1/media");
    EXPECT_EQ(0, Run({"list", "media"}, &out)) << out;
    EXPECT_TRUE(Has(out, "nothing in the bins of share media")) << out;
    EXPECT_EQ(1, Run({"list", "nosuch"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: no such share: nosuch")) << out;
}

// A stamp that is a FIFO counts as none for list and dtime get, which must
// answer rather than wait on it (run under timeout, which says 124).
TEST_F(ToolTest, StampThatIsAFifoCountsAsNone) {
    const char *szTimeout = "/usr/bin/timeout";
    if (access(szTimeout, X_OK) != 0)
        GTEST_SKIP() << "no timeout program";
    const std::string share = ShareWithBin();
    const std::string file = share + "/#recycle/docs/a.txt";
    const std::string stamp = share + "/#recycle/docs/@eaDir/a.txt/VORN_DTIME";
    ASSERT_EQ(0, unlink(stamp.c_str()));
    ASSERT_EQ(0, mkfifo(stamp.c_str(), 0666));
    SetMtime(file, 1300000000);
    const std::vector<std::string> env = {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"};
    std::string out;
    EXPECT_EQ(0, RunCapture({szTimeout, "20", VORN_TOOL_PATH, "list", "work"}, &out, env)) << out;
    EXPECT_TRUE(Has(out, " (no stamp)       12 B  ?            docs/a.txt\n")) << out;
    EXPECT_TRUE(Has(out, "2 without a deletion stamp")) << out;
    EXPECT_EQ(1, RunCapture({szTimeout, "20", VORN_TOOL_PATH, "dtime", "get", file}, &out, env)) << out;
    EXPECT_TRUE(Has(out, "vornrecycle: no deletion stamp on " + file)) << out;
    EXPECT_TRUE(Has(out, "ERR_OPEN_FAILED (0x0900)")) << out;
    struct stat st;
    ASSERT_EQ(0, lstat(stamp.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ToolTest, ListHomeWalksEveryHomeBin) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    sb.AddUser("bob", 1002, 100);
    Sandbox::WriteFile(homes + "/alice/#recycle/notes.txt", "n");
    Sandbox::WriteFile(homes + "/bob/#recycle/a/b.txt", "bb");
    std::string out;
    ASSERT_EQ(0, Run({"list", "home"}, &out)) << out;
    EXPECT_TRUE(Has(out, "bin " + homes + "/alice/#recycle\n")) << out;
    EXPECT_TRUE(Has(out, "notes.txt")) << out;
    EXPECT_TRUE(Has(out, "a/b.txt")) << out;
    EXPECT_TRUE(Has(out, "2 files, 3 B (3 bytes) in 2 bins of the homes")) << out;
}

TEST_F(ToolTest, RestoreMovesBackAndDropsTheStamp) {
    const std::string share = ShareWithBin();
    // Another attribute of the file goes with it.
    {
        const int fd = VORNEAOpen(0, (share + "/#recycle/docs/a.txt").c_str(), "TAGS", O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4, write(fd, "blue", 4));
        close(fd);
    }
    std::string out;
    ASSERT_EQ(0, Run({"restore", "work", "docs/a.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "restored: #recycle/docs/a.txt -> docs/a.txt in share work (made 1 directory), "
                         "1 deletion stamp removed"))
        << out;
    EXPECT_EQ("first draft\n", Sandbox::ReadFile(share + "/docs/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/docs/a.txt"));
    time_t t = 0;
    EXPECT_NE(0, VORNShareRecycleDtimeGet((share + "/docs/a.txt").c_str(), &t));
    EXPECT_EQ("blue", Sandbox::ReadFile(share + "/docs/@eaDir/a.txt/TAGS"));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/docs/@eaDir"));

    // A tree, to another place with missing parents, and every stamp in it goes.
    Sandbox::WriteFile(share + "/#recycle/site/index.html", "i");
    Sandbox::WriteFile(share + "/#recycle/site/img/logo.svg", "l");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((share + "/#recycle/site/index.html").c_str(), 1769860800));
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((share + "/#recycle/site/img/logo.svg").c_str(), 1769860800));
    ASSERT_EQ(0, Run({"restore", "work", "#recycle/site", "--to", "old/sites/site"}, &out)) << out;
    EXPECT_TRUE(Has(out, "(made 2 directories), 2 deletion stamps removed")) << out;
    EXPECT_EQ("l", Sandbox::ReadFile(share + "/old/sites/site/img/logo.svg"));
    EXPECT_FALSE(Sandbox::Exists(share + "/old/sites/site/img/@eaDir"));
    EXPECT_FALSE(Sandbox::Exists(share + "/old/sites/site/@eaDir"));

    EXPECT_EQ(1, Run({"restore", "work", "nosuch.txt"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: nothing in the bin of share work: #recycle/nosuch.txt\n"
                         "  error record: ERR_STAT_FAILED (0x2700) at cmd_restore.cpp:"))
        << out;
}

TEST_F(ToolTest, RestoreNeverReplacesAndFollowsNoLink) {
    const std::string share = ShareWithBin();
    Sandbox::WriteFile(share + "/docs/a.txt", "newer draft\n");
    std::string out;
    EXPECT_EQ(1, Run({"restore", "work", "docs/a.txt"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: not restoring #recycle/docs/a.txt of share work: docs/a.txt is in the way "
                         "(a file of 12 B, modified "))
        << out;
    EXPECT_TRUE(Has(out, "ERR_RENAME_FAILED (0x2800)")) << out;
    EXPECT_EQ("newer draft\n", Sandbox::ReadFile(share + "/docs/a.txt"));
    EXPECT_EQ("first draft\n", Sandbox::ReadFile(share + "/#recycle/docs/a.txt"));

    // A file where a parent directory should be.
    EXPECT_EQ(1, Run({"restore", "work", "docs/a.txt", "--to", "docs/a.txt/inner"}, &out));
    EXPECT_TRUE(Has(out, "docs/a.txt is in the way: it is a file of 12 B")) << out;
    EXPECT_EQ("first draft\n", Sandbox::ReadFile(share + "/#recycle/docs/a.txt"));

    // A link in the share on the target's way is not followed.
    const std::string outside = sb.Path("outside");
    Sandbox::MakeDirs(outside);
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/away").c_str()));
    EXPECT_EQ(1, Run({"restore", "work", "docs/a.txt", "--to", "away/a.txt"}, &out));
    EXPECT_TRUE(Has(out, "away is in the way: it is a symbolic link, not a directory")) << out;
    EXPECT_FALSE(Sandbox::Exists(outside + "/a.txt"));

    // Nor a link in the bin on the source's way.
    Sandbox::WriteFile(outside + "/secret.txt", "s");
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/#recycle/evil").c_str()));
    EXPECT_EQ(1, Run({"restore", "work", "evil/secret.txt"}, &out));
    EXPECT_TRUE(Has(out, "on the way in the bin of share work is not followed: #recycle/evil/secret.txt")) << out;
    EXPECT_TRUE(Sandbox::Exists(outside + "/secret.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/evil"));
    // Nor one that stays inside the bin.
    ASSERT_EQ(0, symlink(".", (share + "/#recycle/near").c_str()));
    EXPECT_EQ(1, Run({"restore", "work", "near/docs/a.txt"}, &out));
    EXPECT_TRUE(Has(out, "on the way in the bin of share work is not followed: #recycle/near/docs/a.txt")) << out;
    EXPECT_EQ("first draft\n", Sandbox::ReadFile(share + "/#recycle/docs/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/near"));
}

TEST_F(ToolTest, RestoreWorksWithTheCallersOwnRights) {
    VORN_SKIP_UNLESS_ROOT();  // needs a second identity
    const std::string share = ShareWithBin();
    ASSERT_EQ(0, chmod((share + "/#recycle/docs").c_str(), 0755));  // root's, not writable by the caller
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    ASSERT_EQ(0, chmod(sb.Root().c_str(), 0755));
    std::string env, why;
    const std::string tool = sb.ToolForOtherUsers(&env, &why);
    if (tool.empty())
        GTEST_SKIP() << why;
    auto run = [&](const std::vector<std::string> &args, std::string *pOut) {
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), tool);
        return RunCapture(argv, pOut, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC", env});
    };
    std::string out;
    const int rc = vorntest::RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(100, 100, 100) != 0 || setresuid(1001, 1001, 1001) != 0)
            return 100;
        if (run({"--version"}, &out) != 0)
            return 3;
        if (run({"restore", "work", "docs/a.txt"}, &out) != 1 ||
            !Has(out, "permission denied: you may not move #recycle/docs/a.txt of share work"))
            return 1;
        // Moving into the bin is root's work, and says so.
        if (run({"delete", "work", "x.txt"}, &out) != 1 ||
            !Has(out, "vornrecycle: root is needed to move files into the bin of share work"))
            return 2;
        return 0;
    });
    EXPECT_EQ(0, rc) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/docs/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/a.txt"));
}

// Runs the tool on a new pseudo-terminal (its standard streams all on it)
// and returns what it wrote there; the status as RunCapture gives it.
int RunOnTerminal(const std::vector<std::string> &args, std::string *pOut) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), VORN_TOOL_PATH);
    std::vector<char *> cArgv;
    for (std::string &a : argv)
        cArgv.push_back(&a[0]);
    cArgv.push_back(nullptr);
    int master = -1;
    fflush(stdout);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return -2;
    if (pid == 0) {
        setenv("TZ", "UTC", 1);
        execv(cArgv[0], cArgv.data());
        _exit(127);
    }
    pOut->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // EIO once the child has closed the terminal
        pOut->append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A share name of this test process: the emptying job's pid files are named
// by share, and other runs of the suite may empty at the same time.
std::string OwnShareName(const char *szBase) { return std::string(szBase) + std::to_string(getpid()); }

TEST_F(ToolTest, EmptyDryRunListsAndRemovesNothing) {
    const std::string share = ShareWithBin();
    const std::string bin = share + "/#recycle";
    Sandbox::WriteFile(sb.Path("outside/secret.txt"), "not in the bin");
    ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (bin + "/ln").c_str()));
    std::string out;
    ASSERT_EQ(0, Run({"empty", "work", "--dry-run"}, &out)) << out;
    EXPECT_TRUE(Has(out, "bin " + bin + "\n")) << out;
    EXPECT_TRUE(Has(out, "  would remove docs/a.txt (12 B)\n")) << out;
    EXPECT_TRUE(Has(out, "  would remove docs/\n")) << out;
    EXPECT_TRUE(Has(out, "  would remove old.bin (2.0 KiB)\n")) << out;
    EXPECT_TRUE(Has(out, "  would remove ln (link)\n")) << out;
    EXPECT_TRUE(Has(out, "  would remove docs/@eaDir/ (attributes)\n")) << out;
    // A directory's line comes after everything it holds: the order in
    // which emptying can remove them.
    EXPECT_LT(out.find("  would remove docs/a.txt (12 B)\n"), out.find("  would remove docs/\n")) << out;
    EXPECT_LT(out.find("  would remove docs/@eaDir/ (attributes)\n"), out.find("  would remove docs/\n")) << out;
    EXPECT_FALSE(Has(out, "secret")) << out;       // the link is not followed
    EXPECT_FALSE(Has(out, "desktop.ini")) << out;  // the bin keeps it
    // docs/a.txt, old.bin and the link: the stamp of docs/a.txt is no file.
    EXPECT_TRUE(Has(out, "empty share work: would remove 3 files (")) << out;
    EXPECT_TRUE(Has(out, "; nothing removed\n")) << out;
    for (const char *rel : {"desktop.ini", "docs/a.txt", "old.bin", "ln"})
        EXPECT_TRUE(Sandbox::Exists(bin + "/" + rel)) << rel;
    EXPECT_TRUE(Sandbox::Exists(sb.Path("outside/secret.txt")));

    // A mount inside the bin is neither entered nor counted: emptying keeps it.
    VORN_SKIP_UNLESS_ROOT();
    Sandbox::MakeDirs(bin + "/mnt");
    const int rc = vorntest::RunInChild([&]() {
        if (!vorntest::EnterPrivateMountNamespace())
            return 99;
        if (mount(sb.Path("outside").c_str(), (bin + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 99;
        std::string text;
        EXPECT_EQ(0, Run({"empty", "work", "--dry-run"}, &text)) << text;
        EXPECT_TRUE(Has(text, "  keep (mount point) mnt/\n")) << text;
        EXPECT_FALSE(Has(text, "secret")) << text;
        EXPECT_TRUE(Has(text, "; 1 mount points stay; nothing removed\n")) << text;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
}

TEST_F(ToolTest, ProgressLineOnlyOnATerminal) {
    const std::string name = OwnShareName("prog");
    const std::string share = sb.AddShare(name, "volume1/" + name);
    const std::string bin = share + "/#recycle";
    auto fill = [&] {
        Sandbox::WriteFile(bin + "/desktop.ini", "[.ShellClassInfo]\n");
        Sandbox::WriteFile(bin + "/a.txt", std::string(100, 'a'));
        Sandbox::WriteFile(bin + "/d/b.txt", std::string(20, 'b'));
        Sandbox::WriteFile(bin + "/d/e/c.txt", "c");
    };
    const std::string summary = "emptying done: share " + name + ": removed 3 files (121 B) from 1 bin, ";

    // Without a terminal: no line drawn, only the summary.
    fill();
    std::string out;
    ASSERT_EQ(0, Run({"empty", name, "--wait"}, &out)) << out;
    EXPECT_TRUE(Has(out, summary)) << out;
    EXPECT_FALSE(Has(out, "\r")) << out;
    EXPECT_FALSE(Has(out, "\033[K")) << out;

    // On a terminal the line is drawn, then cleared before the summary.
    fill();
    ASSERT_EQ(0, RunOnTerminal({"empty", name, "--wait"}, &out)) << out;
    const size_t line = out.find("\r\033[Kempty share " + name + ": 0 files, 0 B, ");
    ASSERT_NE(std::string::npos, line) << out;
    const size_t done = out.find(summary);
    ASSERT_NE(std::string::npos, done) << out;
    EXPECT_LT(line, done);
    EXPECT_LT(out.rfind("\r\033[K"), done) << out;  // nothing drawn over the summary
    EXPECT_EQ(std::vector<std::string>{"desktop.ini"}, vorntest::Entries(bin));

    // clean: the line counts the rows; the cleaner's own lines pass above it.
    for (const char *f : {"old.txt", "d/older.txt", "new.txt"}) {
        Sandbox::WriteFile(bin + "/" + f, std::string(strcmp(f, "new.txt") == 0 ? 7 : 60, 'x'));
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + f).c_str(),
                                              time(nullptr) - (strcmp(f, "new.txt") == 0 ? 1 : 60) * 86400));
    }
    ASSERT_EQ(0, RunOnTerminal({"clean", name, "--days", "30"}, &out)) << out;
    const size_t cleanLine = out.find("\r\033[Kclean " + name + ": ");
    ASSERT_NE(std::string::npos, cleanLine) << out;
    EXPECT_NE(std::string::npos, out.find(" files, ", cleanLine)) << out;
    EXPECT_TRUE(Has(out, "[Line ")) << out;
    // Kept: new.txt; the bin's desktop.ini is the bin's, not a file in it.
    const size_t cleanDone = out.find("clean " + name + ": deleted 2 files (120 bytes), kept 1 files");
    ASSERT_NE(std::string::npos, cleanDone) << out;
    EXPECT_LT(out.rfind("\r\033[K"), cleanDone) << out;
    EXPECT_FALSE(Sandbox::Exists(bin + "/old.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/new.txt"));
}

TEST_F(ToolTest, CleanPlainCountsTheExportedCleanersLines) {
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    const struct {
        const char *rel;
        size_t cb;
        long days;
    } files[] = {{"old.txt", 100, 60}, {"d/older.txt", 20, 90}, {"new.txt", 7, 1}};
    for (const auto &f : files) {
        Sandbox::WriteFile(bin + "/" + f.rel, std::string(f.cb, 'x'));
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + f.rel).c_str(), time(nullptr) - f.days * 86400));
    }
    std::string out;
    ASSERT_EQ(0, Run({"clean", "work", "--days", "30", "--plain", "--quiet"}, &out)) << out;
    EXPECT_TRUE(Has(out, "clean work: deleted 2 files (120 bytes) of 3 files looked at, ")) << out;
    EXPECT_FALSE(Has(out, "[Line ")) << out;  // counted, then swallowed
    EXPECT_FALSE(Sandbox::Exists(bin + "/old.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/new.txt"));
    ASSERT_EQ(0, Run({"clean", "work", "--days", "30", "--plain"}, &out)) << out;
    EXPECT_TRUE(Has(out, "[Line ")) << out;
    EXPECT_TRUE(Has(out, "clean work: deleted 0 files (0 bytes) of 1 files looked at, ")) << out;
    ASSERT_EQ(0, Run({"-q", "clean", "work", "--days", "30"}, &out)) << out;  // the tool's -q quiets the cleaner too
    EXPECT_FALSE(Has(out, "[Line ")) << out;
    EXPECT_TRUE(Has(out, "clean work: deleted 0 files (0 bytes), kept 1 files")) << out;
    EXPECT_EQ(1, Run({"clean", "nosuch", "--days", "1", "--plain"}, &out)) << out;
    EXPECT_TRUE(Has(out, "vornrecycle: no such share: nosuch")) << out;
}

TEST_F(ToolTest, EmptyHomeInTheForeground) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    const std::string bin = homes + "/alice/#recycle";
    Sandbox::WriteFile(bin + "/desktop.ini", "[.ShellClassInfo]\n");
    Sandbox::WriteFile(bin + "/a.txt", "a");
    Sandbox::WriteFile(bin + "/docs/b.txt", "bb");
    std::string out;
    ASSERT_EQ(0, Run({"empty", "home", "--foreground"}, &out)) << out;
    EXPECT_TRUE(Has(out, bin + ": 0 files left\n")) << out;
    EXPECT_TRUE(Has(out, "emptying done: the home bins: removed 2 files (3 B) from 1 bin, ")) << out;
    EXPECT_FALSE(Has(out, "emptying started")) << out;  // no job
    EXPECT_EQ(std::vector<std::string>{"desktop.ini"}, vorntest::Entries(bin));

    // A bin that cannot be emptied (nothing can be renamed out of an
    // append-only directory) fails the command, which names it.
    Sandbox::WriteFile(bin + "/c.txt", "c");
    if (!vorntest::IsRoot() || !vorntest::SetAppendOnly(bin, true))
        return;
    const int rc = Run({"empty", "home", "--foreground"}, &out);
    EXPECT_TRUE(vorntest::SetAppendOnly(bin, false));
    EXPECT_EQ(1, rc) << out;
    EXPECT_TRUE(Has(out, bin + ": 1 file left (1 entry at its top)\n")) << out;
    EXPECT_TRUE(Has(out, "stays: " + bin + ": the bin itself is append-only\n")) << out;
    EXPECT_TRUE(Has(out, "vornrecycle: cannot empty the home bins of share homes at " + homes +
                             ": not emptied: " + bin + "\n"))
        << out;
    // The library ran in the tool's worker thread, whose error record is
    // its own: the record is carried to the line that reports it.
    EXPECT_TRUE(Has(out, "vornrecycle: cannot empty the home bins of share homes at " + homes +
                             ": not emptied: " + bin + "\n  error record: ERR_"))
        << out;
}

// A share whose directory is missing or is a file: list, clean and empty
// (also its dry run) each say so in one line and exit 1, with no summary
// that reads like success.
TEST_F(ToolTest, ShareWithoutItsDirectoryFailsEachCommand) {
    const std::string file = sb.AddShare("flat", "volume1/flat");
    ASSERT_EQ(0, rmdir(file.c_str()));
    Sandbox::WriteFile(file, "not a directory");
    const std::string gone = sb.AddShare("gone", "volume1/gone");
    ASSERT_EQ(0, rmdir(gone.c_str()));
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"clean", "--days", "1"}, {"clean", "--keep", "1M", "--order", "newest"}, {"empty"}, {"empty", "--dry-run"}};
    for (const auto &share : {std::make_pair(std::string("flat"), file + " is not a directory"),
                              std::make_pair(std::string("gone"), gone + " is missing")}) {
        for (std::vector<std::string> args : commands) {
            args.insert(args.begin() + 1, share.first);
            std::string out;
            const std::string shown = args[0] + " " + share.first;
            EXPECT_EQ(1, Run(args, &out)) << shown << "\n" << out;
            EXPECT_EQ(1u, Count(out, "vornrecycle: share " + share.first + ": its directory " + share.second + "\n"))
                << shown << "\n" << out;
            EXPECT_EQ(1u, Count(out, "vornrecycle: ")) << shown << "\n" << out;
            EXPECT_FALSE(Has(out, "nothing in the bins")) << shown << "\n" << out;
            EXPECT_FALSE(Has(out, "failed 0")) << shown << "\n" << out;
        }
    }
}

TEST_F(ToolTest, DeleteKeepDirsLeavesThemInTheShare) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string share = sb.AddShare("work", "volume1/work");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");  // the platform's mount table
    Sandbox::WriteFile(share + "/tree/keep/x/a", "a");
    Sandbox::WriteFile(share + "/tree/go/b", "b");
    Sandbox::WriteFile(share + "/tree/c", "c");
    std::string out;
    // The kept directory stays, so the tree does too: the move says so.
    EXPECT_EQ(1, Run({"delete", "work", "tree", "--keep-dirs", "tree/keep"}, &out)) << out;
    EXPECT_TRUE(Has(out, "prevent rm mount point=" + share + "/tree/keep")) << out;
    EXPECT_TRUE(Has(out, "so the directory stays in share work: tree")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/tree/keep/x/a"));
    EXPECT_FALSE(Sandbox::Exists(share + "/tree/go"));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/tree/go/b"));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/tree/c"));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/tree/keep"));
}

// The share record's exclusions: excluded files go for good, alone or
// inside a tree whose other files go to the bin.
TEST_F(ToolTest, DeleteHonoursTheShareExclusions) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string share = sb.AddShare("work", "volume1/work");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");
    const std::string conf = sb.Path("etc/vornshare.conf");
    const std::string plainConf = Sandbox::ReadFile(conf);
    Sandbox::WriteFile(conf, plainConf +
                                 "recyclebin_exclude = *-journal, .git/index.lock, .git/*.lock, .git/objects/tmp_*, "
                                 ".git/objects/*/tmp_*, *.swp, *~, *.tmp\n"
                                 "recyclebin_exclude_below = 8\n");
    const std::string body(100, 'x');
    for (const char *rel : {"db.sqlite-journal", "notes.txt", "proj/.git/index.lock", "proj/.git/HEAD",
                            "proj/.git/objects/ab/tmp_obj_1", "proj/.git/objects/ab/cdef", "proj/.git/objects/tmp_x",
                            "proj/src/.main.c.swp", "proj/src/main.c", "proj/src/main.c~"})
        Sandbox::WriteFile(share + "/" + rel, body);
    Sandbox::WriteFile(share + "/tiny.txt", "abc");
    Sandbox::WriteFile(share + "/proj/src/t", "t");

    std::string out;
    EXPECT_EQ(0, Run({"delete", "work", "db.sqlite-journal", "notes.txt", "tiny.txt", "proj"}, &out)) << out;
    EXPECT_TRUE(Has(out, "deleted for good (excluded by recyclebin_exclude): db.sqlite-journal\n")) << out;
    EXPECT_TRUE(Has(out, "moved to the bin: notes.txt\n")) << out;
    EXPECT_TRUE(Has(out, "deleted for good (excluded by recyclebin_exclude_below): tiny.txt\n")) << out;
    for (const char *rel : {"proj/.git/index.lock", "proj/.git/objects/ab/tmp_obj_1", "proj/.git/objects/tmp_x",
                            "proj/src/.main.c.swp", "proj/src/main.c~"}) {
        EXPECT_TRUE(Has(out, std::string("deleted for good (excluded by recyclebin_exclude): ") + rel + "\n"))
            << rel << "\n" << out;
        EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/" + rel)) << rel;
    }
    EXPECT_TRUE(Has(out, "deleted for good (excluded by recyclebin_exclude_below): proj/src/t\n")) << out;
    EXPECT_TRUE(Has(out, "moved to the bin: proj\n")) << out;
    EXPECT_EQ(8u, Count(out, "deleted for good (excluded by"));
    for (const char *rel : {"notes.txt", "proj/.git/HEAD", "proj/.git/objects/ab/cdef", "proj/src/main.c"})
        EXPECT_EQ(body, Sandbox::ReadFile(share + "/#recycle/" + rel)) << rel;
    for (const char *rel : {"db.sqlite-journal", "tiny.txt", "proj", "#recycle/db.sqlite-journal", "#recycle/tiny.txt",
                            "#recycle/proj/src/t"})
        EXPECT_FALSE(Sandbox::Exists(share + "/" + rel)) << rel;

    // A value that cannot be read stops the moves: nothing goes, nothing
    // is silently kept or dropped.
    Sandbox::WriteFile(share + "/x.tmp", body);
    Sandbox::WriteFile(share + "/y.txt", body);
    Sandbox::WriteFile(conf, plainConf + "recyclebin_exclude=*.tmp\nrecyclebin_exclude_below=4KB\n");
    EXPECT_EQ(1, Run({"delete", "work", "x.tmp", "y.txt"}, &out));
    EXPECT_TRUE(Has(out, "share work: recyclebin_exclude_below=4KB is not a size")) << out;
    EXPECT_TRUE(Has(out, "nothing deleted")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/x.tmp"));
    EXPECT_TRUE(Sandbox::Exists(share + "/y.txt"));
    // A share record that cannot be read stops them too.
    Sandbox::WriteFile(conf, plainConf + "recyclebin_exclude=*.tmp\n");
    EXPECT_EQ(1, RunCapture({VORN_TOOL_PATH, "delete", "work", "y.txt"}, &out,
                            {"VORN_SYSROOT=" + sb.Root(), "VORN_FAULT=VORNShareKeyGet"}));
    EXPECT_TRUE(Has(out, "share work: cannot read recyclebin_exclude; nothing deleted")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/y.txt"));
    // For good by choice needs no rules.
    EXPECT_EQ(0, Run({"delete", "work", "x.tmp", "--permanent"}, &out)) << out;
    EXPECT_TRUE(Has(out, "deleted for good: x.tmp\n")) << out;
}

// An excluded file goes with the caller's rights, never root's: what she may
// not delete stays, in a tree too, and the rest of the tree still moves.
TEST_F(ToolTest, ExcludedFilesGoWithTheCallersRights) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string share = sb.AddShare("work", "volume1/work");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");
    const std::string conf = sb.Path("etc/vornshare.conf");
    Sandbox::WriteFile(conf, Sandbox::ReadFile(conf) + "recyclebin_exclude=*.tmp\n");
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    ASSERT_EQ(0, chmod(sb.Root().c_str(), 0755));
    Sandbox::WriteFile(share + "/locked/a.tmp", "a");  // root's directory, 0755
    Sandbox::WriteFile(share + "/mine/x.tmp", "x");
    Sandbox::WriteFile(share + "/mine/y.txt", "y");
    Sandbox::WriteFile(share + "/mine/ro/z.tmp", "z");
    for (const char *rel : {"mine", "mine/x.tmp", "mine/y.txt"})
        ASSERT_EQ(0, chown((share + "/" + rel).c_str(), 1001, 100)) << rel;
    // The tree move that delete makes with the share's rules, in a child
    // switched to uid 1001 as a file service's thread is (root kept to be
    // taken up for the moves): a copy of the tool started that way would
    // not load its libraries from a build tree closed to her.
    vornrecycle::ExcludeRules rules;
    ASSERT_EQ(0, vornrecycle::ExcludeRulesLoad("work", &rules));
    const int rc = vorntest::RunAsCaller(vorntest::Caller{1001, 100, {100}}, [&] {
        std::vector<std::string> gone, refused;
        const vornrecycle::ExcludedFn told = [&](const std::string &rel, const struct stat &, int r) {
            (r == 0 ? gone : refused).push_back(rel);
        };
        int r = 0;
        if (vornrecycle::RmDirWithSharePathEx(share.c_str(), "mine", 0, 0, nullptr, &rules, &told) == 0)
            r |= 1;  // z.tmp could not go
        if (gone != std::vector<std::string>{"mine/x.tmp"} || refused != std::vector<std::string>{"mine/ro/z.tmp"})
            r |= 2;
        // A single excluded file in root's directory: refused for her.
        if (unlink((share + "/locked/a.tmp").c_str()) == 0 || errno != EACCES)
            r |= 4;
        return r;
    });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(share + "/locked/a.tmp"));
    EXPECT_TRUE(Sandbox::Exists(share + "/mine/ro/z.tmp"));
    EXPECT_FALSE(Sandbox::Exists(share + "/mine/x.tmp"));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/mine/x.tmp"));
    EXPECT_EQ("y", Sandbox::ReadFile(share + "/#recycle/mine/y.txt"));
    struct stat st;
    ASSERT_EQ(0, lstat((share + "/#recycle/mine/y.txt").c_str(), &st));
    EXPECT_EQ(1001u, st.st_uid);
}

TEST_F(ToolTest, DemoRunsToTheEnd) {
    VORN_SKIP_UNLESS_ROOT();  // moving into the bin needs a process that can become root
    const std::string root = sb.Path("demo");
    std::string out;
    ASSERT_EQ(0, Run({"demo", "--root", root}, &out)) << out;
    EXPECT_TRUE(Has(out, "Sandbox platform root: " + root)) << out;
    for (const char *step : {"$ vornrecycle delete work docs/a.txt projects\n", "$ vornrecycle list work\n",
                             "$ vornrecycle restore work docs/a.txt\n", "--dry-run\n", "$ vornrecycle empty work --wait\n",
                             "$ vornrecycle settings set work admin-only yes\n", "The demo ran to the end.\n",
                             "deleted at 20"})
        EXPECT_TRUE(Has(out, step)) << step << "\n" << out;
    EXPECT_FALSE(Has(out, "(exit status 2)")) << out;
    EXPECT_TRUE(Has(out, "  export VORN_SYSROOT=" + root + "\n")) << out;
    EXPECT_TRUE(Has(out, "Remove it with: rm -rf " + root + "\n")) << out;
    // What the story left on disk.
    const std::string vol = root + "/volume1";
    EXPECT_EQ("first draft\n", Sandbox::ReadFile(vol + "/work/docs/a.txt"));
    EXPECT_EQ("second draft\n", Sandbox::ReadFile(vol + "/work/docs/a-second.txt"));
    EXPECT_FALSE(Sandbox::Exists(vol + "/work/projects"));
    EXPECT_EQ(std::vector<std::string>{"desktop.ini"}, vorntest::Entries(vol + "/work/#recycle"));
    EXPECT_EQ((std::vector<std::string>{"@eaDir", "desktop.ini", "draft.txt", "notes.txt"}),
              vorntest::Entries(vol + "/media/#recycle"));  // @eaDir holds the stamps of the two
    struct stat st;
    ASSERT_EQ(0, lstat((vol + "/work/#recycle").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);  // admin-only, and the rights reset
    EXPECT_TRUE(Sandbox::Exists(vol + "/homes/alice/#recycle/desktop.ini"));
    // A root that already holds a platform is not reused.
    EXPECT_EQ(1, Run({"demo", "--root", root}, &out));
}

TEST_F(ToolTest, DemoWithoutRootSaysWhatNeedsRoot) {
    VORN_SKIP_UNLESS_ROOT();  // to drop to another user
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv";
    std::string env, why;
    const std::string tool = sb.ToolForOtherUsers(&env, &why);
    if (tool.empty())
        GTEST_SKIP() << why;
    const std::string root = sb.Path("nobody-demo");
    Sandbox::MakeDirs(root, 0777);
    std::string out;
    ASSERT_EQ(0, RunCapture({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "demo",
                             "--root", root},
                            &out, {"TZ=UTC", env}))
        << out;
    EXPECT_TRUE(Has(out, "(needs root: the mover takes root")) << out;
    EXPECT_TRUE(Has(out, "Not root: \"mkbin\" (a bin is root's) and \"delete\" (moving into the bin) were left out"))
        << out;
    // The rights of a bin cannot be set without root: the tool says what is on disk.
    EXPECT_TRUE(Has(out, "cannot set the rights of the bin " + root + "/volume1/work/#recycle of share work; on disk: "
                         "mode 0700, owner 65534:65534\n  error record: ERR_SYSTEM_FAILED"))
        << out;
    EXPECT_TRUE(Has(out, "The demo ran to the end.\n")) << out;
    EXPECT_TRUE(Has(out, "$ vornrecycle restore work docs/a.txt\nrestored: ")) << out;
    EXPECT_EQ("first draft\n", Sandbox::ReadFile(root + "/volume1/work/docs/a.txt"));
}

}  // namespace

namespace {

// A roff source line as the text it was made from.
std::string Unroff(std::string line) {
    if (line.compare(0, 2, "\\&") == 0)
        line.erase(0, 2);
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == 'e')) {
            out += line[i + 1] == '-' ? '-' : '\\';
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

std::set<std::string> Words(const std::string &s) {
    std::istringstream in(s);
    std::set<std::string> words;
    for (std::string w; in >> w;)
        words.insert(w);
    return words;
}

}  // namespace

// The manual page and the completion the build made are what the tool
// prints, and say what --help of every command says: each command's usage
// and text in the page, each option its help names in the completion. The
// completion itself, run by bash, offers the commands, the options and the
// share names of the share file.
TEST_F(ToolTest, ManPageAndCompletionSayWhatHelpSays) {
    std::string man, completion, out;
    ASSERT_EQ(0, Run({"--print-man"}, &man));
    ASSERT_EQ(0, Run({"--print-completion"}, &completion));
    EXPECT_EQ(man, Sandbox::ReadFile(VORN_MAN_PAGE_PATH));
    EXPECT_EQ(completion, Sandbox::ReadFile(VORN_COMPLETION_PATH));

    // The page's sections of commands, as text again.
    std::map<std::string, std::string> sections;  // "NAME ARGS" -> text
    std::vector<std::string> order;
    {
        std::istringstream in(man);
        std::string line, *pCur = nullptr;
        while (std::getline(in, line)) {
            if (line.compare(0, 5, ".SS \"") == 0) {
                order.push_back(Unroff(line.substr(5, line.size() - 6)));
                pCur = &sections[order.back()];
            } else if (line.compare(0, 4, ".SH ") == 0) {
                pCur = nullptr;
            } else if (pCur && line != ".nf" && line != ".fi") {
                *pCur += (line == ".PP" ? "" : Unroff(line)) + "\n";
            }
        }
    }

    // The commands as --help lists them: "  NAME ARGS" (a line or more),
    // then the summary as the last line indented by eight.
    ASSERT_EQ(0, Run({"--help"}, &out));
    std::istringstream in(out);
    std::vector<std::pair<std::string, std::string>> commands;  // name, summary
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && islower(static_cast<unsigned char>(line[2])))
            commands.emplace_back(line.substr(2, line.find(' ', 2) - 2), "");
        else if (!commands.empty() && line.compare(0, 8, "        ") == 0)
            commands.back().second = line.substr(8);
    }
    ASSERT_GE(commands.size(), 10u) << out;
    EXPECT_EQ(commands.size(), order.size()) << man;
    const std::regex longOpt("(^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*[a-z0-9])");
    const std::regex shortOpt("(^|[ \\[(|])(-[a-z])(?=[\\] )|]|$)");
    for (const auto &c : commands) {
        std::string help;
        ASSERT_EQ(0, Run({c.first, "--help"}, &help)) << c.first;
        // The usage (a line or more), then an empty line, then the text.
        const std::string usage = help.substr(0, help.find("\n\n") + 1);
        ASSERT_EQ(0u, usage.find("usage: vornrecycle " + c.first + " ")) << usage;
        std::string head;
        for (const std::string &w : std::vector<std::string>{std::istream_iterator<std::string>(
                 *std::make_unique<std::istringstream>(usage.substr(strlen("usage: vornrecycle ")))),
                 std::istream_iterator<std::string>()})
            head += (head.empty() ? "" : " ") + w;
        ASSERT_TRUE(sections.count(head)) << "no section \"" << head << "\" in the manual page";
        EXPECT_EQ(c.second + ".\n\n" + help.substr(usage.size() + 1), sections[head]) << c.first;

        std::set<std::string> want = {"--help"};
        for (std::sregex_iterator it(help.begin(), help.end(), longOpt), end; it != end; ++it)
            want.insert((*it)[2]);
        for (std::sregex_iterator it(usage.begin(), usage.end(), shortOpt), end; it != end; ++it)
            want.insert((*it)[2]);
        const std::string key = "        " + c.first + ") opts=\"";
        const std::string::size_type at = completion.find(key);
        ASSERT_NE(std::string::npos, at) << c.first;
        const std::string::size_type from = at + key.size();
        EXPECT_EQ(want, Words(completion.substr(from, completion.find('"', from) - from))) << c.first;
    }

    // Completion through bash, with the shares of this sandbox.
    sb.AddShare("work", "volume1/work");
    sb.AddShare("photos", "volume1/photos");
    struct Case {
        std::string words;  // the words before the one completed
        std::string cur;
        std::string want;  // COMPREPLY, sorted, one per line
    };
    const Case cases[] = {
        {"", "res", "restore"},
        {"-q", "li", "list"},
        {"list", "", "home photos work"},
        {"empty-status", "", "photos work"},
        {"restore work", "--p", "--path"},
        {"restore", "-", "--help --path --to -i"},
        {"settings", "", "get set"},
        {"settings get", "w", "work"},
    };
    for (const Case &c : cases) {
        const std::string script = "source \"$1\"; COMP_WORDS=(vornrecycle $2 \"$3\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                                   " _vornrecycle; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
        ASSERT_EQ(0, RunCapture({"/bin/bash", "--norc", "-c", script, "bash", VORN_COMPLETION_PATH, c.words, c.cur},
                                &out, {"VORN_SYSROOT=" + sb.Root(), "LC_ALL=C"}))
            << out;
        EXPECT_EQ(c.want + " ", out) << c.words << " | " << c.cur;
    }
}
