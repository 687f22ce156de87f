// The directories a process's movers keep open between calls. Each case
// runs its calls in one child process, so the second call finds what the
// first one held: whatever a user changed in between (the bin's directories
// are partly theirs), every file lands where its path names, inside the
// bin; the caller's rights on the share's path are asked on every call; and
// nothing is held once the process has been idle for a second.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_dircache.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Caller;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

const Caller kAlice{1001, 100, {100}};

bool BackToRoot() {
    return seteuid(0) == 0 && setegid(0) == 0 && setgroups(0, nullptr) == 0;
}

// A file of alice's at rel below share, in directories of hers (0755).
void AliceFile(const std::string &share, const std::string &rel) {
    const std::string path = share + "/" + rel;
    Sandbox::WriteFile(path, rel);
    ASSERT_EQ(0, chown(path.c_str(), kAlice.uid, kAlice.gid));
    for (std::string dir = path.substr(0, path.rfind('/')); dir.size() > share.size();
         dir = dir.substr(0, dir.rfind('/')))
        ASSERT_EQ(0, chown(dir.c_str(), kAlice.uid, kAlice.gid));
}

int MoveAsAlice(const std::string &share, const std::string &rel) {
    if (!BecomeCaller(kAlice))
        return -100;
    const int rc = VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0);
    if (!BackToRoot())
        return -101;
    return rc;
}

// How many mappings of this process are of files below dir.
int MapsInto(const std::string &dir) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find(dir + "/");
        n += at != std::string::npos && line[at - 1] == ' ';
    }
    return n;
}

// How many descriptors of this process lead into dir.
int FdsInto(const std::string &dir) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        if (len <= 0)
            continue;
        target[len] = '\0';
        n += strncmp(target, dir.c_str(), dir.size()) == 0 && (target[dir.size()] == '/' || !target[dir.size()]);
    }
    closedir(d);
    return n;
}

// Between two moves of alice's files, alice changes the bin: its
// directory of her files, or the bin itself. The second file must land
// where its path names in the bin as it is then, never in what was moved
// away; or, where the bin's place holds a link, stay where it was.
TEST(HeldDirsTest, ChangesBetweenCallsAreSeen) {
    VORN_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        const char *dir;  // the source directory of both files, below the share
        // As alice, in the child; share and the place things are moved to.
        std::function<int(const std::string &share, const std::string &away)> change;
        const char *second;   // where the second file is then, below the share
        const char *firstAt;  // and the first, below the share
    };
    const Case cases[] = {
        {"nothing changed", "docs", [](const std::string &, const std::string &) { return 0; },
         "#recycle/docs/f2", "#recycle/docs/f1"},
        {"target renamed out of the bin", "docs",
         [](const std::string &s, const std::string &away) { return rename((s + "/#recycle/docs").c_str(), away.c_str()); },
         "#recycle/docs/f2", "away/f1"},
        {"target replaced by a link to it", "docs",
         [](const std::string &s, const std::string &away) {
             return rename((s + "/#recycle/docs").c_str(), away.c_str()) ||
                    symlink(away.c_str(), (s + "/#recycle/docs").c_str());
         },
         "#recycle/docs_1/f2", "away/f1"},
        {"target replaced by another directory of hers", "docs",
         [](const std::string &s, const std::string &away) {
             return rename((s + "/#recycle/docs").c_str(), away.c_str()) ||
                    mkdir((s + "/#recycle/docs").c_str(), 0755);
         },
         "#recycle/docs/f2", "away/f1"},
        {"target opened to everyone", "docs",
         [](const std::string &s, const std::string &) { return chmod((s + "/#recycle/docs").c_str(), 0777); },
         "#recycle/docs/f2", "#recycle/docs_1/f1"},
        {"directory above the target replaced by a link", "docs/sub",
         [](const std::string &s, const std::string &away) {
             return rename((s + "/#recycle/docs").c_str(), away.c_str()) ||
                    symlink(away.c_str(), (s + "/#recycle/docs").c_str());
         },
         "#recycle/docs_1/sub/f2", "away/sub/f1"},
        {"bin renamed away", "docs",
         [](const std::string &s, const std::string &away) { return rename((s + "/#recycle").c_str(), away.c_str()); },
         "#recycle/docs/f2", "away/docs/f1"},
        {"bin replaced by a directory of hers", "docs",
         [](const std::string &s, const std::string &away) {
             return rename((s + "/#recycle").c_str(), away.c_str()) || mkdir((s + "/#recycle").c_str(), 0777);
         },
         "#recycle/docs/f2", "away/docs/f1"},
        {"bin replaced by a link to it", "docs",
         [](const std::string &s, const std::string &away) {
             return rename((s + "/#recycle").c_str(), away.c_str()) ||
                    symlink(away.c_str(), (s + "/#recycle").c_str());
         },
         "docs/f2", "away/docs/f1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        const std::string share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        const std::string dir = c.dir;
        AliceFile(share, dir + "/f1");
        AliceFile(share, dir + "/f2");
        const std::string away = share + "/away";
        const int rc = vorntest::RunInChild([&]() -> int {
            if (MoveAsAlice(share, dir + "/f1") != 0)
                return 1;
            if (vr::HeldDirsCount() < 3)  // the share, the bin, the target at least
                return 2;
            if (!BecomeCaller(kAlice))
                return 100;
            const int changed = c.change(share, away);
            if (!BackToRoot())
                return 101;
            if (changed != 0)
                return 3;
            const int second = MoveAsAlice(share, dir + "/f2");
            // A link where the bin should be refuses the move; anything
            // else is made right and the file goes.
            return std::string(c.second) == dir + "/f2" ? (second == -1 ? 0 : 4) : (second == 0 ? 0 : 5);
        });
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(Sandbox::Exists(share + "/" + c.second)) << c.second;
        EXPECT_TRUE(Sandbox::Exists(share + "/" + c.firstAt)) << c.firstAt;
        // What was moved away holds the first file alone.
        const std::string first = share + "/" + c.firstAt;
        if (std::string(c.firstAt).compare(0, 5, "away/") == 0) {
            EXPECT_FALSE(Sandbox::Exists(first.substr(0, first.rfind('/')) + "/f2"));
        }
    }
}

// The target directory's "@eaDir" is held with it for the stamps. Between
// two moves alice (who owns the target directory) renames it, or puts a link
// or another directory of hers in its place: the second stamp goes to the
// "@eaDir" the directory has then, never through a link, and nothing is
// written into the one renamed away.
TEST(HeldDirsTest, AHeldAttributeDirectoryChangedBetweenCallsIsNotWrittenTo) {
    VORN_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        std::function<int(const std::string &docs, const std::string &elsewhere)> change;
        bool stamped;  // the second file's stamp is in docs/@eaDir
    };
    const Case cases[] = {
        {"renamed", [](const std::string &d, const std::string &) {
             return rename((d + "/@eaDir").c_str(), (d + "/old").c_str());
         }, true},
        {"replaced by a link", [](const std::string &d, const std::string &e) {
             return rename((d + "/@eaDir").c_str(), (d + "/old").c_str()) ||
                    symlink(e.c_str(), (d + "/@eaDir").c_str());
         }, false},
        {"replaced by another directory", [](const std::string &d, const std::string &) {
             return rename((d + "/@eaDir").c_str(), (d + "/old").c_str()) || mkdir((d + "/@eaDir").c_str(), 0755);
         }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        const std::string share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        AliceFile(share, "docs/f1");
        AliceFile(share, "docs/f2");
        AliceFile(share, "elsewhere/keep");
        const std::string docs = share + "/#recycle/docs";
        const std::string elsewhere = share + "/elsewhere";
        const int rc = vorntest::RunInChild([&]() -> int {
            if (MoveAsAlice(share, "docs/f1") != 0)
                return 1;
            if (!Sandbox::Exists(docs + "/@eaDir/f1/VORN_DTIME"))
                return 2;
            // A second move from there: the "@eaDir" is held from now on.
            if (MoveAsAlice(share, "docs/f2") != 0)
                return 3;
            if (vr::HeldDirsCount() < 4)  // the share, the bin, the target and its @eaDir
                return 4;
            if (!BecomeCaller(kAlice))
                return 100;
            const int changed = c.change(docs, elsewhere);
            if (!BackToRoot())
                return 101;
            if (changed != 0)
                return 5;
            Sandbox::WriteFile(share + "/docs/f3", "3");
            if (chown((share + "/docs/f3").c_str(), kAlice.uid, kAlice.gid) != 0)
                return 6;
            return MoveAsAlice(share, "docs/f3") == 0 ? 0 : 7;
        });
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(Sandbox::Exists(docs + "/f3"));
        EXPECT_EQ(c.stamped, Sandbox::Exists(docs + "/@eaDir/f3/VORN_DTIME"));
        EXPECT_TRUE(Sandbox::Exists(docs + "/old/f2/VORN_DTIME"));
        EXPECT_FALSE(Sandbox::Exists(docs + "/old/f3"));
        EXPECT_FALSE(Sandbox::Exists(elsewhere + "/f3"));
    }
}

// The caller's right to search the share's path is asked on every call:
// what the first call held does not let the second one through.
TEST(HeldDirsTest, TheCallersSearchRightIsAskedOnEveryCall) {
    VORN_SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        const char *closed;  // below the sandbox: made 0700 (root's) between the calls
    };
    const Case cases[] = {{"a parent of the share", "volume1"}, {"the share itself", "volume1/work"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        const std::string share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        AliceFile(share, "docs/f1");
        AliceFile(share, "docs/f2");
        const std::string closed = sb.Path(c.closed);
        const int rc = vorntest::RunInChild([&]() -> int {
            if (MoveAsAlice(share, "docs/f1") != 0)
                return 1;
            if (chmod(closed.c_str(), 0700) != 0)
                return 2;
            VLIBCErrSetEx(0, "", 0);
            if (MoveAsAlice(share, "docs/f2") != -1)
                return 3;
            return VLIBCErrGet() == ERR_STAT_FAILED ? 0 : 4;
        });
        EXPECT_EQ(0, rc);
        ASSERT_EQ(0, chmod(closed.c_str(), 0755));
        EXPECT_TRUE(Sandbox::Exists(share + "/docs/f2"));
        EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/docs/f2"));
    }
}

// Once idle for about a second the process holds nothing of the share: no
// descriptor leads into its volume, and the volume can be unmounted (no
// lazy unmount), nor does a mapping (the mass-deletion alarm's counts, on
// at its defaults).
TEST(HeldDirsTest, IdleDirectoriesAreLetGoAndTheVolumeUnmounts) {
    VORN_SKIP_UNLESS_ROOT();
    Sandbox sb;
    const std::string volume = sb.Path("volume1");
    Sandbox::MakeDirs(volume);
    const int rc = vorntest::RunInChild([&]() -> int {
        if (!vorntest::EnterPrivateMountNamespace() || mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16m") != 0)
            return 99;
        const std::string share = sb.AddShare("work", "volume1/work");
        Sandbox::WriteFile(share + "/docs/f1", "1");
        Sandbox::WriteFile(share + "/docs/f2", "2");
        if (FdsInto(volume) != 0)
            return 7;
        if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), "docs/f1", 0, 0) != 0 ||
            VORNRecycleUnlinkFileWithSharePath(share.c_str(), "docs/f2", 0, 0) != 0)
            return 1;
        if (FdsInto(volume) == 0 || vr::HeldDirsCount() == 0 || MapsInto(volume) == 0)
            return 2;  // held between the calls
        if (umount2(volume.c_str(), 0) == 0 || errno != EBUSY)
            return 3;
        // The reapers look four times a second; a loaded machine may hold
        // their threads back a little longer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (int i = 0; i < 20 && (vr::HeldDirsCount() != 0 || FdsInto(volume) != 0 || MapsInto(volume) != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (vr::HeldDirsCount() != 0)
            return 4;
        if (FdsInto(volume) != 0)
            return 5;
        if (MapsInto(volume) != 0)
            return 8;
        if (umount2(volume.c_str(), 0) != 0)
            return 6;
        return 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
}

// Threads of several callers move at once through what the process holds:
// each file lands in its own directory of the bin with that directory's
// rights, and each thread keeps its identity.
TEST(HeldDirsTest, ThreadsOfSeveralCallersMoveAtOnce) {
    VORN_SKIP_UNLESS_ROOT();
    Sandbox sb;
    const std::string share = sb.AddShare("work", "volume1/work");
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    constexpr int kFiles = 150;
    const ThreadUser users[] = {{1001, 100, {100}}, {1002, 100, {100}}};
    Sandbox::MakeDirs(share + "/common", 0777);
    ASSERT_EQ(0, chmod((share + "/common").c_str(), 01777));
    for (const ThreadUser &u : users) {
        const std::string own = share + "/u" + std::to_string(u.uid);
        for (int i = 0; i < kFiles; ++i) {
            for (const std::string &dir : {own, share + "/common"}) {
                const std::string path = dir + "/f" + std::to_string(u.uid) + "_" + std::to_string(i);
                Sandbox::WriteFile(path, "x");
                ASSERT_EQ(0, chown(path.c_str(), u.uid, u.gid));
            }
        }
        ASSERT_EQ(0, chown(own.c_str(), u.uid, u.gid));
        ASSERT_EQ(0, chmod(own.c_str(), 0700));
    }
    const int rc = vorntest::RunInChild([&]() -> int {
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (const ThreadUser &u : users) {
            threads.emplace_back([&, u] {
                const int r = OnThreadAs(u, [&]() -> int {
                    for (int i = 0; i < kFiles; ++i) {
                        const std::string name = "f" + std::to_string(u.uid) + "_" + std::to_string(i);
                        for (const std::string &dir : {"u" + std::to_string(u.uid), std::string("common")}) {
                            if (geteuid() != u.uid)
                                return 2;
                            if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), (dir + "/" + name).c_str(), 0, 0) !=
                                0)
                                return 1;
                        }
                    }
                    return 0;
                });
                if (r != 0)
                    failed = r;
            });
        }
        for (std::thread &t : threads)
            t.join();
        return failed.load();
    });
    EXPECT_EQ(0, rc);
    for (const ThreadUser &u : users) {
        const std::string binOwn = share + "/#recycle/u" + std::to_string(u.uid);
        struct stat st;
        ASSERT_EQ(0, lstat(binOwn.c_str(), &st));
        EXPECT_EQ(u.uid, st.st_uid);
        EXPECT_EQ(0700u, st.st_mode & 07777);
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "/f" + std::to_string(u.uid) + "_" + std::to_string(i);
            EXPECT_TRUE(Sandbox::Exists(binOwn + name)) << name;
            EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/common" + name)) << name;
        }
    }
}

}  // namespace
