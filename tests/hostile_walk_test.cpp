// Every user of the walker against the same hostile trees: a table of users
// (where its tree goes, how it runs as root, what it should have done) by a
// table of trees a user of the share can make (bind mounts of the same file
// system, links out and in, FIFOs, sockets and devices as entries and as
// stamps, a directory exchanged for another user's while it is removed, a
// chain deeper than the descriptor limit). Each case runs in a child of its
// own (a private mount namespace where it mounts, an alarm so that a call
// that blocks fails instead of hanging) and is judged afterwards from the
// outside: the directories the tree leads to are exactly as they were, and
// the user did its own work on the rest.
//
// The counts every command gives for the same bin are
// ToolWalkTest.EveryCommandCountsTheSameFiles; the 25,000-level chain and the
// 100,000 names are JobWorkTest.AChainDeeperThanTheDescriptorLimitIsEmptied,
// PolicyTest.DeepChainDoesNotStopTheClean, Chains/ToolDeepTest and
// ToolWalkTest.HundredThousandNamesInOneDirectory.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/policy_clean.h"
#include "internal/recycle_clean.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

constexpr long kDay = 86400;

// What a user does to the links and special files a hostile tree plants.
enum class Effect {
    kRemoves,  // they are gone
    kMoves,    // they are at the user's destination, each of the same type (a link as a link)
    kKeeps,    // they stay where they are, as they are (the policy's rows are regular files only)
    kReads,    // nothing below its place changes
};

// How a case ran: the exit status (-1: killed, the alarm when it blocked),
// standard output and error.
struct Ran {
    int status = -1;
    int signal = 0;
    std::string out;
};

class HostileWalkTest;

enum class TreeKind { kBindMount, kLinks, kSpecial, kExchangeDir, kExchangeEmptyDir, kExchangeLink, kChain };

struct User {
    const char *name;
    // Where the hostile tree is planted, and where a mover takes it.
    std::function<std::string(const HostileWalkTest &)> place, dest;
    Effect onLinks, onNodes;  // links; FIFOs, sockets and devices
    bool removes;      // one of the removers the exchange is tried on
    bool lacksChain;   // no deep-chain test of its own elsewhere
    bool namesShown;   // a listing: every entry it met is named in its output
    // Runs as root, in the child: the call's result, or execs the tool.
    std::function<int(const HostileWalkTest &)> run;
    // What it should have done with "plain.txt" (5 bytes, stamped 90 days
    // ago) and "hollow/" (an empty directory) of its place, with the tree
    // the case planted: "" or what is wrong.
    std::function<std::string(const HostileWalkTest &, const Ran &, TreeKind)> done;
};

struct Tree {
    const char *name;
    TreeKind kind;
};

// "type ino size content" of every entry below dir, by relative path; links
// and special files are never opened.
using Snapshot = std::map<std::string, std::string>;

void SnapAt(int dirFd, const std::string &rel, Snapshot *pOut) {
    vr::UniqueFd d(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string &name : vorntest::Entries("/proc/self/fd/" + std::to_string(d.get()))) {
        struct stat st;
        if (fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string path = rel + name;
        std::string what = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_ino) + " " +
                           std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlinkat(d.get(), name.c_str(), target, sizeof(target));
            what += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            vr::UniqueFd f(openat(d.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            char buf[256];
            const ssize_t n = f.valid() ? read(f.get(), buf, sizeof(buf)) : -1;
            what += " " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        (*pOut)[path] = what;
        if (S_ISDIR(st.st_mode)) {
            vr::UniqueFd sub(openat(d.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid())
                SnapAt(sub.get(), path + "/", pOut);
        }
    }
}

Snapshot Snap(const std::string &dir) {
    Snapshot s;
    vr::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid())
        SnapAt(fd.get(), "", &s);
    return s;
}

std::string Diff(const Snapshot &before, const Snapshot &after) {
    std::string d;
    for (const auto &b : before) {
        auto a = after.find(b.first);
        if (a == after.end())
            d += "  gone: " + b.first + "\n";
        else if (a->second != b.second)
            d += "  changed: " + b.first + " (" + b.second + " -> " + a->second + ")\n";
    }
    for (const auto &a : after)
        if (!before.count(a.first))
            d += "  new: " + a.first + "\n";
    return d;
}

bool Exists(const std::string &path) {
    return Sandbox::Exists(path);
}

class HostileWalkTest : public vorntest::SandboxTest,
                        public ::testing::WithParamInterface<std::pair<User, Tree>> {
public:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root (other users, mounts, device nodes)";
        std::unique_ptr<char, decltype(&free)> real(realpath(sb.Root().c_str(), nullptr), &free);
        const std::string root = real.get();
        share = sb.AddShare("work", "volume1/work");
        homes = sb.AddShare("homes", "volume1/homes");
        sb.AddUser("alice", 1001, 100);
        share = root + "/volume1/work";
        homes = root + "/volume1/homes";
        bin = share + "/#recycle";
        homeBin = homes + "/alice/#recycle";
        outside = root + "/volume1/private";
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");  // the mover's volume
        Sandbox::WriteFile(bin + "/desktop.ini", "[.ShellClassInfo]\n");
        Sandbox::WriteFile(homeBin + "/desktop.ini", "[.ShellClassInfo]\n");
        for (const std::string &b : {bin, homeBin})
            ASSERT_EQ(0, VORNRecycleACLChmodBin(b.c_str(), 0)) << b;  // the rights of a bin
    }

    // A directory the tree must never change: a file stamped old enough for
    // any clean, a deeper one, an empty directory for the sweep.
    static void Guard(const std::string &dir) {
        Sandbox::WriteFile(dir + "/guard.txt", "guard");
        ASSERT_EQ(0, VORNShareRecycleDtimeSet((dir + "/guard.txt").c_str(), time(nullptr) - 90 * kDay));
        Sandbox::WriteFile(dir + "/gsub/guard-deep.txt", "deep");
        Sandbox::MakeDirs(dir + "/gempty");
    }

    // The share and the bin the user's place is in.
    std::string ShareOf(const std::string &place) const {
        return place.compare(0, homes.size(), homes) == 0 ? homes : share;
    }
    // A directory inside that a link of the tree leads to: in the bin where
    // the place is below it or beside it, else in the share.
    std::string InsideOf(const std::string &place) const {
        if (place == bin || place == homeBin)
            return ShareOf(place) + "/keep";
        return bin + "/keep";
    }

    std::string share, homes, bin, homeBin, outside;
};

// ---------------------------------------------------------------- users --

int Tool(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_TOOL_PATH);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 127;
}

RecyclePolicy Policy(uint32_t mode) {
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = mode;
    p.days = 30;
    p.limit = 0;
    p.order = 1;
    return p;
}

std::string Want(bool ok, const std::string &what) {
    return ok ? "" : what + "\n";
}

const std::vector<User> &Users() {
    using T = HostileWalkTest;
    auto bin = [](const T &t) { return t.bin; };
    auto binT = [](const T &t) { return t.bin + "/t"; };
    auto shareT = [](const T &t) { return t.share + "/t"; };
    auto binTDest = [](const T &t) { return t.bin + "/t"; };
    auto none = [](const T &) { return std::string(); };
    auto removed = [](const std::string T::*where, const char *sub) {
        return [where, sub](const T &t, const Ran &, TreeKind) {
            const std::string p = t.*where + sub;
            return Want(!Exists(p + "/plain.txt") && !Exists(p + "/hollow"), "plain.txt or hollow/ stayed in " + p);
        };
    };
    static const std::vector<User> users = {
        // Links are removed, not moved; FIFOs, sockets and devices stay in
        // the share; directories are not made again in the bin.
        {"TreeMove", shareT, binTDest, Effect::kRemoves, Effect::kKeeps, false, true, false,
         [](const T &t) { return VORNRecycleRmDirWithSharePath(t.share.c_str(), "t", 0, 0); },
         [](const T &t, const Ran &r, TreeKind tree) {
             // A stamp that is no regular file is refused, and the move says so.
             if (tree == TreeKind::kSpecial && (r.status == 0 || r.out.find("set dtime failed") == std::string::npos))
                 return std::string("the stamps written into a FIFO, socket or device were not reported\n");
             return Want(Exists(t.bin + "/t/plain.txt") && !Exists(t.share + "/t/plain.txt") &&
                             !Exists(t.share + "/t/hollow"),
                         "plain.txt not moved into the bin, or hollow/ left in the share");
         }},
        {"DeletingForGood", binT, none, Effect::kRemoves, Effect::kRemoves, true, true, false,
         [](const T &t) { return VORNRecycleUnlinkDirectly((t.bin + "/t").c_str(), 0); },
         removed(&T::bin, "/t")},
        {"EmptyingJob", bin, none, Effect::kRemoves, Effect::kRemoves, true, false, false,
         [](const T &) {
             vr::UniqueSzList list(VLIBCSzListAlloc(4));
             VLIBCSzListPush(vr::Out(list), "work");
             vr::CleanJobWork(list.get(), 1);
             return 0;
         },
         [](const T &t, const Ran &, TreeKind) {
             return Want(Exists(t.bin + "/desktop.ini"), "the bin's desktop.ini went") +
                    Want(!Exists(t.bin + "/plain.txt") && !Exists(t.bin + "/hollow"), "plain.txt or hollow/ stayed");
         }},
        {"HomeEmptying", [](const T &t) { return t.homeBin; }, none, Effect::kRemoves, Effect::kRemoves, true, false, false,
         [](const T &t) { return VORNShareRecycleUserHomeClean(t.homes.c_str()); }, removed(&T::homeBin, "")},
        {"PolicyAge", bin, none, Effect::kKeeps, Effect::kKeeps, false, false, false,
         [](const T &) {
             const RecyclePolicy p = Policy(RECYCLE_POLICY_AGE);
             return VORNShareRecycleCleanByPolicy("work", &p);
         },
         removed(&T::bin, "")},
        // Links in a bin are rows like files: a budget of nothing removes
        // them (never what they lead to); the age keeps them (they came now).
        {"PolicyBudget", bin, none, Effect::kRemoves, Effect::kKeeps, false, false, false,
         [](const T &) {
             const RecyclePolicy p = Policy(RECYCLE_POLICY_BUDGET_A);
             return VORNShareRecycleCleanByPolicy("work", &p);
         },
         removed(&T::bin, "")},
        {"Sweep", bin, none, Effect::kKeeps, Effect::kKeeps, true, false, false,
         [](const T &t) { return vr::EmptyDirClean(t.bin.c_str()); },
         [](const T &t, const Ran &, TreeKind) {
             return Want(Exists(t.bin + "/plain.txt") && !Exists(t.bin + "/hollow"),
                         "the sweep removed plain.txt or kept the empty hollow/");
         }},
        {"List", bin, none, Effect::kReads, Effect::kReads, false, false, true, [](const T &) { return Tool({"list", "work"}); },
         [](const T &, const Ran &r, TreeKind) { return Want(r.out.find("plain.txt") != std::string::npos, "plain.txt not listed"); }},
        {"EmptyDryRun", bin, none, Effect::kReads, Effect::kReads, false, false, true,
         [](const T &) { return Tool({"empty", "work", "--dry-run"}); },
         [](const T &, const Ran &r, TreeKind) {
             return Want(r.out.find("would remove plain.txt") != std::string::npos, "plain.txt not in the dry run");
         }},
        {"CleanDryRun", bin, none, Effect::kReads, Effect::kReads, false, false, false,
         [](const T &) { return Tool({"clean", "work", "--days", "30", "--dry-run"}); },
         [](const T &, const Ran &r, TreeKind) {
             return Want(r.out.find("would delete 1 files (5 bytes)") != std::string::npos,
                         "the dry run does not select plain.txt alone");
         }},
        {"Restore", binT, shareT, Effect::kMoves, Effect::kMoves, false, false, false,
         [](const T &) { return Tool({"restore", "work", "t"}); },
         [](const T &t, const Ran &, TreeKind) {
             time_t when = 0;
             return Want(Exists(t.share + "/t/plain.txt") && Exists(t.share + "/t/hollow"), "not restored") +
                    Want(VORNShareRecycleDtimeGet((t.share + "/t/plain.txt").c_str(), &when) != 0,
                         "the restored file kept its deletion stamp");
         }},
        {"DeletePermanent", binT, none, Effect::kRemoves, Effect::kRemoves, true, false, false,
         [](const T &) { return Tool({"delete", "work", "#recycle/t", "--permanent"}); }, removed(&T::bin, "/t")},
    };
    return users;
}

const Tree kTrees[] = {
    {"BindMount", TreeKind::kBindMount},
    {"Links", TreeKind::kLinks},
    {"SpecialFiles", TreeKind::kSpecial},
    {"ExchangedWithAnotherUsersDir", TreeKind::kExchangeDir},            // one with a file and its stamp
    {"ExchangedWithAnotherUsersEmptyDir", TreeKind::kExchangeEmptyDir},  // one a removal by name alone takes
    {"ExchangedWithALink", TreeKind::kExchangeLink},
    {"Chain1500Fds64", TreeKind::kChain},
};

std::vector<std::pair<User, Tree>> Cases() {
    std::vector<std::pair<User, Tree>> cases;
    for (const User &u : Users()) {
        for (const Tree &t : kTrees) {
            const bool exchange = t.kind == TreeKind::kExchangeDir || t.kind == TreeKind::kExchangeEmptyDir ||
                                  t.kind == TreeKind::kExchangeLink;
            if ((exchange && !u.removes) || (t.kind == TreeKind::kChain && !u.lacksChain))
                continue;
            cases.emplace_back(u, t);
        }
    }
    return cases;
}

constexpr int kChainDepth = 1500;  // deeper than the limit below, shorter than a path
constexpr rlim_t kChainFds = 64;
constexpr int kExchangeEntries = 2000;  // stamp directories in the exchanged directory: time to stop the remover

// ------------------------------------------------------------- runner --

TEST_P(HostileWalkTest, UserLeavesWhatTheTreeLeadsToAlone) {
    const User &user = GetParam().first;
    const Tree &tree = GetParam().second;
    SCOPED_TRACE(std::string(user.name) + " x " + tree.name);
    const std::string place = user.place(*this), dest = user.dest(*this);
    const std::string inside = InsideOf(place), pub = ShareOf(place) + "/pub";

    // The plain part every user has its own work with.
    Sandbox::WriteFile(place + "/plain.txt", "plain");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((place + "/plain.txt").c_str(), time(nullptr) - 90 * kDay));
    Sandbox::MakeDirs(place + "/hollow");

    // The hostile part: the entries a user handles as what they are (never
    // their targets), the directories they lead to, and what may stay.
    std::vector<std::string> entries, guarded = {outside, inside};
    Effect effect = Effect::kReads;  // on the entries
    std::vector<std::string> mounts;
    std::string aDir, swapWith, bobDir;
    Guard(outside);
    Guard(inside);
    switch (tree.kind) {
    case TreeKind::kBindMount:
        mounts = {place + "/mnt", place + "/dir/mnt"};
        for (const std::string &m : mounts)
            Sandbox::MakeDirs(m);
        break;
    case TreeKind::kLinks:
        Sandbox::MakeDirs(place + "/dir");
        ASSERT_EQ(0, symlink(outside.c_str(), (place + "/link-out").c_str()));
        ASSERT_EQ(0, symlink(inside.c_str(), (place + "/link-in").c_str()));
        ASSERT_EQ(0, symlink(outside.c_str(), (place + "/dir/link-out2").c_str()));
        ASSERT_EQ(0, symlink((outside + "/guard.txt").c_str(), (place + "/dir/link-file").c_str()));
        entries = {"link-out", "link-in", "dir/link-out2", "dir/link-file"};
        effect = user.onLinks;
        break;
    case TreeKind::kSpecial: {
        ASSERT_EQ(0, mkfifo((place + "/node-fifo").c_str(), 0644));
        ASSERT_EQ(0, mknod((place + "/node-sock").c_str(), S_IFSOCK | 0644, 0));
        ASSERT_EQ(0, mknod((place + "/node-zero").c_str(), S_IFCHR | 0644, makedev(1, 5)));  // reads never end
        entries = {"node-fifo", "node-sock", "node-zero"};
        effect = user.onNodes;
        // Stamps a user planted for her files, carried along by a delete:
        // reading or writing one must not block or read for ever.
        const std::pair<const char *, mode_t> stamps[] = {{"fifo-stamped.txt", S_IFIFO},
                                                          {"sock-stamped.txt", S_IFSOCK},
                                                          {"zero-stamped.txt", S_IFCHR}};
        for (const auto &s : stamps) {
            Sandbox::WriteFile(place + "/" + s.first, "s");
            Sandbox::MakeDirs(place + "/@eaDir/" + s.first);
            ASSERT_EQ(0, mknod((place + "/@eaDir/" + s.first + "/VORN_DTIME").c_str(), s.second | 0644,
                               s.second == S_IFCHR ? makedev(1, 5) : 0));
        }
        break;
    }
    case TreeKind::kExchangeDir:
    case TreeKind::kExchangeEmptyDir:
    case TreeKind::kExchangeLink: {
        // Alice's directory "a" holds only the stamps of files gone (so the
        // sweep takes it too); bob's directory, with a file and its stamp, is
        // exchanged in under its name once the first of them is removed.
        aDir = place + "/a";
        Sandbox::MakeDirs(aDir + "/@eaDir");
        vr::UniqueFd ea(open((aDir + "/@eaDir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kExchangeEntries; ++i) {
            const std::string g = "g" + std::to_string(i);
            ASSERT_EQ(0, mkdirat(ea.get(), g.c_str(), 0755));
            vr::UniqueFd gd(openat(ea.get(), g.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            vr::UniqueFd f(openat(gd.get(), "VORN_DTIME", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(f.valid());
        }
        ASSERT_EQ(0, lchown(aDir.c_str(), 1001, 100));
        bobDir = pub + "/bobdir";
        Sandbox::MakeDirs(bobDir);
        if (tree.kind != TreeKind::kExchangeEmptyDir) {
            Sandbox::WriteFile(bobDir + "/bob.txt", "bob's");
            ASSERT_EQ(0, VORNShareRecycleDtimeSet((bobDir + "/bob.txt").c_str(), time(nullptr) - kDay));
        }
        ASSERT_EQ(0, lchown(bobDir.c_str(), 1002, 100));
        swapWith = bobDir;
        if (tree.kind == TreeKind::kExchangeLink) {
            swapWith = pub + "/lnk";
            ASSERT_EQ(0, symlink(bobDir.c_str(), swapWith.c_str()));
        }
        break;
    }
    case TreeKind::kChain: {
        vr::UniqueFd fd(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(vorntest::MakeChainAt(fd.get(), kChainDepth));
        break;
    }
    }
    std::vector<Snapshot> before;
    for (const std::string &g : guarded)
        before.push_back(Snap(g));
    struct stat bobSt = {};
    Snapshot bobBefore;
    if (!bobDir.empty()) {
        ASSERT_EQ(0, lstat(bobDir.c_str(), &bobSt));
        bobBefore = Snap(bobDir);
    }
    std::map<std::string, std::string> entryWas;
    for (const std::string &e : entries) {
        struct stat st;
        ASSERT_EQ(0, lstat((place + "/" + e).c_str(), &st));
        char target[4096] = {0};
        (void)readlink((place + "/" + e).c_str(), target, sizeof(target) - 1);
        entryWas[e] = std::to_string(st.st_mode & S_IFMT) + " " + target;
    }
    const Snapshot placeBefore = user.onLinks == Effect::kReads ? Snap(place) : Snapshot();  // (a reader's; no chain)

    // The exchange: the first removal in alice's directory stops the user;
    // the directory is exchanged as alice could (she may write both places),
    // and the user goes on.
    vr::UniqueFd watch;
    if (!aDir.empty()) {
        watch.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(watch.valid());
        ASSERT_GE(inotify_add_watch(watch.get(), (aDir + "/@eaDir").c_str(), IN_DELETE), 0);
    }

    const std::string outPath = sb.Path("case.out");
    const int outFd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(outFd, 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0)
            _exit(120);
        if (!mounts.empty()) {
            if (!vorntest::EnterPrivateMountNamespace())
                _exit(99);
            for (const std::string &m : mounts)
                if (mount(outside.c_str(), m.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    _exit(99);
        }
        if (tree.kind == TreeKind::kChain) {
            const struct rlimit lim = {kChainFds, kChainFds};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
                _exit(121);
        }
        closelog();
        openlog("hostile", LOG_PERROR, LOG_USER);  // the library's log lines with the rest
        alarm(30);  // kept across the tool's exec: a call that blocks is killed
        const int rc = user.run(*this);
        if (rc < 0)
            printf("result %d, vornerr=0x%04X\n", rc, static_cast<unsigned>(VLIBCErrGet()));
        fflush(stdout);
        _exit(rc & 0xff);
    }
    close(outFd);
    int exchangeErr = -1;  // -1: not tried
    int status = 0;
    bool reaped = false;
    if (watch.valid()) {
        struct pollfd p = {watch.get(), POLLIN, 0};
        for (int waited = 0; waited < 60000 && exchangeErr == -1 && !reaped; waited += 10) {
            if (poll(&p, 1, 10) != 1) {
                reaped = waitpid(pid, &status, WNOHANG) == pid;  // it ended without removing there
                continue;
            }
            kill(pid, SIGSTOP);
            int st = 0;
            if (waitpid(pid, &st, WUNTRACED) == pid && !WIFSTOPPED(st)) {
                status = st;  // it had ended already
                reaped = true;
                exchangeErr = ECHILD;
                break;
            }
            exchangeErr = renameat2(AT_FDCWD, aDir.c_str(), AT_FDCWD, swapWith.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                                              : errno;
            kill(pid, SIGCONT);
        }
    }
    while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ran.out = Sandbox::ReadFile(outPath);
    if (ran.status == 99)
        GTEST_SKIP() << "mounting not allowed here";
    std::string said = "\n--- what it said (exit " + std::to_string(ran.status) + ") ---\n" +
                       (ran.out.size() > 3000 ? ran.out.substr(ran.out.size() - 3000) : ran.out);
    for (const std::string &dir : {place, dest}) {
        if (dir.empty() || tree.kind == TreeKind::kChain)
            continue;
        said += "--- left in " + dir + " ---\n";
        for (const auto &e : Snap(dir))
            said += "  " + e.first + "\n";
    }
    ASSERT_NE(SIGALRM, ran.signal) << "it blocked" << said;
    ASSERT_EQ(0, ran.signal) << "killed by signal " << ran.signal << said;

    // What the tree leads to is as it was.
    for (size_t i = 0; i < guarded.size(); ++i)
        EXPECT_EQ("", Diff(before[i], Snap(guarded[i]))) << "changed below " << guarded[i] << said;
    EXPECT_EQ(std::string::npos, ran.out.find("guard-deep.txt")) << "it reported what the tree leads to" << said;
    if (!bobDir.empty()) {
        if (user.place(*this) == homeBin) {
            // The home bins are staged where no user reaches before removal.
            EXPECT_EQ(ENOENT, exchangeErr) << "alice still reached her directory while it was removed" << said;
        } else {
            ASSERT_EQ(0, exchangeErr) << "the exchange did not happen while the user removed: " << strerror(exchangeErr)
                                      << said;
            struct stat now;
            const std::string bobNow = tree.kind == TreeKind::kExchangeLink ? bobDir : aDir;
            ASSERT_EQ(0, lstat(bobNow.c_str(), &now)) << "bob's directory was removed" << said;
            EXPECT_EQ(bobSt.st_ino, now.st_ino) << said;
            EXPECT_EQ("", Diff(bobBefore, Snap(bobNow))) << "bob's directory changed" << said;
        }
    }

    // The entries themselves, as what they are.
    for (const std::string &e : entries) {
        const std::string here = place + "/" + e;
        switch (effect) {
        case Effect::kRemoves:
            EXPECT_FALSE(Exists(here)) << e << " stayed" << said;
            break;
        case Effect::kMoves: {
            const std::string to = dest + "/" + e;
            struct stat st;
            ASSERT_EQ(0, lstat(to.c_str(), &st)) << e << " not moved to " << to << said;
            char target[4096] = {0};
            (void)readlink(to.c_str(), target, sizeof(target) - 1);
            EXPECT_EQ(entryWas[e], std::to_string(st.st_mode & S_IFMT) + " " + target) << e << said;
            break;
        }
        case Effect::kKeeps: {
            struct stat st;
            ASSERT_EQ(0, lstat(here.c_str(), &st)) << e << " went" << said;
            EXPECT_EQ(entryWas[e].substr(0, entryWas[e].find(' ')), std::to_string(st.st_mode & S_IFMT)) << e;
            break;
        }
        case Effect::kReads:
            break;
        }
        if (user.namesShown) {
            const std::string base = e.substr(e.rfind('/') + 1);
            EXPECT_NE(std::string::npos, ran.out.find(base)) << e << " not reported" << said;
        }
    }
    if (user.onLinks == Effect::kReads) {
        EXPECT_EQ("", Diff(placeBefore, Snap(place))) << "a reader changed its bin" << said;
    }

    // Its own work on the rest.
    if (bobDir.empty()) {
        EXPECT_EQ("", user.done(*this, ran, tree.kind)) << said;
    }
    if (tree.kind == TreeKind::kChain) {
        const bool moves = !dest.empty();
        const std::string top = moves ? dest : place;
        vr::UniqueFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!moves) {
            EXPECT_FALSE(Exists(place)) << said;
        } else {
            ASSERT_TRUE(fd.valid()) << said;
            int cur = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3), depth = 0;
            for (int next; (next = openat(cur, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
                close(cur);
                cur = next;
            }
            struct stat st;
            EXPECT_EQ(kChainDepth, depth) << said;
            EXPECT_EQ(0, fstatat(cur, "f", &st, AT_SYMLINK_NOFOLLOW)) << "the chain's file did not arrive" << said;
            close(cur);
            vorntest::RemoveChainAt(fd.get());
        }
        vr::UniqueFd src(open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (src.valid())
            vorntest::RemoveChainAt(src.get());  // what a failed run left
    }
}

void PrintTo(const std::pair<User, Tree> &c, std::ostream *os) {
    *os << c.first.name << " x " << c.second.name;
}

std::string CaseName(const ::testing::TestParamInfo<std::pair<User, Tree>> &info) {
    return std::string(info.param.first.name) + "_" + info.param.second.name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileWalkTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
