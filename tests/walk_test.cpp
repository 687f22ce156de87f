// The walker: what it reports for each kind of entry and option, and that it
// stays within its descriptors, climbs back safely and never enters a mount.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "sandbox.h"

namespace vr = vornrecycle;
using vorntest::Sandbox;

namespace {

class WalkTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        top = sb.Path("top");
        Sandbox::MakeDirs(top);
    }
    vr::UniqueFd Top() { return vr::UniqueFd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
    std::string top;
};

const char *KindName(vr::WalkKind k) {
    switch (k) {
    case vr::WalkKind::kFile: return "file";
    case vr::WalkKind::kLink: return "link";
    case vr::WalkKind::kOther: return "other";
    case vr::WalkKind::kDir: return "dir";
    case vr::WalkKind::kDirPost: return "post";
    case vr::WalkKind::kMount: return "mount";
    case vr::WalkKind::kAttrDir: return "attr";
    case vr::WalkKind::kFolderFile: return "folder";
    case vr::WalkKind::kError: return "error";
    }
    return "?";
}

// "kind path" of every item, sorted (listing order is the file system's).
std::multiset<std::string> Items(int fd, const vr::WalkOptions &opts, int *pRc = nullptr,
                                 vr::WalkResult *pRes = nullptr) {
    std::multiset<std::string> out;
    const int rc = vr::Walk(
        fd, opts,
        [&](const vr::WalkItem &it) {
            out.insert(std::string(KindName(it.kind)) + " " + it.szPath);
            return vr::WalkStep::kContinue;
        },
        pRes);
    if (pRc)
        *pRc = rc;
    return out;
}

int OpenFds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the listing's own
}

// Makes a chain of nDepth directories "d" below fd from descriptors,
// closing as it goes; a file "f" at the bottom.
void MakeChain(int fd, int nDepth) {
    vr::UniqueFd cur(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < nDepth; ++i) {
        ASSERT_EQ(0, mkdirat(cur.get(), "d", 0755)) << i;
        cur.reset(openat(cur.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cur.valid()) << i;
    }
    vr::UniqueFd f(openat(cur.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
}

// Every entry kind, pre and post order, links never followed.
TEST_F(WalkTest, ReportsEachKindOnceAndFollowsNoLink) {
    Sandbox::WriteFile(top + "/a.txt", "aa");
    Sandbox::WriteFile(top + "/sub/b.txt", "bbb");
    Sandbox::MakeDirs(top + "/sub/empty");
    Sandbox::WriteFile(sb.Path("outside/secret"), "s");
    ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (top + "/out").c_str()));
    ASSERT_EQ(0, symlink("sub", (top + "/in").c_str()));
    ASSERT_EQ(0, mkfifo((top + "/sub/fifo").c_str(), 0644));
    int rc = -1;
    vr::WalkOptions opts;
    opts.blPostOrder = true;
    vr::WalkResult res;
    const std::multiset<std::string> want = {"file a.txt", "dir sub",   "file sub/b.txt", "dir sub/empty",
                                             "post sub/empty", "post sub", "other sub/fifo", "link out",
                                             "link in"};
    EXPECT_EQ(want, Items(Top().get(), opts, &rc, &res));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(7, res.nEntries);
    EXPECT_EQ(0, res.nFailed);

    // Post order comes after the content; the status is of the directory.
    std::vector<std::string> order;
    (void)vr::Walk(Top().get(), opts, [&](const vr::WalkItem &it) {
        if (it.kind == vr::WalkKind::kDir || it.kind == vr::WalkKind::kDirPost) {
            EXPECT_GE(it.dirFd, 0);
            EXPECT_TRUE(S_ISDIR(it.pSt->st_mode));
            struct stat st;
            EXPECT_EQ(0, fstatat(it.parentFd, it.szName, &st, AT_SYMLINK_NOFOLLOW));
            EXPECT_EQ(st.st_ino, it.pSt->st_ino);
        }
        if (strncmp(it.szPath, "sub", 3) == 0)
            order.push_back(std::string(KindName(it.kind)) + " " + it.szPath);
        return vr::WalkStep::kContinue;
    });
    ASSERT_FALSE(order.empty());
    EXPECT_EQ("dir sub", order.front());
    EXPECT_EQ("post sub", order.back());
}

// What "@eaDir" and the bin's "desktop.ini" are, option by option.
TEST_F(WalkTest, AttrDirAndFolderFileFollowTheirOptions) {
    Sandbox::WriteFile(top + "/desktop.ini", "x");
    Sandbox::WriteFile(top + "/d/desktop.ini", "x");
    Sandbox::WriteFile(top + "/d/@eaDir/f/VORN_DTIME", "1");
    Sandbox::WriteFile(top + "/@eaDir/g/VORN_DTIME", "1");
    struct Case {
        vr::AttrDirs attr;
        vr::FolderFile folder;
        std::multiset<std::string> want;
    };
    const std::multiset<std::string> base = {"dir d", "file d/desktop.ini"};
    auto with = [&](std::multiset<std::string> more) {
        more.insert(base.begin(), base.end());
        return more;
    };
    const Case cases[] = {
        {vr::AttrDirs::kSkip, vr::FolderFile::kSkip, with({})},
        {vr::AttrDirs::kSkip, vr::FolderFile::kFile, with({"file desktop.ini"})},
        {vr::AttrDirs::kReport, vr::FolderFile::kReport, with({"folder desktop.ini", "attr d/@eaDir", "attr @eaDir"})},
        {vr::AttrDirs::kWalk, vr::FolderFile::kSkip,
         with({"dir d/@eaDir", "dir d/@eaDir/f", "file d/@eaDir/f/VORN_DTIME", "dir @eaDir", "dir @eaDir/g",
               "file @eaDir/g/VORN_DTIME"})},
    };
    for (const Case &c : cases) {
        vr::WalkOptions opts;
        opts.attrDirs = c.attr;
        opts.folderFile = c.folder;
        int rc = -1;
        EXPECT_EQ(c.want, Items(Top().get(), opts, &rc)) << static_cast<int>(c.attr) << "/" << static_cast<int>(c.folder);
        EXPECT_EQ(0, rc);
    }
}

// Depth costs no descriptors: a deep chain and a wide level are walked
// whole with four descriptors, also in post order, and with a listing too
// big for one buffer on the way.
TEST_F(WalkTest, DeepChainWithFourDescriptors) {
    const int kDepth = 300;
    MakeChain(Top().get(), kDepth);
    for (int i = 0; i < 2000; ++i)
        Sandbox::WriteFile(top + "/d/d/w" + std::to_string(i) + "_with_a_rather_long_name_to_fill_the_buffer", "");
    vr::UniqueFd fd = Top();
    const int before = OpenFds();
    for (bool post : {false, true}) {
        vr::WalkOptions opts;
        opts.nMaxFds = 4;
        opts.blPostOrder = post;
        int maxDepth = 0, nFiles = 0, nPost = 0, maxFds = 0;
        vr::WalkResult res;
        const int rc = vr::Walk(fd.get(), opts, [&](const vr::WalkItem &it) {
            maxDepth = std::max(maxDepth, it.nDepth);
            nFiles += it.kind == vr::WalkKind::kFile;
            nPost += it.kind == vr::WalkKind::kDirPost;
            if (it.nDepth % 50 == 0 || it.nDepth == 3)
                maxFds = std::max(maxFds, OpenFds() - before);
            return vr::WalkStep::kContinue;
        }, &res);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(kDepth + 1, maxDepth);
        EXPECT_EQ(2001, nFiles);
        EXPECT_EQ(post ? kDepth : 0, nPost);
        EXPECT_LE(maxFds, 4);
        EXPECT_EQ(before, OpenFds());
    }
}

// A process limit below the walker's own budget of descriptors: when an open
// meets the limit the walker lets its shallowest descriptors go and goes on,
// so a chain deeper than the limit is walked whole and removed whole.
TEST_F(WalkTest, ProcessDescriptorLimitBelowTheBudget) {
    const int kDepth = 60;
    MakeChain(Top().get(), kDepth);
    const int rc = vorntest::RunInChild([&] {
        const struct rlimit lim = {24, 24};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 99;
        vr::UniqueFd fd = Top();
        for (bool post : {false, true}) {
            vr::WalkOptions opts;  // the default budget, above what the process may open
            opts.blPostOrder = post;
            int nDirs = 0, nFiles = 0, nPost = 0;
            vr::WalkResult res;
            EXPECT_EQ(0, vr::Walk(fd.get(), opts, [&](const vr::WalkItem &it) {
                nDirs += it.kind == vr::WalkKind::kDir;
                nFiles += it.kind == vr::WalkKind::kFile;
                nPost += it.kind == vr::WalkKind::kDirPost;
                EXPECT_NE(vr::WalkKind::kError, it.kind) << it.szPath << ": " << strerror(it.iErrno);
                return vr::WalkStep::kContinue;
            }, &res)) << "post order " << post;
            EXPECT_EQ(kDepth, nDirs);
            EXPECT_EQ(1, nFiles);
            EXPECT_EQ(post ? kDepth : 0, nPost);
            EXPECT_EQ(0, res.nFailed);
        }
        vr::RemoveStats stats;
        EXPECT_EQ(0, vr::RemoveTreeWalk(fd.get(), "d", &stats)) << strerror(errno);
        EXPECT_EQ(kDepth + 1, stats.nRemoved);
        return 0;
    });
    ASSERT_NE(99, rc) << "cannot lower the descriptor limit";
    EXPECT_EQ(0, rc);
    EXPECT_FALSE(Sandbox::Exists(top + "/d"));
}

// Directories of the chain renamed while the walker had let their
// descriptors go: the walker finds the chain again from the root, checked
// level by level; the subtree at the first level that moved fails (ESTALE),
// the rest is walked, and the result says the walk was not complete.
TEST_F(WalkTest, ChainRenamedMeanwhileFailsThatSubtreeOnly) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> renames;  // below top, or "../x" beside it
        const char *lost;
    };
    const Case cases[] = {
        {{{"a/d/d/d/d/d", "../elsewhere"}}, "a/d/d/d/d/d"},
        {{{"a/d/d/d/d/d", "../elsewhere"}, {"a/d/d", "a/x"}}, "a/d/d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lost);
        Sandbox::MakeDirs(top + "/a");
        {
            vr::UniqueFd a(open((top + "/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            MakeChain(a.get(), 20);
        }
        Sandbox::WriteFile(top + "/z1", "");
        Sandbox::WriteFile(top + "/z2", "");
        vr::WalkOptions opts;
        opts.nMaxFds = 4;
        bool moved = false;
        std::vector<std::string> errors;
        long nFiles = 0;
        vr::WalkResult res;
        const int rc = vr::Walk(Top().get(), opts, [&](const vr::WalkItem &it) {
            if (it.kind == vr::WalkKind::kError) {
                errors.push_back(it.szPath);
                EXPECT_EQ(ESTALE, it.iErrno);
                struct stat st;
                EXPECT_EQ(0, fstat(it.parentFd, &st));
            }
            nFiles += it.kind == vr::WalkKind::kFile;
            if (!moved && it.nDepth == 15) {
                moved = true;
                for (const auto &r : c.renames)
                    EXPECT_EQ(0, rename((top + "/" + r.first).c_str(), (top + "/" + r.second).c_str()));
            }
            return vr::WalkStep::kContinue;
        }, &res);
        EXPECT_TRUE(moved);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(std::vector<std::string>{c.lost}, errors);
        EXPECT_EQ(1, res.nFailed);
        EXPECT_EQ(3, nFiles);  // z1, z2 and the chain's bottom file
        vr::UniqueFd t = Top();
        vr::UniqueFd up(open(sb.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(0, vr::RemoveContentsWalk(t.get(), nullptr));
        EXPECT_EQ(0, vr::RemoveTreeWalk(up.get(), "elsewhere"));
    }
}

// A bind mount of the same file system is a mount point, by the mount id
// from statx and by the one from name_to_handle_at.
TEST_F(WalkTest, BindMountOfTheSameFileSystemIsAMount) {
    VORN_SKIP_UNLESS_ROOT();
    Sandbox::WriteFile(sb.Path("outside/keep.txt"), "keep");
    Sandbox::MakeDirs(top + "/mnt");
    Sandbox::WriteFile(top + "/f", "");
    const int rc = vorntest::RunInChild([&]() {
        if (!vorntest::EnterPrivateMountNamespace())
            return 99;
        if (mount(sb.Path("outside").c_str(), (top + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 99;
        for (bool handle : {false, true}) {
            vr::WalkNoStatxMountId(handle);
            vr::WalkResult res;
            int wrc = -1;
            EXPECT_EQ((std::multiset<std::string>{"mount mnt", "file f"}), Items(Top().get(), {}, &wrc, &res))
                << handle;
            EXPECT_EQ(0, wrc);
            EXPECT_EQ(1, res.nMounts);
            vr::UniqueFd t = Top();
            vr::UniqueFd m(openat(t.get(), "mnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_TRUE(vr::IsOtherMount(t.get(), m.get()));
        }
        vr::WalkNoStatxMountId(false);
        return 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
}

// Below a path longer than the buffer the walk goes on; the path shown is
// the end of the real one and says it was cut.
TEST_F(WalkTest, PathLongerThanTheBufferIsCutNotLost) {
    const std::string name(200, 'n');
    vr::UniqueFd cur = Top();
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(0, mkdirat(cur.get(), name.c_str(), 0755));
        cur.reset(openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    vr::UniqueFd f(openat(cur.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    cur.reset();
    bool seen = false;
    EXPECT_EQ(0, vr::Walk(Top().get(), {}, [&](const vr::WalkItem &it) {
        EXPECT_LT(strlen(it.szPath), 4096u);
        EXPECT_EQ(it.nDepth * 201 - 1 > 4095, it.blPathCut) << it.nDepth;
        if (it.kind == vr::WalkKind::kFile) {
            seen = true;
            EXPECT_TRUE(it.blPathCut);
            const std::string p = it.szPath;
            EXPECT_EQ("/leaf", p.substr(p.size() - 5));
            EXPECT_EQ(name, p.substr(0, 200));
        }
        return vr::WalkStep::kContinue;
    }));
    EXPECT_TRUE(seen);
}

// Failures fail their entry and the walk goes on; kStop and kSkip are
// honoured; kRepeat lists a directory again.
TEST_F(WalkTest, FailuresStepsAndRepeat) {
    for (const char *d : {"a", "b", "c"})
        Sandbox::WriteFile(top + "/" + d + "/f", "");
    // A listing that fails: the second getdents64 of the walk is the first
    // of a directory below the root's first listing call.
    {
        vr::sys::FaultArm("getdents@2", EIO);
        int rc = 0;
        vr::WalkResult res;
        const std::multiset<std::string> items = Items(Top().get(), {}, &rc, &res);
        vr::sys::FaultDisarm();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(1, res.nFailed);
        EXPECT_EQ(1u, items.count("error a") + items.count("error b") + items.count("error c"));
        EXPECT_EQ(2u, items.count("file a/f") + items.count("file b/f") + items.count("file c/f"));
    }
    {
        vr::sys::FaultArm("openat@3", EMFILE);  // root dup, first dir, second dir
        int rc = 0;
        vr::WalkResult res;
        const std::multiset<std::string> items = Items(Top().get(), {}, &rc, &res);
        vr::sys::FaultDisarm();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(1, res.nFailed);
        EXPECT_EQ(5u, items.size());
    }
    int n = 0;
    vr::WalkResult res;
    EXPECT_EQ(-1, vr::Walk(Top().get(), {}, [&](const vr::WalkItem &) {
        ++n;
        return vr::WalkStep::kStop;
    }, &res));
    EXPECT_EQ(1, n);
    EXPECT_TRUE(res.blStopped);
    n = 0;
    EXPECT_EQ(0, vr::Walk(Top().get(), {}, [&](const vr::WalkItem &it) {
        ++n;
        return it.kind == vr::WalkKind::kDir ? vr::WalkStep::kSkip : vr::WalkStep::kContinue;
    }));
    EXPECT_EQ(3, n);
    vr::WalkOptions post;
    post.blPostOrder = true;
    std::map<std::string, int> passes;
    EXPECT_EQ(0, vr::Walk(Top().get(), post, [&](const vr::WalkItem &it) {
        if (it.kind != vr::WalkKind::kDirPost)
            return vr::WalkStep::kContinue;
        ++passes[it.szPath];
        return it.nPass < 1 ? vr::WalkStep::kRepeat : vr::WalkStep::kContinue;
    }));
    EXPECT_EQ((std::map<std::string, int>{{"a", 2}, {"b", 2}, {"c", 2}}), passes);
}

// Without status calls a removal walk still learns each entry's type.
TEST_F(WalkTest, NoStatusCallsForFilesWhenAsked) {
    Sandbox::WriteFile(top + "/d/f", "x");
    ASSERT_EQ(0, symlink("/", (top + "/l").c_str()));
    vr::WalkOptions opts;
    opts.blStatEntries = false;
    vr::sys::FaultArm("", 0);
    int rc = -1;
    EXPECT_EQ((std::multiset<std::string>{"dir d", "file d/f", "link l"}), Items(Top().get(), opts, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, vr::sys::FaultCalls(vr::sys::kFstatat));  // d is opened at once
    vr::sys::FaultDisarm();
}

// A one-level listing: directories are reported and never entered, whatever
// the visitor answers; links stay links; a root whose listing fails is an
// error at depth 0.
TEST_F(WalkTest, ListDirStaysOnOneLevel) {
    Sandbox::WriteFile(top + "/d/inner", "");
    Sandbox::WriteFile(top + "/f", "");
    Sandbox::MakeDirs(top + "/@eaDir/f");
    ASSERT_EQ(0, symlink("d", (top + "/l").c_str()));
    vr::WalkOptions opts;
    opts.blPostOrder = true;
    opts.attrDirs = vr::AttrDirs::kReport;
    std::multiset<std::string> items;
    vr::WalkResult res;
    EXPECT_EQ(0, vr::ListDir(Top().get(), opts, [&](const vr::WalkItem &it) {
        EXPECT_EQ(1, it.nDepth);
        items.insert(std::string(KindName(it.kind)) + " " + it.szPath);
        return vr::WalkStep::kContinue;
    }, &res));
    EXPECT_EQ((std::multiset<std::string>{"dir d", "file f", "attr @eaDir", "link l"}), items);
    EXPECT_EQ(4, res.nEntries);

    // Names only: the same listing with no directory opened; a walk that
    // enters directories ignores the option.
    items.clear();
    opts.blNamesOnly = true;
    vr::UniqueFd t = Top();
    vr::sys::FaultArm("", 0);
    EXPECT_EQ(0, vr::ListDir(t.get(), opts, [&](const vr::WalkItem &it) {
        items.insert(std::string(KindName(it.kind)) + " " + it.szPath);
        EXPECT_EQ(-1, it.dirFd);
        return vr::WalkStep::kContinue;
    }, &res));
    EXPECT_EQ(1, vr::sys::FaultCalls(vr::sys::kOpenat));  // the walker's own of the root only
    vr::sys::FaultDisarm();
    EXPECT_EQ((std::multiset<std::string>{"dir d", "file f", "attr @eaDir", "link l"}), items);
    items.clear();
    EXPECT_EQ(0, vr::Walk(t.get(), opts, [&](const vr::WalkItem &it) {
        items.insert(std::string(KindName(it.kind)) + " " + it.szPath);
        return vr::WalkStep::kContinue;
    }));
    EXPECT_EQ(1u, items.count("file d/inner"));

    items.clear();
    vr::sys::FaultArm("getdents@1", EIO);
    const int rc = vr::ListDir(Top().get(), {}, [&](const vr::WalkItem &it) {
        items.insert(std::string(KindName(it.kind)) + " " + std::to_string(it.nDepth) + " " + it.szName +
                     " " + std::to_string(it.iErrno));
        return vr::WalkStep::kContinue;
    }, &res);
    vr::sys::FaultDisarm();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ((std::multiset<std::string>{"error 0 . " + std::to_string(EIO)}), items);
    EXPECT_EQ(1, res.nFailed);
}

// RemoveInspected removes only what was inspected.
TEST_F(WalkTest, RemoveInspectedChecksTheInode) {
    Sandbox::MakeDirs(top + "/a");
    Sandbox::MakeDirs(top + "/b");
    Sandbox::WriteFile(top + "/f", "");
    vr::UniqueFd t = Top();
    struct stat a, f;
    ASSERT_EQ(0, fstatat(t.get(), "a", &a, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, fstatat(t.get(), "f", &f, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, renameat2(t.get(), "a", t.get(), "b", RENAME_EXCHANGE));
    EXPECT_EQ(-1, vr::RemoveInspected(t.get(), "a", &a));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_TRUE(Sandbox::Exists(top + "/a"));
    EXPECT_EQ(0, vr::RemoveInspected(t.get(), "b", &a));
    EXPECT_FALSE(Sandbox::Exists(top + "/b"));
    EXPECT_EQ(0, vr::RemoveInspected(t.get(), "f", &f));
    EXPECT_EQ(-1, vr::RemoveInspected(t.get(), "f", &f));
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace
