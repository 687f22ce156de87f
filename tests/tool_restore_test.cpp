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

// A file that leaves the bin between the list and the admin's choice is
// counted as gone; the others are restored.
TEST_F(ToolRestoreTest, InteractiveCountsAFileGoneMeanwhile) {
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    for (const char *f : {"a.txt", "b.txt", "c.txt"})
        Sandbox::WriteFile(bin + "/" + f, f);
    const std::string fifo = sb.Path("choice"), log = sb.Path("out");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The tool reads its choice from the FIFO; the list is printed, then
    // b.txt goes, then the choice is given.
    const std::string script =
        "\"$1\" restore work -i <\"$2\" >\"$3\" 2>&1 & pid=$!; exec 3>\"$2\"; "
        "until grep -q 'restore which' \"$3\"; do sleep 0.01; done; rm \"$4\"; echo all >&3; exec 3>&-; "
        "wait $pid";
    std::string out;
    EXPECT_EQ(1, RunCapture({"/bin/sh", "-c", script, "sh", VORN_TOOL_PATH, fifo, log, bin + "/b.txt"}, &out,
                            {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"}))
        << out;
    out = Sandbox::ReadFile(log);
    EXPECT_TRUE(Has(out, "vornrecycle: nothing in the bin of share work: #recycle/b.txt\n")) << out;
    EXPECT_TRUE(Has(out, "2 restored, 0 in the way, 1 gone (share work)\n")) << out;
    EXPECT_EQ("a.txt", Sandbox::ReadFile(share + "/a.txt"));
    EXPECT_EQ("c.txt", Sandbox::ReadFile(share + "/c.txt"));
}

// The bin of a user's home, named by the user or by the path list home
// shows: the same rights checks as a share's bin, the home opened below the
// homes share without following a link, nothing replaced.
TEST_F(ToolRestoreTest, HomeBinsRestoreByUserAndByListedPath) {
    VORN_SKIP_UNLESS_ROOT();  // files of other users
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    sb.AddUser("bob", 1002, 100);
    const std::string home = homes + "/alice", bin = home + "/#recycle";
    for (const char *rel : {"docs/a.txt", "b.txt", "c.txt", "planted/d.txt"}) {
        Sandbox::WriteFile(bin + "/" + rel, rel);
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + rel).c_str(), 1769860800));
        Own(bin + "/" + rel, 1001, 0644);
    }
    Own(home, 1001, 0755);
    Own(bin + "/docs", 1001, 0755);
    Own(bin + "/planted", 1002, 0755);
    Sandbox::WriteFile(home + "/c.txt", "newer");
    Sandbox::MakeDirs(homes + "/bob");
    ASSERT_EQ(0, symlink(home.c_str(), (homes + "/mallory").c_str()));

    std::string out;
    EXPECT_EQ(0, Run({"restore", "home", "alice", "docs/a.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "restored: #recycle/docs/a.txt -> docs/a.txt in home alice (made 1 directory), 1 deletion "
                         "stamp removed\n"))
        << out;
    EXPECT_EQ("docs/a.txt", Sandbox::ReadFile(home + "/docs/a.txt"));
    EXPECT_FALSE(Stamped(home + "/docs/a.txt"));

    // The path as list home shows it: its bin line, then the file's path.
    ASSERT_EQ(0, Run({"list", "home"}, &out)) << out;
    ASSERT_TRUE(Has(out, "bin " + bin + "\n")) << out;
    EXPECT_EQ(0, Run({"restore", "home", bin + "/b.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "restored: #recycle/b.txt -> b.txt in home alice, 1 deletion stamp removed\n")) << out;
    EXPECT_EQ("b.txt", Sandbox::ReadFile(home + "/b.txt"));

    struct Refusal {
        std::vector<std::string> args;
        int rc;
        std::string says;
    };
    const Refusal refusals[] = {
        {{"home", "alice", "c.txt"}, 1, "not restoring #recycle/c.txt of home alice: c.txt is in the way (a file of 5 B"},
        {{"home", "alice", "planted/d.txt"}, 1,
         "not restoring #recycle/planted/d.txt of home alice: the bin directory #recycle/planted belongs to uid 1002"},
        {{"home", "carol", "b.txt"}, 1, "vornrecycle: no home carol in the homes share (" + homes + ")"},
        {{"home", "mallory", "c.txt"}, 1, "vornrecycle: no home mallory in the homes share"},  // a link is no home
        {{"home", homes + "/mallory/#recycle/c.txt"}, 1, "lies in the bin of no home of the homes share"},
        {{"home", "/etc/passwd"}, 1, "vornrecycle: /etc/passwd lies in the bin of no home"},
        {{"home", "alice", "../bob/x"}, 2, "a path with \"..\" leaves the share"},
        {{"home", "alice"}, 2, "give home USER PATH"},
        {{"home", bin + "/c.txt", "--path", "*"}, 2, "give home USER PATH"},
    };
    for (const Refusal &r : refusals) {
        std::vector<std::string> args = r.args;
        args.insert(args.begin(), "restore");
        EXPECT_EQ(r.rc, Run(args, &out)) << args[2] << "\n" << out;
        EXPECT_TRUE(Has(out, r.says)) << args[2] << "\n" << out;
    }
    EXPECT_EQ("newer", Sandbox::ReadFile(home + "/c.txt"));
    EXPECT_TRUE(Stamped(bin + "/c.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/planted/d.txt"));
    EXPECT_FALSE(Sandbox::Exists(homes + "/bob/c.txt"));

    // By pattern in a home: the one in the way and the planted one stay.
    EXPECT_EQ(1, Run({"restore", "home", "alice", "--path", "*/*.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "0 restored, 0 in the way, 0 gone, 1 failed (home alice)\n")) << out;
    EXPECT_EQ(1, Run({"restore", "home", "alice", "--path", "*.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "0 restored, 1 in the way, 0 gone (home alice)\n")) << out;
}

// --path restores every file of the bin whose original path matches, "*"
// stopping at "/"; what is in the way stays in the bin, counted.
TEST_F(ToolRestoreTest, PatternRestoresEveryMatchWithASummary) {
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    for (const char *rel : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "docs/d.md", "e.txt"}) {
        Sandbox::WriteFile(bin + "/" + rel, rel);
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + rel).c_str(), 1769860800));
    }
    ASSERT_EQ(0, symlink("a.txt", (bin + "/docs/link.txt").c_str()));
    Sandbox::WriteFile(share + "/docs/b.txt", "newer");
    std::string out;
    EXPECT_EQ(1, Run({"restore", "work", "--path", "docs/*.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "restored: #recycle/docs/a.txt -> docs/a.txt in share work, 1 deletion stamp removed\n"))
        << out;
    EXPECT_TRUE(Has(out, "not restoring #recycle/docs/b.txt of share work: docs/b.txt is in the way")) << out;
    EXPECT_TRUE(Has(out, "1 restored, 1 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ("docs/a.txt", Sandbox::ReadFile(share + "/docs/a.txt"));
    EXPECT_FALSE(Stamped(share + "/docs/a.txt"));
    EXPECT_EQ("newer", Sandbox::ReadFile(share + "/docs/b.txt"));
    EXPECT_TRUE(Stamped(bin + "/docs/b.txt"));
    for (const char *stays : {"docs/sub/c.txt", "docs/d.md", "e.txt", "docs/link.txt"})
        EXPECT_TRUE(Sandbox::Exists(bin + "/" + stays)) << stays;
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/link.txt"));  // a link is not a file to restore

    EXPECT_EQ(0, Run({"restore", "work", "--path", "docs/**.md"}, &out)) << out;
    EXPECT_TRUE(Has(out, "1 restored, 0 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ(1, Run({"restore", "work", "--path", "nothing/*"}, &out)) << out;
    EXPECT_TRUE(Has(out, "vornrecycle: nothing in the bin of share work matching nothing/*\n")) << out;
    EXPECT_EQ(2, Run({"restore", "work", "--path", "*", "--to", "x"}, &out)) << out;
    EXPECT_TRUE(Has(out, "--to names one target: not with --path or -i")) << out;
    EXPECT_EQ(2, Run({"restore", "work", "e.txt", "--path", "*"}, &out)) << out;
}

// -i: a numbered list (of the matches, or of the whole bin) and the admin's
// choice from standard input; anything but numbers, ranges and "all" is
// refused and nothing is restored.
TEST_F(ToolRestoreTest, InteractiveRestoresWhatIsPicked) {
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    const std::vector<std::string> files = {"a.txt", "b/c.txt", "b/d.txt", "e.txt"};  // the list's order
    struct Case {
        std::vector<std::string> opts;
        const char *input;
        int rc;
        std::vector<bool> restored;  // of files
        const char *says;
    };
    const Case cases[] = {
        {{"-i"}, "1 3", 0, {true, false, true, false}, "2 restored, 0 in the way, 0 gone (share work)\n"},
        {{"-i"}, "2-3,4", 0, {false, true, true, true}, "3 restored, 0 in the way, 0 gone"},
        {{"-i"}, "all", 0, {true, true, true, true}, "4 restored, 0 in the way, 0 gone"},
        {{"-i", "--path", "b/*"}, "2", 0, {false, false, true, false}, "    2  2026-01-31 12:00:00        7 B  b/d.txt\n"},
        {{"-i"}, "", 0, {false, false, false, false}, "nothing chosen, nothing restored\n"},
        {{"-i"}, "1 x", 2, {false, false, false, false}, "vornrecycle restore: not a number, a range (3-7) or all: 'x'; "
                                                         "nothing was restored\n"},
        {{"-i"}, "0", 2, {false, false, false, false}, "'0' is not in the list (1-4)"},
        {{"-i"}, "3-5", 2, {false, false, false, false}, "'3-5' is not in the list (1-4)"},
        {{"-i"}, "1-", 2, {false, false, false, false}, "not a number, a range (3-7) or all: '1-'"},
    };
    for (const Case &c : cases) {
        for (const std::string &f : files) {
            (void)unlink((share + "/" + f).c_str());
            Sandbox::WriteFile(bin + "/" + f, f);
            ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + f).c_str(), 1769860800));
        }
        std::vector<std::string> args = {"/bin/sh", "-c", "input=$1; shift; printf '%s\\n' \"$input\" | \"$@\"",
                                         "sh", c.input, VORN_TOOL_PATH, "restore", "work"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        std::string out;
        EXPECT_EQ(c.rc, RunCapture(args, &out, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"})) << c.input << "\n" << out;
        EXPECT_TRUE(Has(out, c.says)) << c.input << "\n" << out;
        if (c.opts.size() == 1) {
            EXPECT_TRUE(Has(out, "    4  2026-01-31 12:00:00        5 B  e.txt\n")) << out;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(c.restored[i], Sandbox::Exists(share + "/" + files[i])) << c.input << " " << files[i];
            EXPECT_NE(c.restored[i], Sandbox::Exists(bin + "/" + files[i])) << c.input << " " << files[i];
        }
    }
}

}  // namespace
