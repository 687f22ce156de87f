// vornrecycle mount: programs nobody here wrote, run as an ordinary user
// through a FUSE mount of a sandbox share (the fixture: mount_fixture.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_journal.h"
#include "internal/unique.h"
#include "mount_fixture.h"
#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::Content;
using vorntest::kAlice;
using vorntest::kBob;
using vorntest::kUsers;
using vorntest::MountTest;
using vorntest::MountTypeAt;
using vorntest::ProcessesRunning;
using vorntest::RandomBytes;
using vorntest::RunCapture;
using vorntest::Sandbox;
using vorntest::Snapshot;
using vorntest::Tree;
using vorntest::WaitFor;

namespace {

// Real deleting programs through the mount as alice: what each removed is in
// the bin, what it kept is untouched.
TEST_F(MountTest, ProgramsDeleteIntoTheBin) {
    START_MOUNT();
    const std::string src = sb.Path("src");  // rsync's source, outside the share
    Sandbox::WriteFile(src + "/keep.txt", "kept as is");
    Sandbox::WriteFile(src + "/sub/same.bin", RandomBytes(5000, 1));
    Sandbox::WriteFile(src + "/changed.txt", "the new text");
    Chown(src, kAlice);
    ASSERT_EQ(0, Sh(0, "touch -d @1500000000 \"$SB/src/changed.txt\""));

    struct Case {
        const char *name;
        std::function<void()> setUp;
        std::string script;                         // run as alice
        std::set<std::string> gone;                 // what leaves the share
        std::map<std::string, std::string> changed; // rel -> new content
        std::map<std::string, std::string> kept;    // rel -> the old content, in the bin
    } cases[] = {
        {"rm -rf",
         [&] {
             Sandbox::WriteFile(share_ + "/rmtree/a.txt", "a");
             Sandbox::WriteFile(share_ + "/rmtree/sub/b.bin", RandomBytes(70000, 2));
             Sandbox::WriteFile(share_ + "/rmtree/sub/deeper/c", "");
             ASSERT_EQ(0, symlink("a.txt", (share_ + "/rmtree/link").c_str()));
             Sandbox::WriteFile(share_ + "/rmtree_neighbour.txt", "stays");
         },
         "rm -rf \"$MNT/rmtree\"",
         {"rmtree", "rmtree/a.txt", "rmtree/sub", "rmtree/sub/b.bin", "rmtree/sub/deeper", "rmtree/sub/deeper/c",
          "rmtree/link"},
         {}, {}},
        {"find -delete",
         [&] {
             Sandbox::WriteFile(share_ + "/findtree/x.tmp", "x");
             Sandbox::WriteFile(share_ + "/findtree/keep.c", "int main;");
             Sandbox::WriteFile(share_ + "/findtree/d/y.tmp", "y");
         },
         "find \"$MNT/findtree\" -name '*.tmp' -delete", {"findtree/x.tmp", "findtree/d/y.tmp"}, {}, {}},
        {"rsync -a --delete",
         [&] {
             ASSERT_EQ(0, Sh(0, "mkdir -p \"$SHARE/dst\" && cp -a \"$SB/src/.\" \"$SHARE/dst/\""));
             Sandbox::WriteFile(share_ + "/dst/changed.txt", "the old text");
             Sandbox::WriteFile(share_ + "/dst/extra.txt", "only in dst");
             Sandbox::WriteFile(share_ + "/dst/sub/extra.bin", RandomBytes(9000, 3));
             Sandbox::WriteFile(share_ + "/dst/olddir/f", "f");
         },
         "rsync -a --delete \"$SB/src/\" \"$MNT/dst/\"",
         {"dst/extra.txt", "dst/sub/extra.bin", "dst/olddir", "dst/olddir/f"},
         {{"dst/changed.txt", "the new text"}},
         {{"dst/changed.txt", "the old text"}}},  // rsync renames its new copy over the old
        {"git clean -fdx",
         [&] {
             Sandbox::WriteFile(share_ + "/repo/tracked.c", "int x;");
             Sandbox::WriteFile(share_ + "/repo/.gitignore", "*.o\n");
             ASSERT_EQ(0, Sh(0, "cd \"$SHARE/repo\" && git init -q . && git add -A && "
                                "git -c user.name=t -c user.email=t@t commit -qm init"));
             Sandbox::WriteFile(share_ + "/repo/tracked.o", "object");
             Sandbox::WriteFile(share_ + "/repo/untracked.txt", "notes");
             Sandbox::WriteFile(share_ + "/repo/build/out/x.o", "deep object");
         },
         "cd \"$MNT/repo\" && git clean -fdxq",
         {"repo/tracked.o", "repo/untracked.txt", "repo/build", "repo/build/out", "repo/build/out/x.o"},
         {}, {}},
        {"python os.remove",
         [&] { Sandbox::WriteFile(share_ + "/py/p.txt", "python"); },
         "/usr/bin/python3 -c 'import os, sys; os.remove(sys.argv[1])' \"$MNT/py/p.txt\"", {"py/p.txt"}, {}, {}},
    };
    std::set<std::string> binned;  // the files the programs sent to the bin
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        Chown(share_, kAlice);
        // The bin stays root's: one of anybody else's would be set aside.
        ASSERT_EQ(0, Sh(0, "[ ! -d \"$SHARE/#recycle\" ] || chown 0:0 \"$SHARE/#recycle\""));
        const Tree before = Snapshot(share_, true);
        for (const std::string &g : c.gone)
            if (before.count(g) && before.at(g)[0] == 'f')
                binned.insert(g);
        const Tree binBefore = Snapshot(share_ + "/#recycle", false);
        std::string out;
        ASSERT_EQ(0, Sh(kAlice, c.script, &out)) << out;
        Tree after = Snapshot(share_, true);
        ExpectGoneToBin(before, after, binBefore, c.gone, c.kept);
        Tree expected = before;
        for (const std::string &g : c.gone)
            expected.erase(g);
        for (const auto &kv : c.changed) {
            ASSERT_TRUE(after.count(kv.first)) << kv.first;
            EXPECT_EQ(kv.second, Content(after[kv.first]));
            after.erase(kv.first);
            expected.erase(kv.first);
        }
        EXPECT_EQ(expected, after);
    }
    // rsync left dst exactly as its source.
    EXPECT_EQ(Snapshot(src, false), Snapshot(share_ + "/dst", false));

    // What the administrator sees: every file the programs deleted is listed,
    // with its deletion stamp.
    std::string out;
    ASSERT_EQ(0, RunCapture({VORN_TOOL_PATH, "list", "work", "--json"}, &out)) << out;
    std::map<std::string, std::string> rows;  // path -> its JSON line
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::string key = "\"path\":\"";
        const size_t at = line.find(key);
        ASSERT_NE(std::string::npos, at) << line;
        const size_t end = line.find('"', at + key.size());
        rows[line.substr(at + key.size(), end - at - key.size())] = line;
    }
    EXPECT_FALSE(binned.empty());
    for (const std::string &g : binned) {
        ASSERT_TRUE(rows.count(g)) << g << " is not listed\n" << out;
        EXPECT_EQ(std::string::npos, rows[g].find("\"deleted\":null")) << rows[g];
    }
    ASSERT_EQ(0, RunCapture({VORN_TOOL_PATH, "list", "work"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("dst/olddir/f\n")) << out;
}

// The caller's rights hold: the kernel and the library judge alice, not the
// root daemon; root through the mount may delete what she may not.
TEST_F(MountTest, DeletionsKeepTheCallersRights) {
    Sandbox::MakeDirs(share_ + "/sticky");
    ASSERT_EQ(0, chmod((share_ + "/sticky").c_str(), 01777));
    Sandbox::WriteFile(share_ + "/sticky/bob.txt", "bob's", 0666);
    Sandbox::WriteFile(share_ + "/sticky/alice.txt", "alice's", 0644);
    ASSERT_EQ(0, chown((share_ + "/sticky/bob.txt").c_str(), kBob, kUsers));
    ASSERT_EQ(0, chown((share_ + "/sticky/alice.txt").c_str(), kAlice, kUsers));
    Sandbox::MakeDirs(share_ + "/locked", 0755);
    Sandbox::WriteFile(share_ + "/locked/mine.txt", "hers, in root's directory", 0666);
    ASSERT_EQ(0, chown((share_ + "/locked/mine.txt").c_str(), kAlice, kUsers));
    // A directory only group 5000 may write.
    Sandbox::MakeDirs(share_ + "/team", 0775);
    ASSERT_EQ(0, chown((share_ + "/team").c_str(), 0, 5000));
    for (const char *szFile : {"team/a.txt", "team/b.txt"}) {
        Sandbox::WriteFile(share_ + "/" + szFile, szFile, 0644);
        ASSERT_EQ(0, chown((share_ + "/" + szFile).c_str(), kAlice, kUsers));
    }
    START_MOUNT();

    const struct {
        uid_t who;
        const char *rel;
        bool deleted;
        const char *groups;
    } cases[] = {
        {kAlice, "sticky/bob.txt", false, nullptr},  // another user's file in a sticky directory
        {kAlice, "locked/mine.txt", false, nullptr}, // a directory she cannot write
        {kAlice, "sticky/alice.txt", true, nullptr},
        {kAlice, "team/a.txt", false, nullptr},      // writable only through a group she lacks
        {kAlice, "team/b.txt", true, "5000"},        // and through a group she has
        {0, "sticky/bob.txt", true, nullptr},
        {0, "locked/mine.txt", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rel) + " by uid " + std::to_string(c.who));
        const std::string before = Sandbox::ReadFile(share_ + "/" + c.rel);
        std::string out;
        const int rc = Sh(c.who, std::string("rm -f \"$MNT/") + c.rel + "\"", &out, c.groups);
        if (c.deleted) {
            EXPECT_EQ(0, rc) << out;
            EXPECT_FALSE(Sandbox::Exists(share_ + "/" + c.rel));
            EXPECT_EQ(before, Sandbox::ReadFile(share_ + "/#recycle/" + c.rel));
        } else {
            EXPECT_NE(0, rc);
            EXPECT_NE(std::string::npos, out.find("Permission denied")) << out;
            EXPECT_EQ(before, Sandbox::ReadFile(share_ + "/" + c.rel));
            EXPECT_FALSE(Sandbox::Exists(share_ + "/#recycle/" + c.rel));
        }
    }
    // A link goes to the bin with the same check of her right, and a refusal
    // reaches her.
    ASSERT_EQ(0, symlink("bob.txt", (share_ + "/sticky/bob.link").c_str()));
    ASSERT_EQ(0, lchown((share_ + "/sticky/bob.link").c_str(), kBob, kUsers));
    std::string linkOut;
    EXPECT_NE(0, Sh(kAlice, "rm -f \"$MNT/sticky/bob.link\"", &linkOut));
    EXPECT_NE(std::string::npos, linkOut.find("Permission denied")) << linkOut;
    EXPECT_TRUE(Sandbox::Exists(share_ + "/sticky/bob.link"));

    // Each refusal is logged with the decoded error record.
    const std::string log = Sandbox::ReadFile(sb.Path("mount.log"));
    EXPECT_NE(std::string::npos,
              log.find("sticky/bob.txt of share work not moved to the bin: ERR_PERMISSION_DENIED (0x0300)"))
        << log;

    // Other operations run as alice too: her files are hers, root's are not.
    std::string out;
    EXPECT_EQ(0, Sh(kAlice, "echo x > \"$MNT/sticky/new.txt\" && mkdir \"$MNT/sticky/nd\"", &out)) << out;
    struct stat st;
    ASSERT_EQ(0, lstat((share_ + "/sticky/new.txt").c_str(), &st));
    EXPECT_EQ(kAlice, st.st_uid);
    EXPECT_EQ(kUsers, st.st_gid);
    EXPECT_NE(0, Sh(kAlice, "echo x > \"$MNT/locked/new.txt\"", &out));
    EXPECT_NE(0, Sh(kAlice, "chmod 777 \"$MNT/locked\"", &out));
    EXPECT_NE(0, Sh(kAlice, "mv \"$MNT/sticky/nd\" \"$MNT/locked/nd\"", &out));
    EXPECT_FALSE(Sandbox::Exists(share_ + "/locked/new.txt"));

    // Bob's private directory is closed to her through the mount as on the
    // share: no listing, no lookup, no reading.
    Sandbox::WriteFile(share_ + "/bobs/secret.txt", "bob only");
    ASSERT_EQ(0, chown((share_ + "/bobs").c_str(), kBob, kUsers));
    ASSERT_EQ(0, chmod((share_ + "/bobs").c_str(), 0700));
    EXPECT_NE(0, Sh(kAlice, "ls \"$MNT/bobs\"", &out));
    EXPECT_NE(0, Sh(kAlice, "cat \"$MNT/bobs/secret.txt\"", &out));
    EXPECT_EQ(std::string::npos, out.find("bob only")) << out;
    EXPECT_NE(0, Sh(kAlice, "cd \"$MNT/bobs\"", &out));
    EXPECT_EQ(0, Sh(kBob, "cat \"$MNT/bobs/secret.txt\"", &out)) << out;

    // Her write to root's set-user-ID file takes the bit away, as on the
    // share: the write is hers, not the daemon's.
    Sandbox::WriteFile(share_ + "/sticky/suid", "#!/bin/sh\n", 0777);
    ASSERT_EQ(0, chmod((share_ + "/sticky/suid").c_str(), 04777));
    EXPECT_EQ(0, Sh(kAlice, "echo 'echo owned' >> \"$MNT/sticky/suid\"", &out)) << out;
    ASSERT_EQ(0, lstat((share_ + "/sticky/suid").c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    // Without the right to write it she cannot take the bit away.
    Sandbox::WriteFile(share_ + "/sticky/suid2", "#!/bin/sh\n", 0755);
    ASSERT_EQ(0, chmod((share_ + "/sticky/suid2").c_str(), 04755));
    EXPECT_NE(0, Sh(kAlice, "chmod u-s \"$MNT/sticky/suid2\"", &out));
    ASSERT_EQ(0, lstat((share_ + "/sticky/suid2").c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);

    // In the bin, deleting is for good.
    const Tree binBefore = Snapshot(share_ + "/#recycle", false);
    EXPECT_EQ(0, Sh(kAlice, "rm \"$MNT/#recycle/sticky/alice.txt\"", &out)) << out;
    Tree expected = binBefore;
    expected.erase("sticky/alice.txt");
    EXPECT_EQ(expected, Snapshot(share_ + "/#recycle", false));
}

// Writes, renames and reads through the mount are the share's bytes; the
// other operations land on the share as they were asked.
TEST_F(MountTest, ReadsWritesAndRenamesPassThrough) {
    START_MOUNT();
    const std::string src = sb.Path("src");
    const size_t sizes[] = {0, 1, 4095, 4096, 131072 + 17, (3u << 20) + 5};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
        Sandbox::WriteFile(src + "/f" + std::to_string(i), RandomBytes(sizes[i], 10 + static_cast<unsigned>(i)));
    Sandbox::MakeDirs(sb.Path("out"), 0777);
    std::string out;
    ASSERT_EQ(0, Sh(kAlice, "mkdir \"$MNT/io\" && cp \"$SB\"/src/f* \"$MNT/io/\"", &out)) << out;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        const std::string n = "f" + std::to_string(i);
        EXPECT_EQ(Sandbox::ReadFile(src + "/" + n), Sandbox::ReadFile(share_ + "/io/" + n)) << n;
    }

    // Overwrite in the middle, append, truncate, rename; then read back.
    std::string big = Sandbox::ReadFile(src + "/f5");
    const std::string patch = RandomBytes(70000, 99);
    Sandbox::WriteFile(src + "/patch", patch);
    ASSERT_EQ(0, Sh(kAlice,
                    "dd if=\"$SB/src/patch\" of=\"$MNT/io/f5\" bs=1000 seek=1000 conv=notrunc status=none && "
                    "printf tail >> \"$MNT/io/f5\" && truncate -s 4000 \"$MNT/io/f3\" && "
                    "mv \"$MNT/io/f5\" \"$MNT/io/renamed\" && cat \"$MNT/io/renamed\" > \"$SB/out/renamed\"",
                    &out))
        << out;
    big.replace(1000000, patch.size(), patch);
    big += "tail";
    EXPECT_EQ(big, Sandbox::ReadFile(share_ + "/io/renamed"));
    EXPECT_EQ(big, Sandbox::ReadFile(sb.Path("out/renamed")));
    EXPECT_FALSE(Sandbox::Exists(share_ + "/io/f5"));
    EXPECT_EQ(Sandbox::ReadFile(src + "/f3").substr(0, 4000), Sandbox::ReadFile(share_ + "/io/f3"));
    EXPECT_FALSE(Sandbox::Exists(share_ + "/#recycle"));  // renames and truncation delete nothing

    // A file deleted while open goes to the bin under its own name and
    // stays readable and writable through the open handle.
    Sandbox::WriteFile(share_ + "/io/open.txt", "open", 0666);
    ASSERT_EQ(0, Sh(kAlice,
                    "/usr/bin/python3 -c 'import os, sys\n"
                    "f = open(sys.argv[1], \"r+\")\n"
                    "os.remove(sys.argv[1])\n"
                    "assert f.read() == \"open\"\n"
                    "f.write(\" and written\")\n"
                    "f.close()' \"$MNT/io/open.txt\"",
                    &out))
        << out;
    EXPECT_FALSE(Sandbox::Exists(share_ + "/io/open.txt"));
    EXPECT_EQ("open and written", Sandbox::ReadFile(share_ + "/#recycle/io/open.txt"));

    // Written on the share, read through the mount.
    const std::string direct = RandomBytes(200000, 7);
    Sandbox::WriteFile(share_ + "/io/direct", direct, 0644);
    ASSERT_EQ(0, Sh(kAlice, "cat \"$MNT/io/direct\" > \"$SB/out/direct\"", &out)) << out;
    EXPECT_EQ(direct, Sandbox::ReadFile(sb.Path("out/direct")));

    // Attributes, links and the file system's figures.
    ASSERT_EQ(0, Sh(kAlice,
                    "cd \"$MNT/io\" && chmod 640 renamed && touch -d @1000000000 renamed && "
                    "ln -s renamed soft && ln renamed hard && test \"$(readlink soft)\" = renamed && "
                    "chgrp users renamed",
                    &out))
        << out;
    struct stat st, hard;
    ASSERT_EQ(0, lstat((share_ + "/io/renamed").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1000000000, st.st_mtime);
    ASSERT_EQ(0, lstat((share_ + "/io/hard").c_str(), &hard));
    EXPECT_EQ(st.st_ino, hard.st_ino);
    char target[64] = "";
    EXPECT_EQ(7, readlink((share_ + "/io/soft").c_str(), target, sizeof(target)));
    struct stat viaMount;
    ASSERT_EQ(0, lstat((mnt_ + "/io/renamed").c_str(), &viaMount));
    EXPECT_EQ(st.st_ino, viaMount.st_ino);
    EXPECT_EQ(st.st_size, viaMount.st_size);
    struct statvfs a, b;
    ASSERT_EQ(0, statvfs(mnt_.c_str(), &a));
    ASSERT_EQ(0, statvfs(share_.c_str(), &b));
    EXPECT_EQ(b.f_blocks, a.f_blocks);
    EXPECT_EQ(b.f_bsize, a.f_bsize);
}

// "@eaDir" is not there through the mount, and a directory swapped for a
// link on the share is not followed out of it.
TEST_F(MountTest, AttributeDirectoriesHiddenAndLinksNotFollowed) {
    Sandbox::WriteFile(share_ + "/d/@eaDir/f/VORN_DTIME", "1");
    Sandbox::WriteFile(share_ + "/d/f", "f");
    Sandbox::WriteFile(share_ + "/sw/file", "inside");
    Sandbox::WriteFile(share_ + "/sw/sub/file", "inside");
    Sandbox::WriteFile(sb.Path("outside/file"), "SECRET");
    START_MOUNT();
    std::string out;
    ASSERT_EQ(0, Sh(kAlice, "ls -a \"$MNT/d\"", &out)) << out;
    EXPECT_EQ(".\n..\nf\n", out);
    EXPECT_NE(0, Sh(kAlice, "ls \"$MNT/d/@eaDir/f\"", &out));
    EXPECT_NE(0, Sh(0, "cat \"$MNT/d/@eaDir/f/VORN_DTIME\"", &out));
    EXPECT_NE(0, Sh(0, "mkdir \"$MNT/@eaDir\"", &out));
    EXPECT_NE(0, Sh(0, "touch \"$MNT/d/@eaDir\"", &out));
    EXPECT_NE(0, Sh(0, "mv \"$MNT/d/f\" \"$MNT/@eaDir\"", &out));
    EXPECT_FALSE(Sandbox::Exists(share_ + "/@eaDir"));
    EXPECT_TRUE(Sandbox::Exists(share_ + "/d/f"));

    // The kernel keeps "sw" as a directory for a second; the swap on the
    // share happens within it, so the next request names "sw" as the
    // directory that was looked up, which now lies at "sw.real". The mount
    // acts on that directory, never through the link that took its name:
    // one out of the share, one to where "sw" now lies inside it.
    const struct {
        std::string target, rel;
    } swaps[] = {
        {sb.Path("outside"), "sw/file"},
        {"sw.real", "sw/sub/file"},
    };
    for (const auto &c : swaps) {
        SCOPED_TRACE(c.target);
        struct stat st;
        ASSERT_EQ(0, stat((mnt_ + "/" + c.rel).c_str(), &st));
        ASSERT_EQ(0, rename((share_ + "/sw").c_str(), (share_ + "/sw.real").c_str()));
        ASSERT_EQ(0, symlink(c.target.c_str(), (share_ + "/sw").c_str()));
        const int fd = open((mnt_ + "/" + c.rel).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[16] = {0};
            EXPECT_EQ(6, read(fd, buf, sizeof(buf) - 1));
            EXPECT_STREQ("inside", buf);  // what was looked up, never what the link names
            close(fd);
        }
        const int unlinked = unlink((mnt_ + "/" + c.rel).c_str());
        if (unlinked == 0) {
            EXPECT_FALSE(Sandbox::Exists(share_ + "/sw.real/" + c.rel.substr(3)));
            EXPECT_EQ("inside", Sandbox::ReadFile(share_ + "/#recycle/sw.real/" + c.rel.substr(3)));
        }
        ASSERT_EQ(0, unlink((share_ + "/sw").c_str()));
        ASSERT_EQ(0, rename((share_ + "/sw.real").c_str(), (share_ + "/sw").c_str()));
        Sandbox::WriteFile(share_ + "/" + c.rel, "inside");
        EXPECT_EQ("SECRET", Sandbox::ReadFile(sb.Path("outside/file")));
    }
    EXPECT_EQ("SECRET", Sandbox::ReadFile(sb.Path("outside/file")));
}

// A file removed on the share after the kernel looked it up through the
// mount: the program's unlink gets ENOENT, as it would on the share.
TEST_F(MountTest, FileGoneSinceTheLookupIsENOENT) {
    START_MOUNT();
    for (int attempt = 0; attempt < 5; ++attempt) {
        Sandbox::WriteFile(share_ + "/gone.txt", "g");
        const auto start = std::chrono::steady_clock::now();
        struct stat st;
        ASSERT_EQ(0, stat((mnt_ + "/gone.txt").c_str(), &st));
        ASSERT_EQ(0, unlink((share_ + "/gone.txt").c_str()));
        const int rc = unlink((mnt_ + "/gone.txt").c_str());
        const int err = errno;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(500))
            continue;  // the kernel may have looked again and answered itself
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(ENOENT, err) << strerror(err);
        EXPECT_FALSE(Sandbox::Exists(share_ + "/#recycle/gone.txt"));
        return;
    }
    FAIL() << "the removal never ran within the kernel's cache time";
}

// The mount serves the directory it opened; when the share's path comes to
// name another directory, a deletion through the mount moves nothing rather
// than the other directory's file of the same name.
TEST_F(MountTest, DeletionRefusedWhenTheSharePathNamesAnotherDirectory) {
    Sandbox::WriteFile(share_ + "/f.txt", "served");
    START_MOUNT();
    ASSERT_EQ(0, rename(share_.c_str(), sb.Path("volume1/work.old").c_str()));
    Sandbox::WriteFile(share_ + "/f.txt", "the new directory's", 0666);
    ASSERT_EQ(0, chmod(share_.c_str(), 0777));  // alice may delete there too
    std::string out;
    EXPECT_NE(0, Sh(kAlice, "rm \"$MNT/f.txt\"", &out));
    EXPECT_EQ("served", Sandbox::ReadFile(sb.Path("volume1/work.old/f.txt")));
    EXPECT_EQ("the new directory's", Sandbox::ReadFile(share_ + "/f.txt"));
    EXPECT_FALSE(Sandbox::Exists(share_ + "/#recycle"));
}

// Refusals before anything is mounted.
TEST_F(MountTest, RefusesUnsafeMounts) {
    sb.AddShare("cold", "volume1/cold", false);
    Sandbox::MakeDirs(share_ + "/inner");
    const struct {
        std::vector<std::string> argv;
        int status;
        const char *message;
    } cases[] = {
        {{"mount", "work"}, 2, "needs SHARE and MOUNTPOINT"},
        {{"mount", "work", mnt_, "--bogus"}, 2, "unknown option --bogus"},
        {{"mount", "nosuch", mnt_}, 1, "no such share: nosuch"},
        {{"mount", "work", share_ + "/inner"}, 1, "lies inside share work"},
        {{"mount", "work", share_}, 1, "lies inside share work"},
        {{"mount", "work", sb.Path("volume1")}, 1, "lies below the mount point"},
        {{"mount", "cold", mnt_}, 1, "recycle bin of share cold is off"},
        {{"umount", mnt_}, 1, "is not a share mounted by vornrecycle"},
        {{"umount"}, 2, "needs MOUNTPOINT"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = c.argv;
        argv.insert(argv.begin(), VORN_TOOL_PATH);
        std::string out;
        EXPECT_EQ(c.status, RunCapture(argv, &out)) << argv[1] << " " << out;
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        EXPECT_EQ("", MountTypeAt(mnt_));
    }
    std::string out;
    EXPECT_EQ(0, RunCapture({VORN_TOOL_PATH, "mount", "--help"}, &out));
    EXPECT_NE(std::string::npos, out.find("--permanent-deletes")) << out;
}

// A share whose bin is off mounts only when asked to delete for good.
TEST_F(MountTest, PermanentDeletesWhereTheBinIsOff) {
    share_ = sb.AddShare("work", "volume1/work", false);
    Sandbox::WriteFile(share_ + "/f.txt", "f");
    START_MOUNT({"--permanent-deletes"});
    std::string out;
    EXPECT_EQ(0, Sh(kAlice, "rm \"$MNT/f.txt\"", &out)) << out;
    EXPECT_FALSE(Sandbox::Exists(share_ + "/f.txt"));
    EXPECT_FALSE(Sandbox::Exists(share_ + "/#recycle"));
}

// The share's exclusions through the mount: real git's and editors'
// leftovers go for good, the rest into the bin. git renames its new index
// over ".git/index": the README's recipe keeps those versions, and only
// ".git/index" in the list keeps none.
TEST_F(MountTest, ExcludedFilesGoForGood) {
    for (const bool withIndex : {false, true}) {
        SCOPED_TRACE(withIndex ? "with .git/index" : "the recipe");
        const std::string conf = sb.Path("etc/vornshare.conf");
        std::string text = Sandbox::ReadFile(conf);
        text = text.substr(0, text.find("recyclebin_exclude")) +
               "recyclebin_exclude=*-journal,.git/index.lock,.git/*.lock,.git/objects/*.lock,.git/objects/tmp_*,"
               ".git/objects/*/tmp_*,*.swp,*~,*.tmp" + std::string(withIndex ? ",.git/index" : "") + "\n";
        Sandbox::WriteFile(conf, text);
        Sh(0, "rm -rf \"$SHARE/#recycle\" \"$SHARE/proj\"");
        Sandbox::WriteFile(share_ + "/proj/notes.txt", "notes");
        Sandbox::WriteFile(share_ + "/proj/notes.txt~", "backup");
        Sandbox::WriteFile(share_ + "/proj/.notes.txt.swp", "swap");
        Sandbox::WriteFile(share_ + "/proj/db-journal", "journal");
        Chown(share_ + "/proj", kAlice);
        START_MOUNT();
        std::string out;
        EXPECT_EQ(0, Sh(kAlice,
                        "cd \"$MNT/proj\" && git init -q && git config user.email a@b && git config user.name a && "
                        "echo one > a && git add a && echo two > b && git add b && git commit -qm c && "
                        "rm notes.txt notes.txt~ .notes.txt.swp db-journal",
                        &out))
            << out << "--- the mount's log ---\n" << Sandbox::ReadFile(sb.Path("mount.log"));
        StopMount(SIGTERM);
        const Tree bin = Snapshot(share_ + "/#recycle", false);
        std::string names;
        for (const auto &kv : bin)
            names += kv.first + "\n";
        EXPECT_TRUE(bin.count("proj/notes.txt")) << names;
        for (const auto &kv : bin) {
            const std::string &rel = kv.first;
            EXPECT_EQ(std::string::npos, rel.find("notes.txt~")) << names;
            EXPECT_EQ(std::string::npos, rel.find(".swp")) << names;
            EXPECT_EQ(std::string::npos, rel.find("journal")) << names;
            EXPECT_EQ(std::string::npos, rel.find(".lock")) << names;
            EXPECT_EQ(std::string::npos, rel.find("tmp_")) << names;
        }
        // Without ".git/index" each `git add` and the commit keep the index they replace.
        EXPECT_EQ(!withIndex, bin.count("proj/.git/index") > 0) << names;
        EXPECT_TRUE(Sandbox::Exists(share_ + "/proj/.git/index"));
    }
}

// SIGTERM and SIGINT unmount a foreground mount; `umount` stops one that
// went to the background, and its process exits.
TEST_F(MountTest, StopsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        START_MOUNT();
        EXPECT_EQ(0, StopMount(sig));
        EXPECT_EQ("", MountTypeAt(mnt_));
    }

    // A signal the moment the mount shows unmounts it as well: the daemon
    // takes the stop signals before it mounts.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("signalled as soon as mounted, try " + std::to_string(i));
        const pid_t pid = SpawnMount();
        ASSERT_GT(pid, 0);
        daemon_ = pid;
        int status = 0;
        bool shown = false, exited = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!shown && !exited && std::chrono::steady_clock::now() < end) {  // no sleep: signal at once
            shown = MountTypeAt(mnt_) == "fuse.vornrecycle";
            exited = !shown && waitpid(pid, &status, WNOHANG) == pid;
        }
        if (exited)
            daemon_ = -1;
        ASSERT_TRUE(shown) << "the mount did not come up: " << Sandbox::ReadFile(sb.Path("mount.log"));
        ASSERT_EQ(0, StopMount(SIGTERM)) << Sandbox::ReadFile(sb.Path("mount.log"));
        ASSERT_EQ("", MountTypeAt(mnt_));
    }

    std::string out;
    const std::vector<std::string> argv = MountArgv({});
    ASSERT_EQ(0, RunCapture(argv, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("mounted share work")) << out;
    ASSERT_EQ("fuse.vornrecycle", MountTypeAt(mnt_));
    Sandbox::WriteFile(share_ + "/bg.txt", "background");
    EXPECT_EQ(0, Sh(kAlice, "rm \"$MNT/bg.txt\"", &out)) << out;
    EXPECT_EQ("background", Sandbox::ReadFile(share_ + "/#recycle/bg.txt"));
    EXPECT_EQ(1u, ProcessesRunning(argv).size());
    EXPECT_EQ(0, RunCapture({VORN_TOOL_PATH, "umount", mnt_}, &out)) << out;
    EXPECT_EQ("", MountTypeAt(mnt_));
    EXPECT_TRUE(WaitFor([&] { return ProcessesRunning(argv).empty(); }));

    // The mount of a process that died is unmounted all the same, and so
    // is one on which a file is still open; a busy mount that still serves
    // is refused.
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a file open on it" : "nothing open on it");
        Sandbox::WriteFile(share_ + "/open.txt", "open");
        START_MOUNT();
        int fd = -1;
        if (busy) {
            fd = open((mnt_ + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(1, RunCapture({VORN_TOOL_PATH, "umount", mnt_}, &out)) << out;
            EXPECT_NE(std::string::npos, out.find("busy")) << out;
            EXPECT_EQ("fuse.vornrecycle", MountTypeAt(mnt_));
        }
        EXPECT_EQ(-1, StopMount(SIGKILL));
        ASSERT_EQ("fuse.vornrecycle", MountTypeAt(mnt_));
        EXPECT_EQ(0, RunCapture({VORN_TOOL_PATH, "umount", mnt_ + "/"}, &out)) << out;
        EXPECT_EQ("", MountTypeAt(mnt_));
        if (fd >= 0) {
            char c;
            EXPECT_EQ(-1, read(fd, &c, 1));
            EXPECT_EQ(ENOTCONN, errno);
            close(fd);
        }
    }
}

}  // namespace

// More names than the mount keeps descriptors for: the least recently used are closed and their objects found again
// by file handle, so every file still reads, and every deletion still sends
// the file it named to the bin.
TEST_F(MountTest, MoreNodesThanDescriptors) {
    constexpr int kFiles = 600;
    for (int i = 0; i < kFiles; ++i)
        Sandbox::WriteFile(share_ + "/many/f" + std::to_string(i), "content " + std::to_string(i));
    Chown(share_, kAlice);
    START_MOUNT({"--node-descriptors", "100"});
    // One process looks every name up, then reads each through the names the
    // kernel still holds, then deletes each.
    const std::string script =
        "import os, sys\n"
        "d = os.path.join(os.environ['MNT'], 'many')\n"
        "names = sorted(os.listdir(d))\n"
        "for n in names: os.stat(os.path.join(d, n))\n"
        "for n in names:\n"
        "    with open(os.path.join(d, n), 'rb') as f: got = f.read()\n"
        "    if got != ('content ' + n[1:]).encode(): sys.exit('%s: %r' % (n, got))\n"
        "for n in names:\n"
        "    if os.stat(os.path.join(d, n)).st_size != len('content ' + n[1:]): sys.exit('stat ' + n)\n"
        "    os.unlink(os.path.join(d, n))\n";
    std::string out;
    ASSERT_EQ(0, Sh(kAlice, "/usr/bin/python3 - <<'PY'\n" + script + "PY\n", &out)) << out;
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "many/f" + std::to_string(i);
        ASSERT_FALSE(Sandbox::Exists(share_ + "/" + rel)) << rel;
        ASSERT_EQ("content " + std::to_string(i), Sandbox::ReadFile(share_ + "/#recycle/" + rel)) << rel;
    }
}

// A truncation of a file with content and one link keeps a copy of the old
// content in the bin only where asked (the mount's option or the share's
// key); the file itself stays the same inode.
TEST_F(MountTest, TruncationKeepsACopyOnlyWhenAsked) {
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *key;  // recyclebin_keep_truncated
        bool kept;
    } cases[] = {
        {"off by default", {}, nullptr, false},
        {"the mount's option", {"--keep-truncated"}, nullptr, true},
        {"the share's key", {}, "yes", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key)
            sb.SetShareKey("work", "recyclebin_keep_truncated", c.key);
        ASSERT_EQ(0, Sh(0, "rm -rf \"$SHARE/t\" \"$SHARE/#recycle\""));
        for (const char *f : {"redirect", "reopen", "setsize", "linked", "shorter", "empty"})
            Sandbox::WriteFile(share_ + "/t/" + f, std::string(f) == "empty" ? "" : std::string("old ") + f);
        ASSERT_EQ(0, link((share_ + "/t/linked").c_str(), (share_ + "/t/linked.2").c_str()));
        Chown(share_, kAlice);
        struct stat before;
        ASSERT_EQ(0, stat((share_ + "/t/redirect").c_str(), &before));
        START_MOUNT(c.options);
        std::string out;
        ASSERT_EQ(0, Sh(kAlice,
                        "cd \"$MNT/t\" && : > redirect && "
                        "/usr/bin/python3 -c 'open(\"reopen\", \"w\").write(\"new\")' && "
                        "truncate -s 0 setsize && truncate -s 0 linked && truncate -s 2 shorter && : > empty",
                        &out))
            << out;
        StopMount(SIGTERM);
        struct stat after;
        ASSERT_EQ(0, stat((share_ + "/t/redirect").c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(0, after.st_size);
        EXPECT_EQ("new", Sandbox::ReadFile(share_ + "/t/reopen"));
        for (const char *f : {"redirect", "reopen", "setsize"}) {
            const std::string inBin = share_ + "/#recycle/t/" + f;
            EXPECT_EQ(c.kept, Sandbox::Exists(inBin)) << f;
            if (c.kept) {
                EXPECT_EQ(std::string("old ") + f, Sandbox::ReadFile(inBin)) << f;
                struct stat st;
                ASSERT_EQ(0, stat(inBin.c_str(), &st));
                EXPECT_EQ(kAlice, st.st_uid) << f;
                time_t t = 0;
                EXPECT_EQ(0, VORNShareRecycleDtimeGet(inBin.c_str(), &t)) << f;
            }
        }
        // Two links, a size above 0 and an empty file keep nothing.
        for (const char *f : {"linked", "linked.2", "shorter", "empty"})
            EXPECT_FALSE(Sandbox::Exists(share_ + "/#recycle/t/" + f)) << f;
    }
}

// The share's keys decide through the mount: a pattern, a size and the age
// of a file made through the mount send deletions for good, and a replaced
// file they name keeps no version.
TEST_F(MountTest, ShareKeysSendChosenDeletionsForGood) {
    sb.SetShareKey("work", "recyclebin_exclude", "*.tmp");
    sb.SetShareKey("work", "recyclebin_exclude_below", "10");
    sb.SetShareKey("work", "recyclebin_exclude_young", "60");
    const std::string big = "more than ten bytes";
    for (const char *f : {"old.txt", "x.tmp", "kept.txt", "over.tmp", "new1", "new2"})
        Sandbox::WriteFile(share_ + "/k/" + f, big);
    Sandbox::WriteFile(share_ + "/k/small.txt", "abc");
    Chown(share_, kAlice);
    START_MOUNT();
    std::string out;
    ASSERT_EQ(0, Sh(kAlice,
                    "cd \"$MNT/k\" && echo 'made through the mount, big enough' > young.txt && "
                    "rm young.txt old.txt x.tmp small.txt && mv new1 kept.txt && mv new2 over.tmp",
                    &out))
        << out;
    const std::string bin = share_ + "/#recycle/k/";
    EXPECT_EQ(big, Sandbox::ReadFile(bin + "old.txt"));
    EXPECT_EQ(big, Sandbox::ReadFile(bin + "kept.txt"));  // the replaced version
    for (const char *f : {"young.txt", "x.tmp", "small.txt", "over.tmp"})
        EXPECT_FALSE(Sandbox::Exists(bin + f)) << f;
    for (const char *f : {"young.txt", "old.txt", "x.tmp", "small.txt"})
        EXPECT_FALSE(Sandbox::Exists(share_ + "/k/" + f)) << f;
    EXPECT_EQ(big, Sandbox::ReadFile(share_ + "/k/kept.txt"));
    EXPECT_EQ(big, Sandbox::ReadFile(share_ + "/k/over.tmp"));
}

// A handle open for writing only writes past the kernel's page cache; what
// another handle of the file has read and cached shows the write at once.
TEST_F(MountTest, WriteOnlyHandlesAndCachedReadersAgree) {
    Sandbox::WriteFile(share_ + "/c/f", "old content");
    Chown(share_, kAlice);
    START_MOUNT();
    std::string out;
    EXPECT_EQ(0, Sh(kAlice,
                    "/usr/bin/python3 - <<'PY'\n"
                    "import os, sys\n"
                    "p = os.path.join(os.environ['MNT'], 'c', 'f')\n"
                    "r = os.open(p, os.O_RDONLY)\n"
                    "assert os.pread(r, 64, 0) == b'old content'\n"
                    "w = os.open(p, os.O_WRONLY | os.O_APPEND)\n"
                    "os.write(w, b'+more')\n"
                    "os.pwrite(os.open(p, os.O_WRONLY), b'NEW', 0)\n"
                    "got = os.pread(r, 64, 0)\n"
                    "sys.exit(0 if got == b'NEW content+more' else 'read %r' % got)\n"
                    "PY\n",
                    &out))
        << out;
    EXPECT_EQ("NEW content+more", Sandbox::ReadFile(share_ + "/c/f"));
}

// Each user's deletion through the mount is journaled with the user and the
// program that asked for it.
TEST_F(MountTest, DeletionsAreJournaledWithTheUserAndTheProgram) {
    Sandbox::MakeDirs(share_ + "/j", 0777);
    ASSERT_EQ(0, chmod((share_ + "/j").c_str(), 0777));
    START_MOUNT();
    std::string out;
    ASSERT_EQ(0, Sh(kAlice, "echo a > \"$MNT/j/a.txt\" && rm \"$MNT/j/a.txt\"", &out)) << out;
    ASSERT_EQ(0, Sh(kBob, "echo b > \"$MNT/j/b.txt\" && unlink \"$MNT/j/b.txt\"", &out)) << out;
    vornrecycle::UniqueFd fd(vornrecycle::JournalOpenForRead(share_.c_str()));
    ASSERT_TRUE(fd.valid()) << strerror(errno);
    std::vector<vornrecycle::JournalRecord> recs;
    ASSERT_EQ(0, vornrecycle::JournalRead(fd.get(), [&](const vornrecycle::JournalRecord &r) {
        recs.push_back(r);
        return true;
    }));
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ("j/a.txt", recs[0].origRel);
    EXPECT_EQ(kAlice, recs[0].uid);
    EXPECT_EQ("rm", recs[0].program);
    EXPECT_EQ("j/b.txt", recs[1].origRel);
    EXPECT_EQ(kBob, recs[1].uid);
    EXPECT_EQ("unlink", recs[1].program);
    for (const vornrecycle::JournalRecord &r : recs) {
        EXPECT_GT(r.pid, 0);
        EXPECT_EQ(vornrecycle::JournalKind::kDeleted, r.kind);
        EXPECT_TRUE(Sandbox::Exists(share_ + "/" + r.binRel)) << r.binRel;
    }
}
