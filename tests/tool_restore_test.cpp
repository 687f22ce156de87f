// restore (and deleting for good inside the bin) as root acting for a file's
// owner, and restore after it was killed part way.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::RunCapture;
using vorntest::Sandbox;

namespace {

bool Has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }

void Own(const std::string &path, uid_t uid, mode_t mode) {
    ASSERT_EQ(0, lchown(path.c_str(), uid, 100)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

bool Stamped(const std::string &path) {
    time_t t = 0;
    return VORNShareRecycleDtimeGet(path.c_str(), &t) == 0 && t != 0;
}

class ToolRestoreTest : public vorntest::SandboxTest {
protected:
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"});
    }
};

// Root restores for the file's owner: a bin directory of another user on the
// way (one that could have been handed the file, or planted where a
// neighbour's directory was) refuses it, and so does a target directory the
// owner may not write; deleting for good inside the bin checks the bin
// directories alike.
TEST_F(ToolRestoreTest, RootRestoresOnlyWhereTheOwnerCould) {
    VORN_SKIP_UNLESS_ROOT();  // owners of other users
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    Sandbox::MakeDirs(bin);
    Own(bin, 0, 01777);
    struct Case {
        const char *name;
        uid_t binDirOwner;  // of #recycle/<name>
        uid_t targetOwner;  // of <share>/<name>; (uid_t)-1: missing
        mode_t targetMode;
        const char *refusal;  // "" when restored
    };
    const Case cases[] = {
        {"planted", 1002, (uid_t)-1, 0, "the bin directory #recycle/planted belongs to uid 1002, neither to root nor "
                                        "to the owner (uid 1001)"},
        {"private", 0, 1002, 0700, "its owner (uid 1001) may not write the directory private"},
        {"readonly", 1001, 1002, 0755, "its owner (uid 1001) may not write the directory readonly"},
        {"own", 1001, 1001, 0755, ""},
        {"rootmade", 0, (uid_t)-1, 0, ""},  // made anew below the share's top (0777)
        {"open", 0, 1002, 01777, ""},
    };
    for (const Case &c : cases) {
        const std::string dir = bin + "/" + c.name;
        Sandbox::WriteFile(dir + "/f.txt", c.name);
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((dir + "/f.txt").c_str(), 1769860800));
        Own(dir + "/f.txt", 1001, 0644);
        Own(dir, c.binDirOwner, 0755);
        if (c.targetOwner != (uid_t)-1) {
            Sandbox::MakeDirs(share + "/" + c.name);
            Own(share + "/" + c.name, c.targetOwner, c.targetMode);
        }
        std::string out;
        const std::string rel = std::string(c.name) + "/f.txt";
        const int rc = Run({"restore", "work", rel}, &out);
        if (*c.refusal) {
            EXPECT_EQ(1, rc) << c.name << "\n" << out;
            EXPECT_TRUE(Has(out, "vornrecycle: not restoring #recycle/" + rel + " of share work: " + c.refusal + "\n"))
                << c.name << "\n" << out;
            EXPECT_TRUE(Has(out, "ERR_PERMISSION_DENIED")) << out;
            EXPECT_TRUE(Sandbox::Exists(dir + "/f.txt")) << c.name;
            EXPECT_FALSE(Sandbox::Exists(share + "/" + rel)) << c.name;
        } else {
            EXPECT_EQ(0, rc) << c.name << "\n" << out;
            EXPECT_EQ(c.name, Sandbox::ReadFile(share + "/" + rel));
        }
    }
    // The share's top the owner may not write.
    ASSERT_EQ(0, chmod(share.c_str(), 0755));
    Sandbox::WriteFile(bin + "/top.txt", "t");
    Own(bin + "/top.txt", 1001, 0644);
    std::string out;
    EXPECT_EQ(1, Run({"restore", "work", "top.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "its owner (uid 1001) may not write the directory at the top of the share")) << out;

    // Deleting for good inside the bin: the planted directory refuses, a
    // directory of root's does not.
    EXPECT_EQ(1, Run({"delete", "work", "#recycle/planted/f.txt", "--permanent"}, &out)) << out;
    EXPECT_TRUE(Has(out, "vornrecycle: not deleting #recycle/planted/f.txt of share work for good: the bin "
                         "directory #recycle/planted belongs to uid 1002"))
        << out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/planted/f.txt"));
    EXPECT_EQ(0, Run({"delete", "work", "#recycle/private/f.txt", "--permanent"}, &out)) << out;
    EXPECT_FALSE(Sandbox::Exists(bin + "/private/f.txt"));
}

// A tree partly restored (a restore that was stopped): the rest is restored
// into the directories already there, nothing is replaced, and what is in
// the way stays in the bin with its stamp, reported.
TEST_F(ToolRestoreTest, RerunFinishesAPartlyRestoredTree) {
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    Sandbox::WriteFile(share + "/site/index.html", "restored before");
    Sandbox::MakeDirs(share + "/site/img");
    Sandbox::WriteFile(share + "/site/notes.txt", "newer notes");
    for (const char *rel : {"site/img/logo.svg", "site/css/a.css", "site/notes.txt"}) {
        Sandbox::WriteFile(bin + "/" + rel, rel);
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + rel).c_str(), 1769860800));
    }
    std::string out;
    EXPECT_EQ(1, Run({"restore", "work", "site"}, &out)) << out;
    EXPECT_TRUE(Has(out, "restored: #recycle/site -> site in share work (into the existing directory: 2 entries moved), "
                         "2 deletion stamps removed\n"))
        << out;
    EXPECT_TRUE(Has(out, "vornrecycle: not restored, in the way in site: notes.txt (nothing was replaced)\n")) << out;
    EXPECT_TRUE(Has(out, "vornrecycle: 1 entry of #recycle/site of share work stayed in the bin")) << out;
    EXPECT_EQ("site/img/logo.svg", Sandbox::ReadFile(share + "/site/img/logo.svg"));
    EXPECT_EQ("site/css/a.css", Sandbox::ReadFile(share + "/site/css/a.css"));
    EXPECT_EQ("restored before", Sandbox::ReadFile(share + "/site/index.html"));
    EXPECT_EQ("newer notes", Sandbox::ReadFile(share + "/site/notes.txt"));
    EXPECT_FALSE(Stamped(share + "/site/img/logo.svg"));
    EXPECT_FALSE(Stamped(share + "/site/css/a.css"));
    EXPECT_TRUE(Stamped(bin + "/site/notes.txt"));  // still deleted, still stamped
    EXPECT_FALSE(Sandbox::Exists(bin + "/site/img"));  // emptied bin directories go
    EXPECT_FALSE(Sandbox::Exists(bin + "/site/css"));

    // Once the one in the way is gone, a rerun takes it and the bin's tree goes.
    ASSERT_EQ(0, unlink((share + "/site/notes.txt").c_str()));
    EXPECT_EQ(0, Run({"restore", "work", "site"}, &out)) << out;
    EXPECT_EQ("site/notes.txt", Sandbox::ReadFile(share + "/site/notes.txt"));
    EXPECT_FALSE(Stamped(share + "/site/notes.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/site"));
}

// Whether nr is a call that changes the file system.
bool Mutating(long nr) {
    switch (nr) {
    case SYS_renameat2:
    case SYS_renameat:
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_linkat:
#ifdef SYS_rename
    case SYS_rename:
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_link:
#endif
        return true;
    default: return false;
    }
}

// Runs argv under ptrace and kills it with SIGKILL on entry to its n-th call
// that changes the file system (counted from 1). 1 when it was killed
// there, 0 when it ended before (having made fewer calls), -1 on a failure
// of the harness. env is set over this process's environment.
int RunKilledAt(const std::vector<std::string> &argv, const std::vector<std::string> &env, int n) {
    std::vector<char *> cArgv, cEnv;
    std::vector<std::string> a = argv, e = env;
    for (char **p = environ; *p; ++p) {  // the rest of this process's environment
        const std::string kv = *p;
        bool set = false;
        for (const std::string &x : env)
            set = set || kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!set)
            e.push_back(kv);
    }
    for (std::string &s : a)
        cArgv.push_back(&s[0]);
    cArgv.push_back(nullptr);
    for (std::string &s : e)
        cEnv.push_back(&s[0]);
    cEnv.push_back(nullptr);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        raise(SIGSTOP);
        execve(cArgv[0], cArgv.data(), cEnv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int seen = 0;
    int sig = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig))) != 0)
            return -1;
        sig = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return 0;
        if (!WIFSTOPPED(status))
            continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            if (WSTOPSIG(status) != SIGTRAP)
                sig = WSTOPSIG(status);  // pass the process's own signals on
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof(info)), &info) <= 0)
            return -1;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && Mutating(static_cast<long>(info.entry.nr)) && ++seen == n) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 1;
        }
    }
}

// A restore of a tree killed at each of its changes in turn: the rerun
// restores the rest, and no restored file keeps a deletion stamp whatever
// the point (a stamp left on a restored file would have the next clean by
// age delete it). Once with the target missing (the tree moves whole), once
// with part of it there already (the rest goes into it file by file).
class ToolRestoreKillTest : public ToolRestoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ToolRestoreKillTest, KilledAtEachStepTheRerunFinishesWithoutStamps) {
    const bool partly = GetParam();
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    const std::vector<std::string> files = {"tree/a.txt", "tree/sub/b.txt", "tree/sub/deep/c.txt"};
    const std::vector<std::string> env = {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"};
    int killedRuns = 0;
    for (int n = 1; n < 200; ++n) {
        if (partly)
            Sandbox::MakeDirs(share + "/tree/sub");
        for (const std::string &f : files) {
            Sandbox::WriteFile(bin + "/" + f, f);
            ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + f).c_str(), 1769860800));
        }
        const int killed = RunKilledAt({VORN_TOOL_PATH, "restore", "work", "tree"}, env, n);
        ASSERT_NE(-1, killed) << "the harness failed at call " << n;
        std::string out;
        if (killed) {
            ++killedRuns;
            const int rc = Run({"restore", "work", "tree"}, &out);
            const bool done = !Sandbox::Exists(bin + "/tree");
            EXPECT_TRUE(rc == 0 || (Has(out, "nothing in the bin") && done)) << "killed at call " << n << "\n" << out;
        }
        for (const std::string &f : files) {
            EXPECT_EQ(f, Sandbox::ReadFile(share + "/" + f)) << "killed at call " << n << "\n" << out;
            EXPECT_FALSE(Stamped(share + "/" + f)) << f << ", killed at call " << n << "\n" << out;
            EXPECT_FALSE(Sandbox::Exists(bin + "/" + f)) << f << ", killed at call " << n;
        }
        if (HasFailure())
            return;
        std::filesystem::remove_all(share + "/tree");
        std::filesystem::remove_all(bin);
        if (!killed)
            break;  // the restore ran to its end before the n-th change
    }
    RecordProperty("kill_points", killedRuns);
    EXPECT_GT(killedRuns, 3);
}

INSTANTIATE_TEST_SUITE_P(Targets, ToolRestoreKillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? std::string("PartlyThere") : std::string("Missing");
                         });

}  // namespace
