// vornrecycle mount: whose rights each request runs with. Threads of this
// process switch their own credentials (the raw per-thread system calls) to
// alice (1001), bob (1002) and carol (1003, of group 5001) and work through
// the mount at once; processes of a user work directly on the share
// meanwhile (leases, swaps of names and links). Every request must run with
// its own caller's rights and nobody else's, cached entries must not open
// what the caller may not reach, and one user's blocked requests must not
// hold up another's.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount_fixture.h"
#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::MountTest;
using vorntest::MountTypeAt;
using vorntest::RealPath;
using vorntest::Sandbox;
using vorntest::Snapshot;
using vorntest::Tree;
using vorntest::WaitFor;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct User {
    const char *name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
const User kAliceU{"alice", 1001, 100, {100}};
const User kBobU{"bob", 1002, 5002, {5002}};
const User kCarolU{"carol", 1003, 100, {100, 5001}};
constexpr gid_t kTeam = 5001;

// The calling thread takes u's groups, gids and uids (real and effective;
// the saved ids stay root's so that the scope can give them back). The
// kernel applies these calls to the calling thread alone, and FUSE hands
// the server that thread's identity with each request.
class ThreadAs {
public:
    explicit ThreadAs(const User &u) {
        ok_ = syscall(SYS_setgroups, u.groups.size(), u.groups.data()) == 0 &&
              syscall(SYS_setresgid, u.gid, u.gid, 0) == 0 && syscall(SYS_setresuid, u.uid, u.uid, 0) == 0;
    }
    ~ThreadAs() {
        // A thread that cannot become root again would go on as the user.
        if (syscall(SYS_setresuid, 0, 0, 0) != 0 || syscall(SYS_setresgid, 0, 0, 0) != 0 ||
            syscall(SYS_setgroups, 0, nullptr) != 0)
            abort();
    }
    ThreadAs(const ThreadAs &) = delete;
    ThreadAs &operator=(const ThreadAs &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Runs fn on a thread of its own as u and waits for it.
void OnThreadAs(const User &u, const std::function<void()> &fn) {
    std::thread t([&] {
        ThreadAs as(u);
        EXPECT_TRUE(as.ok()) << "cannot become " << u.name << ": " << strerror(errno);
        if (as.ok())
            fn();
    });
    t.join();
}

// Unexpected results of many threads, kept for one report.
class Faults {
public:
    void Add(const std::string &s) {
        std::lock_guard<std::mutex> lock(m_);
        ++n_;
        if (list_.size() < 25)
            list_.push_back(s);
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_);
        return n_;
    }
    std::string Text() const {
        std::lock_guard<std::mutex> lock(m_);
        std::string t;
        for (const std::string &s : list_)
            t += s + "\n";
        return t + std::to_string(n_) + " in all";
    }

private:
    mutable std::mutex m_;
    size_t n_ = 0;
    std::vector<std::string> list_;
};

// Whether text names dir itself (not only a path below it).
bool NamesDirectory(const std::string &text, const std::string &dir) {
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 1))
        if (at + dir.size() == text.size() || text[at + dir.size()] != '/')
            return true;
    return false;
}

// Gives dir an access ACL that takes every right from uid, in the kernel's
// form of "system.posix_acl_access": user::rwx user:UID:--- group::r-x
// mask::r-x other::r-x (the mode stays 0755). False where the file system
// has no ACLs.
bool DenyByAcl(const std::string &dir, uid_t uid) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    constexpr uint32_t kNoId = 0xFFFFFFFF;
    const struct {
        uint32_t version;
        Entry entries[5];
    } acl = {2, {{0x01, 7, kNoId}, {0x02, 0, uid}, {0x04, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 5, kNoId}}};
    return setxattr(dir.c_str(), "system.posix_acl_access", &acl, sizeof(acl), 0) == 0;
}

// errno of a failed call (rc < 0), 0 for success.
int Err(long rc) { return rc < 0 ? errno : 0; }

std::string ErrName(int err) { return err ? std::string(strerrorname_np(err) ? strerrorname_np(err) : "?") : "success"; }

// Records a result that is not want (0: success, else the errno).
void Expect(Faults *pF, const User &u, const std::string &what, int got, int want) {
    if (got != want)
        pF->Add(std::string(u.name) + ": " + what + ": " + ErrName(got) + ", not " + ErrName(want));
}

int ListDir(const std::string &path, std::vector<std::string> *pNames = nullptr) {
    DIR *d = opendir(path.c_str());
    if (!d)
        return errno;
    errno = 0;
    while (struct dirent *e = readdir(d))
        if (pNames && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            pNames->push_back(e->d_name);
    const int err = errno;
    closedir(d);
    return err;
}

int CreateFile(const std::string &path, const std::string &content, int flags = O_EXCL) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return errno;
    const ssize_t n = write(fd, content.data(), content.size());
    const int err = n == static_cast<ssize_t>(content.size()) ? 0 : n < 0 ? errno : EIO;
    return close(fd) != 0 && !err ? errno : err;
}

int Stat(const std::string &path, struct stat *pSt = nullptr) {
    struct stat st;
    return Err(lstat(path.c_str(), pSt ? pSt : &st));
}

int Open(const std::string &path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

uid_t OwnerOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Every entry below dir (relative path -> its lstat), the bin left out at
// the top when skipBin.
void StatTree(const std::string &dir, const std::string &rel, bool skipBin, std::map<std::string, struct stat> *pOut) {
    std::vector<std::string> names;
    if (ListDir(dir, &names) != 0)
        return;
    for (const std::string &n : names) {
        if ((skipBin && rel.empty() && n == "#recycle") || n == "@eaDir")
            continue;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) != 0)
            continue;
        (*pOut)[r] = st;
        if (S_ISDIR(st.st_mode))
            StatTree(dir + "/" + n, r, false, pOut);
    }
}

// A process of alice's working directly on the share: runs swapOnce as
// fast as it can until stopped, and counts in shared memory the times it
// did something.
class Swapper {
public:
    explicit Swapper(const std::function<bool()> &swapOnce) {
        count_ = static_cast<std::atomic<long> *>(
            mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (count_ == MAP_FAILED) {
            count_ = nullptr;
            return;
        }
        new (count_) std::atomic<long>(0);
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const gid_t groups[] = {kAliceU.gid};
            if (setgroups(1, groups) != 0 || setresgid(kAliceU.gid, kAliceU.gid, kAliceU.gid) != 0 ||
                setresuid(kAliceU.uid, kAliceU.uid, kAliceU.uid) != 0)
                _exit(100);
            for (;;)
                if (swapOnce())
                    count_->fetch_add(1, std::memory_order_relaxed);
        }
    }
    ~Swapper() {
        Stop();
        if (count_)
            munmap(count_, sizeof(*count_));
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    long Count() const { return count_ ? count_->load() : 0; }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

private:
    pid_t pid_ = -1;
    std::atomic<long> *count_ = nullptr;
};

// An int that a forked process shares with this one.
class SharedInt {
public:
    SharedInt() {
        void *p = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        p_ = p == MAP_FAILED ? nullptr : new (p) std::atomic<int>(0);
    }
    ~SharedInt() {
        if (p_)
            munmap(p_, sizeof(*p_));
    }
    SharedInt(const SharedInt &) = delete;
    SharedInt &operator=(const SharedInt &) = delete;
    std::atomic<int> &operator*() { return *p_; }

private:
    std::atomic<int> *p_;
};

bool Exchange(const std::string &a, const std::string &b) {
    return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

class MountRightsTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sb.AddUser("carol", kCarolU.uid, kCarolU.gid);
        ASSERT_EQ(0, chmod(share_.c_str(), 0777));  // as shares are
    }
    void TearDown() override {
        // What the daemon said, for a failure: a crash or a refusal shows there.
        const std::string log = sb.Path("mount.log");
        if (HasFailure() && Sandbox::Exists(log)) {
            const std::string text = Sandbox::ReadFile(log);
            std::cout << "mount.log:\n" << (text.size() > 4000 ? text.substr(text.size() - 4000) : text) << "\n";
        }
        MountTest::TearDown();
    }

    // A directory of the share owned by u with mode.
    void Dir(const std::string &rel, const User &u, mode_t mode) {
        const std::string path = share_ + "/" + rel;
        Sandbox::MakeDirs(path, mode);
        ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
        ASSERT_EQ(0, lchown(path.c_str(), u.uid, u.gid)) << path;
    }
    // A file of the share owned by u.
    void File(const std::string &rel, const User &u, const std::string &content, mode_t mode = 0644) {
        const std::string path = share_ + "/" + rel;
        Sandbox::WriteFile(path, content, mode);
        ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
        ASSERT_EQ(0, lchown(path.c_str(), u.uid, u.gid)) << path;
    }
    std::string M(const std::string &rel) const { return mnt_ + "/" + rel; }
    std::string S(const std::string &rel) const { return share_ + "/" + rel; }
    std::string Bin(const std::string &rel) const { return share_ + "/#recycle/" + rel; }
};

// Alice and bob each in a private 0700 directory, carol in one only her
// group may enter, all three in a sticky common one: thousands of
// interleaved requests from several threads of each. Whatever is made has
// its maker's owner and group, every try on somebody else's directory is
// refused, every one on her own succeeds, and deleted files are in the bin
// as their owner's.
TEST_F(MountRightsTest, EveryRequestRunsAsItsOwnCaller) {
    Dir("alice", kAliceU, 0700);
    Dir("bob", kBobU, 0700);
    Dir("team", kCarolU, 0770);
    ASSERT_EQ(0, lchown(S("team").c_str(), kCarolU.uid, kTeam));
    Dir("common", {"root", 0, 0, {}}, 01777);
    File("alice/known", kAliceU, "alice's");
    File("bob/known", kBobU, "bob's");
    File("team/known", kCarolU, "the team's");
    ASSERT_EQ(0, lchown(S("team/known").c_str(), kCarolU.uid, kTeam));
    START_MOUNT();

    struct Worker {
        const User *u;
        std::string own;
        std::vector<std::string> foreign;
    };
    const Worker workers[] = {
        {&kAliceU, "alice", {"bob", "team"}},
        {&kBobU, "bob", {"alice", "team"}},
        {&kCarolU, "team", {"alice", "bob"}},
    };
    constexpr int kThreads = 4;  // per user
    constexpr int kRounds = 120;
    Faults faults;
    std::mutex m;
    std::map<std::string, const User *> deleted, kept, common;  // rel -> its maker
    std::atomic<long> requests{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (const Worker &w : workers) {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const User &u = *w.u;
                ThreadAs as(u);
                if (!as.ok()) {
                    faults.Add(std::string("cannot become ") + u.name);
                    return;
                }
                long n = 0;
                for (int i = 0; i < kRounds; ++i) {
                    const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                    const std::string own = w.own + "/" + name;
                    const std::string mine = "common/" + std::string(u.name) + "_" + name;
                    struct stat st;
                    Expect(&faults, u, "stat " + w.own + "/known", Stat(M(w.own + "/known")), 0);
                    Expect(&faults, u, "mkdir " + own + ".d", Err(mkdir(M(own + ".d").c_str(), 0755)), 0);
                    Expect(&faults, u, "create " + own, CreateFile(M(own), own), 0);
                    Expect(&faults, u, "chmod " + own, Err(chmod(M(own).c_str(), 0600)), 0);
                    Expect(&faults, u, "rename " + own, Err(rename(M(own).c_str(), M(own + ".r").c_str())), 0);
                    const int statted = Stat(M(own + ".r"), &st);
                    Expect(&faults, u, "stat " + own + ".r", statted, 0);
                    if (statted == 0 && (st.st_uid != u.uid || st.st_gid != u.gid || (st.st_mode & 07777) != 0600))
                        faults.Add(std::string(u.name) + ": " + own + ".r shows as " + std::to_string(st.st_uid) +
                                   ":" + std::to_string(st.st_gid));
                    Expect(&faults, u, "list " + own + ".d", ListDir(M(own + ".d")), 0);
                    Expect(&faults, u, "create " + mine, CreateFile(M(mine), mine), 0);
                    const bool drop = i % 2 == 0;
                    if (drop)
                        Expect(&faults, u, "unlink " + own + ".r", Err(unlink(M(own + ".r").c_str())), 0);
                    n += 11;
                    for (const std::string &f : w.foreign) {
                        const std::string known = f + "/known", there = f + "/" + u.name + name;
                        Expect(&faults, u, "stat " + known, Stat(M(known)), EACCES);
                        Expect(&faults, u, "open " + known, Open(M(known), O_RDONLY), EACCES);
                        Expect(&faults, u, "stat " + there, Stat(M(there)), EACCES);
                        Expect(&faults, u, "create " + there, CreateFile(M(there), "x"), EACCES);
                        Expect(&faults, u, "mkdir " + there, Err(mkdir(M(there).c_str(), 0755)), EACCES);
                        Expect(&faults, u, "list " + f, ListDir(M(f)), EACCES);
                        Expect(&faults, u, "unlink " + known, Err(unlink(M(known).c_str())), EACCES);
                        Expect(&faults, u, "chmod " + known, Err(chmod(M(known).c_str(), 0666)), EACCES);
                        Expect(&faults, u, "rename into " + f,
                               Err(rename(M(drop ? mine : own + ".r").c_str(), M(there).c_str())), EACCES);
                        n += 9;
                    }
                    std::lock_guard<std::mutex> lock(m);
                    (drop ? deleted : kept)[own + ".r"] = &u;
                    common[mine] = &u;
                }
                requests += n;
            });
        }
    }
    for (std::thread &t : threads)
        t.join();
    const double took = SecondsSince(start);
    EXPECT_EQ(0u, faults.Count()) << faults.Text();
    RecordProperty("requests", static_cast<int>(requests.load()));
    std::cout << requests.load() << " requests in " << took << " s\n";

    // On the share: each entry is its maker's; the bin holds what was
    // deleted, as its owner's, and nothing else.
    std::map<std::string, struct stat> tree, bin;
    StatTree(share_, "", true, &tree);
    StatTree(share_ + "/#recycle", "", false, &bin);
    std::map<std::string, const User *> expected = kept;
    expected.insert(common.begin(), common.end());
    for (const Worker &w : workers)
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kRounds; ++i)
                expected[w.own + "/t" + std::to_string(t) + "_" + std::to_string(i) + ".d"] = w.u;
    for (const auto &kv : expected) {
        ASSERT_TRUE(tree.count(kv.first)) << kv.first;
        EXPECT_EQ(kv.second->uid, tree[kv.first].st_uid) << kv.first;
        EXPECT_EQ(kv.second->gid, tree[kv.first].st_gid) << kv.first;
    }
    for (const auto &kv : tree) {
        const std::string &rel = kv.first;
        if (rel == "alice" || rel == "bob" || rel == "team" || rel == "common" || rel.find("/known") != std::string::npos)
            continue;
        EXPECT_TRUE(expected.count(rel)) << rel << " should not be there";
    }
    size_t binFiles = 0;
    for (const auto &kv : bin) {
        if (!S_ISREG(kv.second.st_mode) || kv.first == "desktop.ini")
            continue;
        ++binFiles;
        ASSERT_TRUE(deleted.count(kv.first)) << kv.first << " should not be in the bin";
        EXPECT_EQ(deleted[kv.first]->uid, kv.second.st_uid) << kv.first;
        EXPECT_EQ(deleted[kv.first]->gid, kv.second.st_gid) << kv.first;
        EXPECT_EQ(kv.first.substr(0, kv.first.size() - 2), Sandbox::ReadFile(Bin(kv.first)));
    }
    EXPECT_EQ(deleted.size(), binFiles);
    for (const char *szKnown : {"alice/known", "bob/known", "team/known"})
        EXPECT_TRUE(Sandbox::Exists(S(szKnown))) << szKnown;
}

// Short listings from many threads of three users at once, for 5 s: each
// gives exactly the directory's names, every time. Handles are opened and
// released while other threads of the pool still answer on theirs.
TEST_F(MountRightsTest, ShortListingsFromManyThreadsAtOnce) {
    const User *users[] = {&kAliceU, &kBobU, &kCarolU};
    for (const User *u : users) {
        Dir(std::string("l_") + u->name, *u, 0700);
        for (const char *szName : {"a", "b", "c"})
            File(std::string("l_") + u->name + "/" + szName, *u, szName);
    }
    START_MOUNT();
    Faults faults;
    std::atomic<long> listings{0};
    std::vector<std::thread> threads;
    for (const User *u : users) {
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, u] {
                ThreadAs as(*u);
                const std::string dir = M(std::string("l_") + u->name);
                const auto start = Clock::now();
                while (SecondsSince(start) < 5 && faults.Count() < 25) {
                    std::vector<std::string> names;
                    const int err = ListDir(dir, &names);
                    std::sort(names.begin(), names.end());
                    if (err != 0 || names != std::vector<std::string>{"a", "b", "c"})
                        faults.Add(std::string(u->name) + ": listing: " + ErrName(err) + ", " +
                                   std::to_string(names.size()) + " names");
                    ++listings;
                }
            });
        }
    }
    for (std::thread &t : threads)
        t.join();
    std::cout << listings.load() << " listings\n";
    EXPECT_EQ(0u, faults.Count()) << faults.Text();
}

// Right after alice reached a file in her 0700 directory through the mount
// (lookups, an open, listings, a miss), bob reaches none of it and learns
// nothing of what is there: every try is EACCES, a missing name too. The
// kernel keeps entries below a directory that not everyone may search for
// no time (an ACL that shuts one user out counts); below others, for at
// most 1 s: once alice closes a directory bob looked into, he is refused
// after that second.
TEST_F(MountRightsTest, CachedEntriesOpenNothingToOthers) {
    Dir("a", kAliceU, 0700);
    Dir("a/sub", kAliceU, 0755);
    File("a/sub/f", kAliceU, "hers", 0644);
    File("a/g", kAliceU, "hers too", 0644);
    Dir("open", kAliceU, 0755);
    File("open/f", kAliceU, "for now readable", 0644);
    File("bobs", kBobU, "bob's");
    Dir("acl", kAliceU, 0755);
    File("acl/f", kAliceU, "not for bob", 0644);
    START_MOUNT();

    const struct {
        const char *what;
        std::function<int()> call;
    } tries[] = {
        {"stat a/sub/f", [&] { return Stat(M("a/sub/f")); }},
        {"open a/sub/f", [&] { return Open(M("a/sub/f"), O_RDONLY); }},
        {"stat a/sub", [&] { return Stat(M("a/sub")); }},
        {"list a/sub", [&] { return ListDir(M("a/sub")); }},
        {"list a", [&] { return ListDir(M("a")); }},
        {"stat a/g", [&] { return Stat(M("a/g")); }},
        {"unlink a/sub/f", [&] { return Err(unlink(M("a/sub/f").c_str())); }},
        {"rmdir a/sub", [&] { return Err(rmdir(M("a/sub").c_str())); }},
        {"rename a/sub/f out", [&] { return Err(rename(M("a/sub/f").c_str(), M("taken").c_str())); }},
        {"create a/sub/new", [&] { return CreateFile(M("a/sub/new"), "x"); }},
        {"stat a/missing", [&] { return Stat(M("a/missing")); }},
        {"stat a/sub/missing", [&] { return Stat(M("a/sub/missing")); }},
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OnThreadAs(kAliceU, [&] {
            std::vector<std::string> names;
            EXPECT_EQ(0, Stat(M("a/sub/f")));
            EXPECT_EQ(0, Open(M("a/sub/f"), O_RDONLY));
            EXPECT_EQ(0, ListDir(M("a/sub"), &names));
            EXPECT_EQ(0, ListDir(M("a"), &names));
            EXPECT_EQ(0, Stat(M("a/g")));
            EXPECT_EQ(ENOENT, Stat(M("a/missing")));
            EXPECT_EQ(ENOENT, Stat(M("a/sub/missing")));
        });
        const auto looked = Clock::now();
        OnThreadAs(kBobU, [&] {
            for (const auto &t : tries)
                EXPECT_EQ(ErrName(EACCES), ErrName(t.call())) << t.what;
        });
        EXPECT_LT(SecondsSince(looked), 1.0) << "bob's tries came too late to meet alice's entries";
    }
    EXPECT_EQ("hers", Sandbox::ReadFile(S("a/sub/f")));
    EXPECT_FALSE(Sandbox::Exists(S("taken")));
    EXPECT_FALSE(Sandbox::Exists(S("#recycle/a")));

    // A directory whose mode lets everyone search it but whose ACL takes
    // bob's rights: its entries are not kept for him either.
    if (DenyByAcl(S("acl"), kBobU.uid)) {
        OnThreadAs(kAliceU, [&] {
            EXPECT_EQ(0, Stat(M("acl/f")));
            EXPECT_EQ(0, Open(M("acl/f"), O_RDONLY));
            EXPECT_EQ(0, ListDir(M("acl")));
            EXPECT_EQ(ENOENT, Stat(M("acl/missing")));
        });
        OnThreadAs(kBobU, [&] {
            EXPECT_EQ(ErrName(EACCES), ErrName(Stat(M("acl/f"))));
            EXPECT_EQ(ErrName(EACCES), ErrName(Open(M("acl/f"), O_RDONLY)));
            EXPECT_EQ(ErrName(EACCES), ErrName(Stat(M("acl/missing"))));
        });
        OnThreadAs(kCarolU, [&] { EXPECT_EQ(0, Stat(M("acl/f"))); });  // the others keep their rights
    } else {
        std::cout << "no ACLs here: the ACL case did not run\n";
    }

    // Bob looks into "open"; alice closes it through the mount. Entries and
    // attributes are kept for at most 1 s: after 1.1 s he is refused.
    OnThreadAs(kBobU, [&] {
        EXPECT_EQ(0, Stat(M("open/f")));
        EXPECT_EQ(0, Open(M("open/f"), O_RDONLY));
    });
    OnThreadAs(kAliceU, [&] { EXPECT_EQ(0, chmod(M("open").c_str(), 0700)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    OnThreadAs(kBobU, [&] {
        EXPECT_EQ(ErrName(EACCES), ErrName(Stat(M("open/f"))));
        EXPECT_EQ(ErrName(EACCES), ErrName(Open(M("open/f"), O_RDONLY)));
        EXPECT_EQ(ErrName(EACCES), ErrName(Stat(M("open/missing"))));
    });
}

// A process of alice's holds a read lease on her file directly on the
// share. Bob's open of it for writing through the mount, and his truncate of
// it by name, answer EAGAIN at once instead of waiting for the lease to be
// broken; his open for reading (which breaks no read lease) succeeds, and
// everything else of his and of carol's goes on promptly for the 20 s alice
// keeps the lease.
TEST_F(MountRightsTest, LeasesMakeOpensFailNotWait) {
    const std::string breakTime = Sandbox::ReadFile("/proc/sys/fs/lease-break-time");
    if (Sandbox::ReadFile("/proc/sys/fs/leases-enable").substr(0, 1) != "1" || atoi(breakTime.c_str()) < 25)
        GTEST_SKIP() << "leases are off here, or broken within " << breakTime << " s";
    Dir("lease", kAliceU, 0777);
    File("lease/f", kAliceU, "leased", 0666);
    START_MOUNT();

    int rgPipe[2];
    ASSERT_EQ(0, pipe2(rgPipe, O_CLOEXEC));
    constexpr int kHoldSeconds = 20;
    const std::string leased = S("lease/f");
    fflush(stdout);
    fflush(stderr);
    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGIO, SIG_IGN);  // the break is announced with SIGIO; she just keeps the lease
        const gid_t groups[] = {kAliceU.gid};
        char c = 'x';
        if (setgroups(1, groups) == 0 && setresgid(kAliceU.gid, kAliceU.gid, kAliceU.gid) == 0 &&
            setresuid(kAliceU.uid, kAliceU.uid, kAliceU.uid) == 0) {
            const int fd = open(leased.c_str(), O_RDONLY | O_CLOEXEC);
            c = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? '1' : '0';
        }
        (void)!write(rgPipe[1], &c, 1);
        sleep(kHoldSeconds);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(rgPipe[1]);
    char c = 0;
    ASSERT_EQ(1, read(rgPipe[0], &c, 1));
    close(rgPipe[0]);
    ASSERT_EQ('1', c) << "alice could not take a read lease on her file";
    const auto start = Clock::now();

    struct Latency {
        std::mutex m;
        std::map<std::string, double> worst;
        void Add(const std::string &what, Clock::time_point t) {
            const double s = SecondsSince(t);
            std::lock_guard<std::mutex> lock(m);
            worst[what] = std::max(worst[what], s);
        }
    } latency;
    Faults faults;
    const double kWindow = kHoldSeconds - 2;
    double firstOpen = -1;
    std::thread bob([&] {
        ThreadAs as(kBobU);
        for (int i = 0; SecondsSince(start) < kWindow; ++i) {
            const struct {
                int flags;
                const char *name;
            } writing[] = {{O_WRONLY, "O_WRONLY"}, {O_RDWR, "O_RDWR"}, {O_WRONLY | O_TRUNC, "O_WRONLY|O_TRUNC"}};
            for (const auto &w : writing) {
                const auto t = Clock::now();
                const int fd = open(M("lease/f").c_str(), w.flags | O_CLOEXEC);
                const int err = fd < 0 ? errno : 0;
                if (firstOpen < 0)
                    firstOpen = SecondsSince(t);
                latency.Add("bob's open for writing", t);
                Expect(&faults, kBobU, std::string("open ") + w.name, err, EAGAIN);
                if (fd >= 0)
                    close(fd);
            }
            auto t = Clock::now();
            Expect(&faults, kBobU, "truncate", Err(truncate(M("lease/f").c_str(), 0)), EAGAIN);
            latency.Add("bob's truncate", t);
            t = Clock::now();
            const int fd = open(M("lease/f").c_str(), O_RDONLY | O_CLOEXEC);
            Expect(&faults, kBobU, "open for reading", fd < 0 ? errno : 0, 0);
            if (fd >= 0) {
                char buf[16] = "";
                if (read(fd, buf, sizeof(buf)) != 6 || memcmp(buf, "leased", 6) != 0)
                    faults.Add("bob read the leased file wrong");
                close(fd);
            }
            latency.Add("bob's open for reading", t);
            t = Clock::now();
            const std::string mine = "lease/bob" + std::to_string(i);
            Expect(&faults, kBobU, "create " + mine, CreateFile(M(mine), "bob's"), 0);
            Expect(&faults, kBobU, "stat " + mine, Stat(M(mine)), 0);
            Expect(&faults, kBobU, "unlink " + mine, Err(unlink(M(mine).c_str())), 0);
            latency.Add("bob's create, stat and unlink", t);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::thread carol([&] {
        ThreadAs as(kCarolU);
        for (int i = 0; SecondsSince(start) < kWindow; ++i) {
            const auto t = Clock::now();
            const std::string mine = "lease/carol" + std::to_string(i);
            Expect(&faults, kCarolU, "create " + mine, CreateFile(M(mine), "carol's"), 0);
            Expect(&faults, kCarolU, "list lease", ListDir(M("lease")), 0);
            Expect(&faults, kCarolU, "stat lease/f", Stat(M("lease/f")), 0);
            latency.Add("carol's create, listing and stat", t);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    bob.join();
    carol.join();
    int status = 0;
    const bool heldToTheEnd = waitpid(holder, &status, WNOHANG) == 0;
    kill(holder, SIGKILL);
    waitpid(holder, &status, 0);

    EXPECT_TRUE(heldToTheEnd) << "the test ran past alice's lease";
    EXPECT_EQ(0u, faults.Count()) << faults.Text();
    std::cout << "bob's first open for writing answered in " << firstOpen << " s\n";
    EXPECT_LT(firstOpen, 5.0);
    for (const auto &kv : latency.worst) {
        std::cout << kv.first << ": at most " << kv.second << " s\n";
        EXPECT_LT(kv.second, 5.0) << kv.first;
    }
    EXPECT_EQ("leased", Sandbox::ReadFile(leased));
    EXPECT_FALSE(Sandbox::Exists(S("#recycle/lease/f")));
}

// Alice's requests stall: her files lie on a further mount inside the share
// whose serving process is stopped, as on a dead disk, and 64 threads of
// hers wait on them at once. Bob's requests elsewhere in the share are
// answered promptly all the same: no user takes the whole pool.
TEST_F(MountRightsTest, OneUsersStalledRequestsHoldUpNobodyElse) {
    constexpr int kStalled = 64;
    const std::string slow = sb.AddShare("slow", "volume1/slow");
    ASSERT_EQ(0, chmod(slow.c_str(), 0777));
    for (int i = 0; i < kStalled; ++i) {
        Sandbox::WriteFile(slow + "/f" + std::to_string(i), std::string(1 << 16, 'a'), 0644);
        ASSERT_EQ(0, chown((slow + "/f" + std::to_string(i)).c_str(), kAliceU.uid, kAliceU.gid));
    }
    Dir("slowdisk", kAliceU, 0755);
    File("top.txt", kBobU, "bob's");
    Dir("bobs", kBobU, 0755);  // not the top: listing it would look at the stalled mount point
    File("bobs/b.txt", kBobU, "bob's");
    {
        const ::testing::AssertionResult up = StartOtherMount("slow", S("slowdisk"));
        if (!up && refused_)
            GTEST_SKIP() << up.message();
        ASSERT_TRUE(up);
    }
    pid_t slowDaemon = -1;
    for (pid_t p : vorntest::ProcessesRunning(MountArgv({"--foreground"}, "slow", S("slowdisk"))))
        slowDaemon = p;
    ASSERT_GT(slowDaemon, 0);
    START_MOUNT();

    // Her descriptors through the mount, on files of the stalled one.
    std::vector<int> fds;
    OnThreadAs(kAliceU, [&] {
        for (int i = 0; i < kStalled; ++i) {
            const int fd = open(M("slowdisk/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << strerror(errno);
            fds.push_back(fd);
        }
    });
    ASSERT_EQ(static_cast<size_t>(kStalled), fds.size());
    struct Resume {  // the stalled mount goes on whatever happens below
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{slowDaemon};
    ASSERT_EQ(0, kill(slowDaemon, SIGSTOP));
    // Past every cache time of both mounts, her requests reach the stopped
    // daemon: an attribute request and a read of a page never read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::atomic<int> pending{kStalled}, started{0};
    std::vector<std::thread> alice;
    for (int i = 0; i < kStalled; ++i) {
        alice.emplace_back([&, i] {
            ThreadAs as(kAliceU);
            ++started;
            struct stat st;
            (void)fstat(fds[static_cast<size_t>(i)], &st);
            char buf[4096];
            (void)pread(fds[static_cast<size_t>(i)], buf, sizeof(buf), 8192);
            --pending;
        });
    }
    WaitFor([&] { return started.load() == kStalled; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int stalled = pending.load();

    std::atomic<bool> bobDone{false};
    double bobTook = -1;
    Faults faults;
    std::thread bob([&] {
        ThreadAs as(kBobU);
        const auto t = Clock::now();
        Expect(&faults, kBobU, "stat top.txt", Stat(M("top.txt")), 0);
        Expect(&faults, kBobU, "create bob-new.txt", CreateFile(M("bob-new.txt"), "new"), 0);
        Expect(&faults, kBobU, "stat bob-new.txt", Stat(M("bob-new.txt")), 0);
        Expect(&faults, kBobU, "list bobs", ListDir(M("bobs")), 0);
        bobTook = SecondsSince(t);
        bobDone = true;
    });
    WaitFor([&] { return bobDone.load(); }, 10000);
    kill(slowDaemon, SIGCONT);
    bob.join();
    for (std::thread &t : alice)
        t.join();
    for (int fd : fds)
        close(fd);

    EXPECT_GE(stalled, kStalled / 2) << "alice's requests were not stalled: the test shows nothing";
    std::cout << stalled << " requests of alice's stalled; bob's took " << bobTook << " s\n";
    EXPECT_EQ(0u, faults.Count()) << faults.Text();
    EXPECT_GE(bobTook, 0.0);
    EXPECT_LT(bobTook, 5.0);
    EXPECT_EQ("new", Sandbox::ReadFile(S("bob-new.txt")));
}

// Calls on the descriptor of a file deleted meanwhile act on that file, in
// the bin.
TEST_F(MountRightsTest, OpenHandleOutlivesTheDeletion) {
    Dir("h", kAliceU, 0755);
    File("h/f", kAliceU, "hello", 0644);
    START_MOUNT();
    OnThreadAs(kAliceU, [&] {
        const int fd = open(M("h/f").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(0, unlink(M("h/f").c_str())) << strerror(errno);
        EXPECT_FALSE(Sandbox::Exists(S("h/f")));
        EXPECT_EQ("hello", Sandbox::ReadFile(Bin("h/f")));
        struct stat st;
        EXPECT_EQ(0, fstat(fd, &st)) << strerror(errno);
        EXPECT_EQ(5, st.st_size);
        EXPECT_EQ(kAliceU.uid, st.st_uid);
        EXPECT_EQ(0, fchmod(fd, 0600)) << strerror(errno);
        EXPECT_EQ(0, ftruncate(fd, 3)) << strerror(errno);
        EXPECT_EQ(2, pwrite(fd, "LO", 2, 3)) << strerror(errno);
        char buf[16] = "";
        EXPECT_EQ(5, pread(fd, buf, sizeof(buf), 0)) << strerror(errno);
        EXPECT_EQ("helLO", std::string(buf));
        const struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(0, futimens(fd, ts)) << strerror(errno);
        EXPECT_EQ(0, fstat(fd, &st)) << strerror(errno);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1000000000, st.st_mtime);
        EXPECT_EQ(5, st.st_size);
        EXPECT_EQ(0, close(fd));
    });
    struct stat st;
    ASSERT_EQ(0, lstat(Bin("h/f").c_str(), &st));
    EXPECT_EQ("helLO", Sandbox::ReadFile(Bin("h/f")));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1000000000, st.st_mtime);
    EXPECT_EQ(kAliceU.uid, st.st_uid);
}

// A directory of 100,000 names listed through 60 handles open at once, read
// in turns by six threads: each handle gives every name once; a position
// kept with telldir and gone back to with seekdir gives the same names
// again; names made and removed meanwhile duplicate none of the others.
TEST_F(MountRightsTest, HugeDirectoryThroughManyHandles) {
    constexpr int kNames = 100000;
    constexpr int kMade = 1000;
    constexpr int kHandles = 60;
    constexpr int kThreads = 6;
    constexpr int kReplay = 500;
    Dir("big", kAliceU, 0755);
    const auto name = [](int i) {  // n000000 ... for the first names, new0 ... for the later ones
        char buf[16];
        if (i < kNames)
            snprintf(buf, sizeof(buf), "n%06d", i);
        else
            snprintf(buf, sizeof(buf), "new%d", i - kNames);
        return std::string(buf);
    };
    const auto index = [&](const char *szName) {  // -1 for a name never made
        int i = -1;
        char rest = 0;
        if (sscanf(szName, "n%6d%c", &i, &rest) == 1 && i >= 0 && i < kNames && name(i) == szName)
            return i;
        if (sscanf(szName, "new%d%c", &i, &rest) == 1 && i >= 0 && i < kMade && name(kNames + i) == szName)
            return kNames + i;
        return -1;
    };
    const auto removed = [](int i) { return i < kNames && i % 97 == 0; };
    for (int i = 0; i < kNames; ++i) {
        const int fd = open(S("big/" + name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    START_MOUNT();

    std::vector<DIR *> dirs;
    OnThreadAs(kAliceU, [&] {
        for (int h = 0; h < kHandles; ++h) {
            DIR *d = opendir(M("big").c_str());
            EXPECT_NE(nullptr, d) << strerror(errno);
            if (d)
                dirs.push_back(d);
        }
    });
    ASSERT_EQ(static_cast<size_t>(kHandles), dirs.size());
    // Per handle: how often each name came, and what went wrong.
    std::vector<std::vector<unsigned char>> seen(kHandles, std::vector<unsigned char>(kNames + kMade, 0));
    std::vector<std::string> faults(kHandles);
    std::atomic<int> pastAThird{0}, threadsDone{0};
    std::atomic<bool> changed{false};
    const auto count = [&](int h, const char *szName) {
        if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0)
            return;
        const int i = index(szName);
        if (i < 0)
            faults[h] += std::string("unknown name ") + szName + "; ";
        else if (seen[h][i] < 255)
            ++seen[h][i];
    };
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadAs as(kAliceU);
            std::vector<int> mine;
            for (int h = t; h < kHandles; h += kThreads)
                mine.push_back(h);
            std::vector<bool> done(kHandles, false), third(kHandles, false), replayed(kHandles, false);
            std::vector<long> got(kHandles, 0);
            for (size_t left = mine.size(); left > 0;) {
                for (int h : mine) {
                    // A slice of each handle in turn: about a page of entries.
                    for (int k = 0; k < 100 && !done[h]; ++k) {
                        if (!replayed[h] && got[h] == 1000 + 37L * h) {
                            // Keep the position, read on, go back and read the same again.
                            replayed[h] = true;
                            const long pos = telldir(dirs[h]);
                            std::vector<std::string> first, again;
                            for (int j = 0; j < kReplay; ++j)
                                if (struct dirent *e = readdir(dirs[h]))
                                    first.push_back(e->d_name);
                            seekdir(dirs[h], pos);
                            for (int j = 0; j < kReplay; ++j)
                                if (struct dirent *e = readdir(dirs[h]))
                                    again.push_back(e->d_name);
                            if (first != again || first.size() != static_cast<size_t>(kReplay))
                                faults[h] += "back at a kept position, other names: " + std::to_string(first.size()) +
                                             " names, then " + std::to_string(again.size()) + "; ";
                            for (const std::string &n : again)
                                count(h, n.c_str());
                            got[h] += static_cast<long>(again.size());
                        }
                        errno = 0;
                        struct dirent *e = readdir(dirs[h]);
                        if (!e) {
                            if (errno)
                                faults[h] += std::string("readdir: ") + strerror(errno) + "; ";
                            done[h] = true;
                            --left;
                            break;
                        }
                        ++got[h];
                        count(h, e->d_name);
                        if (!third[h] && got[h] > kNames / 3) {
                            third[h] = true;
                            ++pastAThird;
                        }
                    }
                }
            }
            ++threadsDone;
        });
    }
    // Once every handle is a third through, names come and go on the share.
    std::thread changer([&] {
        if (!WaitFor([&] { return pastAThird.load() == kHandles || threadsDone.load() == kThreads; }, 280000))
            return;
        for (int i = 0; i < kNames; ++i)
            if (removed(i))
                (void)unlink(S("big/" + name(i)).c_str());
        for (int i = kNames; i < kNames + kMade; ++i)
            Sandbox::WriteFile(S("big/" + name(i)), "");
        changed = true;
    });
    for (std::thread &t : threads)
        t.join();
    changer.join();
    const double took = SecondsSince(start);
    for (DIR *d : dirs)
        closedir(d);
    std::cout << kHandles << " listings of " << kNames << " names in " << took << " s\n";
    EXPECT_TRUE(changed.load());

    for (int h = 0; h < kHandles; ++h) {
        SCOPED_TRACE("handle " + std::to_string(h));
        EXPECT_EQ("", faults[h].substr(0, 500));
        std::string wrong;
        int nWrong = 0;
        for (int i = 0; i < kNames + kMade; ++i) {
            const int n = seen[h][i];
            // Untouched names exactly once; names made or removed meanwhile at most once.
            const bool ok = n == 1 || (n == 0 && (removed(i) || i >= kNames));
            if (!ok && ++nWrong < 20)
                wrong += name(i) + " x" + std::to_string(n) + " ";
        }
        EXPECT_EQ(0, nWrong) << wrong;
    }
}

// Regular files, links and fifos below dir (relative path -> content, "->
// TARGET" for a link, "" for a fifo), with each one's owner and inode.
struct Found {
    std::string content;
    uid_t owner;
    ino_t ino;
};
void FilesBelow(const std::string &dir, const std::string &rel, std::multimap<std::string, std::string> *pByContent,
                std::map<std::string, Found> *pByPath) {
    std::map<std::string, struct stat> tree;
    StatTree(dir, "", false, &tree);
    for (const auto &kv : tree) {
        const std::string path = dir + "/" + kv.first;
        std::string content;
        if (S_ISLNK(kv.second.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof(target));
            content = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(kv.second.st_mode)) {
            content = Sandbox::ReadFile(path);
        } else if (!S_ISFIFO(kv.second.st_mode)) {
            continue;
        }
        const std::string r = rel + "/" + kv.first;
        if (pByContent)
            pByContent->emplace(content, r);
        if (pByPath)
            (*pByPath)[r] = {content, kv.second.st_uid, kv.second.st_ino};
    }
}

// Alice, working directly on the share, swaps a directory on the way to
// bob's file for a link (out of the share, or to carol's directory with a
// file of the same name) while bob deletes or renames the file through the
// mount, each time through a directory the kernel has not looked up yet.
// Nothing outside the share and nothing of carol's is touched, every file
// of bob's is at its place or in the bin, and the bin holds his files only.
TEST_F(MountRightsTest, DirectorySwappedForALinkMidway) {
    constexpr int kFiles = 300;
    constexpr double kBound = 15;  // seconds per case
    const std::string outside = sb.Path("outside");
    // Root's directory, bob's file: a program of bob's that follows the link
    // itself reaches it with his rights alone, which cannot change it.
    Sandbox::WriteFile(outside + "/sub/f", "outside", 0666);
    ASSERT_EQ(0, chown((outside + "/sub/f").c_str(), kBobU.uid, kBobU.gid));
    Dir("carol", kCarolU, 0755);
    Dir("carol/sub", kCarolU, 0755);
    File("carol/sub/f", kCarolU, "carol's", 0666);
    const struct {
        const char *what;
        std::string target;
        bool rename;
    } cases[] = {
        {"deletions, a link out of the share", outside, false},
        {"deletions, a link to carol's directory", "../carol", false},
        {"renames, a link out of the share", outside, true},
        {"renames, a link to carol's directory", "../carol", true},
    };
    START_MOUNT();
    const Tree outsideBefore = Snapshot(outside, false), carolBefore = Snapshot(S("carol"), false);
    int c = 0;
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        const std::string base = "case" + std::to_string(c++);
        Dir(base, kAliceU, 0755);
        for (int i = 0; i < kFiles; ++i) {
            const std::string k = std::to_string(i);
            Dir(base + "/d" + k, kBobU, 0755);
            Dir(base + "/d" + k + "/sub", kBobU, 0755);
            File(base + "/d" + k + "/sub/f", kBobU, "bob " + base + " " + k);
            ASSERT_EQ(0, symlink(cs.target.c_str(), S(base + "/l" + k).c_str()));
            ASSERT_EQ(0, lchown(S(base + "/l" + k).c_str(), kAliceU.uid, kAliceU.gid));
        }
        SharedInt at;  // the directory bob is at
        const std::string dir = S(base);
        Swapper swapper([&] {
            const std::string k = std::to_string(*at);
            return Exchange(dir + "/d" + k, dir + "/l" + k);
        });
        WaitFor([&] { return swapper.Count() > 0; });  // the swapper runs before bob starts
        int done = 0;
        OnThreadAs(kBobU, [&] {
            const auto start = Clock::now();
            for (; done < kFiles && SecondsSince(start) < kBound; ++done) {
                *at = done;
                const std::string f = M(base + "/d" + std::to_string(done) + "/sub/f");
                if (cs.rename)
                    (void)rename(f.c_str(), (f + ".moved").c_str());
                else
                    (void)unlink(f.c_str());
            }
        });
        swapper.Stop();
        EXPECT_GT(swapper.Count(), 100) << "the swaps did not run";
        EXPECT_GT(done, 100);

        EXPECT_EQ(outsideBefore, Snapshot(outside, false));
        EXPECT_EQ(carolBefore, Snapshot(S("carol"), false));
        std::multimap<std::string, std::string> where;
        std::map<std::string, Found> inBin;
        FilesBelow(S(base), base, &where, nullptr);
        FilesBelow(share_ + "/#recycle", "#recycle", &where, &inBin);
        for (int i = 0; i < kFiles; ++i) {
            const std::string content = "bob " + base + " " + std::to_string(i);
            EXPECT_EQ(1u, where.count(content)) << content;
        }
        for (const auto &kv : inBin) {
            if (kv.first == "#recycle/desktop.ini")
                continue;
            EXPECT_EQ(kBobU.uid, kv.second.owner) << kv.first;
            EXPECT_EQ(0u, kv.second.content.rfind("bob ", 0)) << kv.first << ": " << kv.second.content;
        }
    }
}

// Alice exchanges the name of bob's file, in her sticky directory, with
// that of carol's file, of a link of hers (to a file out of the share) or of
// a fifo of hers, while bob deletes, renames or renames over it through the
// mount. What is acted on is judged as his and is what was looked at:
// carol's file, alice's link and fifo stay at one of the two names and out
// of the bin, none of bob's files is lost, and nothing outside the share
// changes.
TEST_F(MountRightsTest, NamesExchangedBetweenLookupAndChange) {
    constexpr int kFiles = 300;
    constexpr double kBound = 15;
    const std::string outside = sb.Path("outside");
    for (int i = 0; i < kFiles; ++i) {
        Sandbox::WriteFile(outside + "/f" + std::to_string(i), "outside " + std::to_string(i), 0666);
        ASSERT_EQ(0, chown((outside + "/f" + std::to_string(i)).c_str(), kBobU.uid, kBobU.gid));
    }
    enum Op { kUnlink, kRename, kRenameOver };
    enum Partner { kCarolsFile, kAlicesLink, kAlicesFifo };
    const struct {
        const char *what;
        Partner partner;
        Op op;
    } cases[] = {
        {"deletions, carol's file", kCarolsFile, kUnlink},
        {"deletions, alice's link", kAlicesLink, kUnlink},
        {"deletions, alice's fifo", kAlicesFifo, kUnlink},
        {"renames, carol's file", kCarolsFile, kRename},
        {"renames, alice's link", kAlicesLink, kRename},
        {"renames over, carol's file", kCarolsFile, kRenameOver},
        {"renames over, alice's link", kAlicesLink, kRenameOver},
        {"renames over, alice's fifo", kAlicesFifo, kRenameOver},
    };
    START_MOUNT();
    const Tree outsideBefore = Snapshot(outside, false);
    int c = 0;
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        const std::string base = "names" + std::to_string(c++);
        Dir(base, kAliceU, 01777);
        std::vector<ino_t> partners;
        for (int i = 0; i < kFiles; ++i) {
            const std::string k = std::to_string(i);
            const std::string partner = S(base + "/p" + k);
            File(base + "/b" + k, kBobU, "bob " + base + " " + k, 0644);
            File(base + "/n" + k, kBobU, "bob's new " + base + " " + k, 0644);
            if (cs.partner == kCarolsFile) {
                File(base + "/p" + k, kCarolU, "carol " + base + " " + k, 0666);  // bob may even link it
            } else {
                ASSERT_EQ(0, cs.partner == kAlicesLink ? symlink((outside + "/f" + k).c_str(), partner.c_str())
                                                       : mkfifo(partner.c_str(), 0666));
                ASSERT_EQ(0, lchown(partner.c_str(), kAliceU.uid, kAliceU.gid));
            }
            struct stat st;
            ASSERT_EQ(0, lstat(partner.c_str(), &st));
            partners.push_back(st.st_ino);
        }
        // The swapper works on the file bob is at.
        SharedInt at;
        const std::string dir = S(base);
        Swapper swapper([&] {
            const std::string k = std::to_string(*at);
            return Exchange(dir + "/b" + k, dir + "/p" + k);
        });
        WaitFor([&] { return swapper.Count() > 0; });  // the swapper runs before bob starts
        int done = 0;
        OnThreadAs(kBobU, [&] {
            const auto start = Clock::now();
            for (; done < kFiles && SecondsSince(start) < kBound; ++done) {
                *at = done;
                const std::string k = std::to_string(done);
                const std::string f = M(base + "/b" + k);
                if (cs.op == kUnlink)
                    (void)unlink(f.c_str());
                else if (cs.op == kRename)
                    (void)rename(f.c_str(), M(base + "/m" + k).c_str());
                else
                    (void)rename(M(base + "/n" + k).c_str(), f.c_str());
            }
        });
        swapper.Stop();
        EXPECT_GT(swapper.Count(), 100) << "the swaps did not run";
        EXPECT_GT(done, 100);

        EXPECT_EQ(outsideBefore, Snapshot(outside, false));
        std::multimap<std::string, std::string> where;
        std::map<std::string, Found> here, inBin;
        FilesBelow(S(base), base, &where, &here);
        FilesBelow(share_ + "/#recycle", "#recycle", &where, &inBin);
        std::multimap<ino_t, std::string> byIno;
        for (const auto &kv : here)
            byIno.emplace(kv.second.ino, kv.first);
        std::string misplaced, lost;
        for (int i = 0; i < kFiles; ++i) {
            const std::string k = std::to_string(i);
            // The partner is at one of its two names, and nowhere else.
            const auto range = byIno.equal_range(partners[static_cast<size_t>(i)]);
            std::string places;
            int n = 0;
            for (auto it = range.first; it != range.second; ++it, ++n)
                places += it->second + " ";
            if (n != 1 || (range.first->second != base + "/b" + k && range.first->second != base + "/p" + k))
                misplaced += "p" + k + " at [" + places + "] ";
            if (where.count("bob " + base + " " + k) == 0)
                lost += "b" + k + " ";
        }
        EXPECT_EQ("", misplaced.substr(0, 600));
        EXPECT_EQ("", lost.substr(0, 600)) << "bob's files neither on the share nor in the bin";
        for (const auto &kv : inBin) {
            if (kv.first == "#recycle/desktop.ini")
                continue;
            EXPECT_EQ(kBobU.uid, kv.second.owner) << kv.first;
            EXPECT_EQ(0u, kv.second.content.rfind("bob ", 0)) << kv.first << ": " << kv.second.content;
            for (ino_t p : partners)
                EXPECT_NE(p, kv.second.ino) << kv.first << " is the partner of a file of bob's";
        }
    }
}

// Bob renames over his own file: the replaced one is kept in the bin as
// his. Over alice's file in a sticky directory he is refused and nothing is
// kept; renameat2's RENAME_NOREPLACE and RENAME_EXCHANGE keep their meaning
// and keep nothing; a rename between two names of one file changes nothing.
TEST_F(MountRightsTest, RenameOverKeepsTheReplacedVersion) {
    Dir("b", kBobU, 0755);
    File("b/new", kBobU, "the new version");
    File("b/doc", kBobU, "the old version");
    File("b/p", kBobU, "p");
    File("b/q", kBobU, "q");
    File("b/s", kBobU, "s");
    File("b/t", kBobU, "t");
    File("b/h1", kBobU, "one file, two names");
    ASSERT_EQ(0, link(S("b/h1").c_str(), S("b/h2").c_str()));
    Dir("sticky", {"root", 0, 0, {}}, 01777);
    File("sticky/alice.txt", kAliceU, "alice's", 0666);  // bob may even link it
    File("sticky/bob.txt", kBobU, "bob's");
    START_MOUNT();

    const auto rename2 = [&](const std::string &from, const std::string &to, unsigned flags) {
        return Err(syscall(SYS_renameat2, AT_FDCWD, M(from).c_str(), AT_FDCWD, M(to).c_str(), flags));
    };
    OnThreadAs(kBobU, [&] {
        EXPECT_EQ(0, rename2("b/new", "b/doc", 0)) << strerror(errno);
        EXPECT_EQ(ErrName(EEXIST), ErrName(rename2("b/p", "b/q", RENAME_NOREPLACE)));
        EXPECT_EQ(0, rename2("b/p", "b/p2", RENAME_NOREPLACE));
        EXPECT_EQ(0, rename2("b/s", "b/t", RENAME_EXCHANGE));
        EXPECT_EQ(0, rename2("b/h1", "b/h2", 0));
        const int err = rename2("sticky/bob.txt", "sticky/alice.txt", 0);
        EXPECT_TRUE(err == EPERM || err == EACCES) << ErrName(err);
    });
    EXPECT_EQ("the new version", Sandbox::ReadFile(S("b/doc")));
    EXPECT_FALSE(Sandbox::Exists(S("b/new")));
    EXPECT_EQ("q", Sandbox::ReadFile(S("b/q")));
    EXPECT_EQ("p", Sandbox::ReadFile(S("b/p2")));
    EXPECT_FALSE(Sandbox::Exists(S("b/p")));
    EXPECT_EQ("t", Sandbox::ReadFile(S("b/s")));
    EXPECT_EQ("s", Sandbox::ReadFile(S("b/t")));
    EXPECT_TRUE(Sandbox::Exists(S("b/h1")));
    EXPECT_TRUE(Sandbox::Exists(S("b/h2")));
    EXPECT_EQ("alice's", Sandbox::ReadFile(S("sticky/alice.txt")));
    EXPECT_EQ(kAliceU.uid, OwnerOf(S("sticky/alice.txt")));
    EXPECT_EQ("bob's", Sandbox::ReadFile(S("sticky/bob.txt")));

    // The bin holds the old version of doc, his, stamped; nothing else.
    std::map<std::string, struct stat> bin;
    StatTree(share_ + "/#recycle", "", false, &bin);
    std::set<std::string> files;
    for (const auto &kv : bin)
        if (!S_ISDIR(kv.second.st_mode) && kv.first != "desktop.ini")
            files.insert(kv.first);
    EXPECT_EQ(std::set<std::string>{"b/doc"}, files);
    ASSERT_TRUE(Sandbox::Exists(Bin("b/doc")));
    EXPECT_EQ("the old version", Sandbox::ReadFile(Bin("b/doc")));
    EXPECT_EQ(kBobU.uid, OwnerOf(Bin("b/doc")));
    time_t stamp = 0;
    EXPECT_EQ(0, VORNShareRecycleDtimeGet(Bin("b/doc").c_str(), &stamp));
    EXPECT_GE(stamp, t0_);
}

// A second mount on a mount point in use is refused before it mounts, and
// the first goes on serving; so is a share whose path others cannot
// traverse, naming the directory that closes it.
TEST_F(MountRightsTest, RefusedBeforeMounting) {
    for (std::string dir = RealPath(sb.Root()); dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            GTEST_SKIP() << dir << " is closed to other users: every share below it is";
    }
    sb.AddShare("other", "volume1/other");
    sb.AddShare("closed", "locked/closed");
    sb.AddShare("deep", "shut/a/b/deep");
    sb.AddShare("grouponly", "grp/grouponly");
    ASSERT_EQ(0, chmod(sb.Path("locked").c_str(), 0700));
    ASSERT_EQ(0, chmod(sb.Path("shut").c_str(), 0710));
    ASSERT_EQ(0, chmod(sb.Path("grp").c_str(), 0750));
    Sandbox::WriteFile(share_ + "/f.txt", "first");
    START_MOUNT();
    const auto run = [&](const std::vector<std::string> &args) {
        vorntest::RunSpec spec;
        spec.argv = {VORN_TOOL_PATH};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.switchIdentity = false;
        spec.timeoutMs = 15000;
        return vorntest::RunAs(spec);
    };
    const auto mountsAt = [](const std::string &path) {
        std::ifstream in("/proc/self/mountinfo");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(" " + path + " ") != std::string::npos;
        return n;
    };
    for (const char *szShare : {"work", "other"}) {
        for (bool foreground : {true, false}) {
            SCOPED_TRACE(std::string(szShare) + (foreground ? " in the foreground" : " detached"));
            std::vector<std::string> args = {"mount", szShare, mnt_};
            if (foreground)
                args.push_back("--foreground");
            const vorntest::RunResult r = run(args);
            EXPECT_FALSE(r.timedOut) << "it mounted and served";
            EXPECT_NE(0, r.status) << r.output;
            EXPECT_NE(std::string::npos, r.output.find(mnt_)) << r.output;
            EXPECT_EQ(1, mountsAt(mnt_));
            if (mountsAt(mnt_) > 1) {
                // Take the second mount away: its daemon killed (no clean
                // unmount of its own), then the top-most mount detached.
                const std::vector<std::string> argv = MountArgv({}, szShare);
                for (pid_t p : vorntest::ProcessesRunning(argv))
                    kill(p, SIGKILL);
                WaitFor([&] { return vorntest::ProcessesRunning(argv).empty(); });
                (void)umount2(mnt_.c_str(), MNT_DETACH);
            }
        }
    }
    std::string out;
    ASSERT_EQ(0, Sh(vorntest::kAlice, "cat \"$MNT/f.txt\" && rm \"$MNT/f.txt\"", &out)) << out;
    EXPECT_EQ("first", out);
    EXPECT_EQ("first", Sandbox::ReadFile(share_ + "/#recycle/f.txt"));

    // Any file system on the mount point counts, not only one of ours.
    const std::string onTmpfs = RealPath(sb.Path("tmpfs"));
    Sandbox::MakeDirs(onTmpfs);
    ASSERT_EQ(0, mount("vorntest", onTmpfs.c_str(), "tmpfs", 0, "size=1m")) << strerror(errno);
    struct Unmount {  // whatever happens below: the sandbox goes once it is unmounted
        std::string path;
        ~Unmount() {
            while (MountTypeAt(path) != "" && umount2(path.c_str(), MNT_DETACH) == 0) {
            }
        }
    } unmount{onTmpfs};
    Sandbox::WriteFile(onTmpfs + "/kept", "on the tmpfs");
    const vorntest::RunResult overTmpfs = run({"mount", "work", onTmpfs, "--foreground"});
    EXPECT_FALSE(overTmpfs.timedOut) << "it mounted and served";
    EXPECT_NE(0, overTmpfs.status) << overTmpfs.output;
    EXPECT_NE(std::string::npos, overTmpfs.output.find(onTmpfs)) << overTmpfs.output;
    EXPECT_EQ("tmpfs", MountTypeAt(onTmpfs));
    EXPECT_EQ("on the tmpfs", Sandbox::ReadFile(onTmpfs + "/kept"));

    const struct {
        const char *share;
        std::string closed;  // the directory the message names
    } cases[] = {
        {"closed", RealPath(sb.Path("locked"))},
        {"deep", RealPath(sb.Path("shut"))},
        {"grouponly", RealPath(sb.Path("grp"))},
    };
    const std::string mnt2 = RealPath(sb.Path("mnt2"));
    Sandbox::MakeDirs(mnt2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.share);
        const vorntest::RunResult r = run({"mount", c.share, mnt2, "--foreground"});
        EXPECT_FALSE(r.timedOut) << "it mounted and served";
        EXPECT_NE(0, r.status) << r.output;
        EXPECT_TRUE(NamesDirectory(r.output, c.closed)) << r.output;
        EXPECT_EQ("", MountTypeAt(mnt2));
        if (MountTypeAt(mnt2) != "")
            (void)umount2(mnt2.c_str(), MNT_DETACH);
    }
}

}  // namespace
