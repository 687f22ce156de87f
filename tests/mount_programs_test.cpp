// Everyday programs through the mount, run by alice (1001) and bob (1002) at
// the same time, each program in a process of its own with the user's real
// ids: what each user expects of the program, and what the bin holds after.
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount_fixture.h"
#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::Content;
using vorntest::kAlice;
using vorntest::kBob;
using vorntest::kUsers;
using vorntest::RunCapture;
using vorntest::Sandbox;
using vorntest::Snapshot;
using vorntest::Tree;
using vorntest::WaitFor;

namespace {

struct User {
    uid_t uid;
    const char *name;
};
const User kUsersAtOnce[] = {{kAlice, "alice"}, {kBob, "bob"}};

// Runs every function on a thread of its own and waits for all.
void Together(const std::vector<std::function<void()>> &fns) {
    std::vector<std::thread> threads;
    for (const auto &fn : fns)
        threads.emplace_back(fn);
    for (std::thread &t : threads)
        t.join();
}

// The programs of paths that are not there ("" when all are).
std::string MissingPrograms(const std::vector<std::string> &paths) {
    std::string missing;
    for (const std::string &p : paths)
        if (access(p.c_str(), X_OK) != 0)
            missing += (missing.empty() ? "" : ", ") + p;
    return missing;
}

// A test whose programs are missing skips, except under CI, where every
// program the tests need is installed by scripts/install-deps.sh.
#define REQUIRE_PROGRAMS(...)                                                                      \
    do {                                                                                           \
        const std::string missing = MissingPrograms({__VA_ARGS__});                                \
        if (!missing.empty()) {                                                                    \
            if (getenv("CI"))                                                                      \
                FAIL() << "missing under CI: " << missing << " (scripts/install-deps.sh installs them)"; \
            GTEST_SKIP() << "not installed: " << missing << " (scripts/install-deps.sh installs them)";  \
        }                                                                                          \
    } while (0)

// The files right inside dir: name -> content ("" when dir is missing).
std::map<std::string, std::string> FilesIn(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &kv : Snapshot(dir, false))
        if (kv.first.find('/') == std::string::npos && kv.second[0] == 'f')
            files[kv.first] = Content(kv.second);
    return files;
}

bool Stamped(const std::string &path) {
    time_t t = 0;
    return VORNShareRecycleDtimeGet(path.c_str(), &t) == 0 && t != 0;
}

// Reads the files named in a JSON object {path: [allowed contents]} over and
// over as its user, until the stop file shows (one more round after it).
// Writes the ready file after its first round; prints its counts.
const char kReader[] = R"PY(
import json, os, sys
want = json.load(open(sys.argv[1]))
stop, ready = sys.argv[2], sys.argv[3]
rounds = enoent = bad = 0
other = []
while True:
    done = os.path.exists(stop)
    for path, allowed in want.items():
        try:
            with open(path, "rb") as f:
                data = f.read().decode("latin-1")
            if data not in allowed:
                bad += 1
                other.append(data[:40])
        except FileNotFoundError:
            enoent += 1
        except OSError as e:
            bad += 1
            other.append(str(e))
    rounds += 1
    if rounds == 1:
        open(ready, "w").close()
    if done:
        break
print("rounds=%d enoent=%d bad=%d %r" % (rounds, enoent, bad, other[:5]))
)PY";

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

class MountProgramsTest : public vorntest::MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped())
            return;
        // The bin is made ahead, root's: the first user's deletion would
        // otherwise make it hers.
        std::string out;
        ASSERT_EQ(0, RunCapture({VORN_TOOL_PATH, "mkbin", "work"}, &out)) << out;
        Sandbox::WriteFile(sb.Path("reader.py"), kReader, 0644);
        for (const User &u : kUsersAtOnce) {
            Sandbox::MakeDirs(share_ + "/" + u.name, 0755);
            ASSERT_EQ(0, chown((share_ + "/" + u.name).c_str(), u.uid, kUsers));
        }
    }

    // Writes path as root and gives it to uid.
    void WriteAs(uid_t uid, const std::string &path, const std::string &content, mode_t mode = 0644) {
        Sandbox::WriteFile(path, content, mode);
        ASSERT_EQ(0, chown(path.c_str(), uid, kUsers)) << path;
    }

    // Runs save as its user while reader reads the files of want (share
    // paths -> the contents allowed) through the mount, until save is done.
    // The reader reads from before the save starts until after it ends, and
    // never misses a name nor sees a content not allowed.
    void SaveWhileOtherReads(uid_t saver, uid_t reader, const std::string &tag,
                             const std::map<std::string, std::vector<std::string>> &want,
                             const std::string &script) {
        std::string json = "{";
        for (const auto &kv : want) {
            json += (json.size() > 1 ? ", " : "") + JsonString(mnt_ + "/" + kv.first) + ": [";
            for (size_t i = 0; i < kv.second.size(); ++i)
                json += (i ? ", " : "") + JsonString(kv.second[i]);
            json += "]";
        }
        json += "}";
        const std::string spec = sb.Path("want-" + tag + ".json");
        const std::string stop = sb.Path("stop-" + tag);
        const std::string ready = home_ + "/ready-" + tag;
        Sandbox::WriteFile(spec, json);
        std::string readerOut, saveOut;
        int readerRc = -1, saveRc = -1;
        std::thread readerThread([&] {
            readerRc = Sh(reader, "/usr/bin/python3 \"$SB/reader.py\" '" + spec + "' '" + stop + "' '" + ready + "'",
                          &readerOut, nullptr, 60000);
        });
        const bool started = WaitFor([&] { return Sandbox::Exists(ready); }, 20000);
        if (started)
            saveRc = Sh(saver, script, &saveOut, nullptr, 60000);
        Sandbox::WriteFile(stop, "");
        readerThread.join();
        EXPECT_TRUE(started) << tag << ": the reader did not start: " << readerOut;
        EXPECT_EQ(0, saveRc) << tag << ": " << saveOut;
        EXPECT_EQ(0, readerRc) << tag << ": " << readerOut;
        EXPECT_NE(std::string::npos, readerOut.find(" enoent=0 bad=0 ")) << tag << ": " << readerOut;
    }

    // Every file of the bin below rel (a directory of the share): relative
    // path -> content.
    std::map<std::string, std::string> BinFilesBelow(const std::string &rel) {
        std::map<std::string, std::string> files;
        for (const auto &kv : Snapshot(share_ + "/#recycle/" + rel, false))
            if (kv.second[0] == 'f')
                files[kv.first] = Content(kv.second);
        return files;
    }
};

std::string Version(int i) { return "version " + std::to_string(i) + "\n"; }

// A file name's n-th numbered form as the bin gives it: "doc.txt" ->
// "doc_1.txt"; the 0-th is the name itself.
std::string Numbered(const std::string &name, int n) {
    if (n == 0)
        return name;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "_" + std::to_string(n);
    return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

// Programs that save by writing a new file and renaming it over the old one
// (sed -i, an editor's save with fsync and os.replace, rsync's updates):
// each user saves her files three times while the other user reads them.
// Every old version is in the bin under the numbered names, the newest at
// its place, and the reader never finds the name missing.
TEST_F(MountProgramsTest, SavesByRenameKeepEveryOldVersion) {
    REQUIRE_PROGRAMS("/usr/bin/python3", "/usr/bin/rsync", "/bin/sed");
    START_MOUNT();
    constexpr int kSaves = 3;
    std::vector<std::string> versions;
    for (int i = 0; i <= kSaves; ++i)
        versions.push_back(Version(i));
    const std::string n = std::to_string(kSaves);
    const struct {
        const char *name;
        std::vector<std::string> files;  // in the user's directory "<user>/<case>"
        std::string script;              // $D: that directory through the mount; $SRC: rsync's source
    } cases[] = {
        {"sed",
         {"doc.txt"},
         "i=1; while [ $i -le " + n + " ]; do sed -i \"s/version $((i-1))/version $i/\" \"$D/doc.txt\" || exit 1; "
         "i=$((i+1)); done"},
        {"editor",
         {"notes.md"},
         "/usr/bin/python3 -c '\n"
         "import os, sys\n"
         "d, n = sys.argv[1], int(sys.argv[2])\n"
         "for i in range(1, n + 1):\n"
         "    tmp = os.path.join(d, \".notes.md.new\")\n"
         "    with open(tmp, \"w\") as f:\n"
         "        f.write(\"version %d\\n\" % i)\n"
         "        f.flush()\n"
         "        os.fsync(f.fileno())\n"
         "    os.replace(tmp, os.path.join(d, \"notes.md\"))\n"
         "    fd = os.open(d, os.O_RDONLY)\n"
         "    os.fsync(fd)\n"
         "    os.close(fd)\n"
         "' \"$D\" " + n},
        {"rsync",
         {"a.txt", "b.dat", "README"},
         "i=1; while [ $i -le " + n + " ]; do "
         "for f in a.txt b.dat README; do echo \"version $i\" > \"$SRC/$f\" && touch -d @$((1500000000+i)) \"$SRC/$f\"; done; "
         "rsync -rt \"$SRC/\" \"$D/\" || exit 1; i=$((i+1)); done"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both users at once: each saves her own files while the other reads them.
        std::vector<std::function<void()>> both;
        for (const User &u : kUsersAtOnce) {
            const User &other = u.uid == kAlice ? kUsersAtOnce[1] : kUsersAtOnce[0];
            const std::string rel = std::string(u.name) + "/" + c.name;
            Sandbox::MakeDirs(share_ + "/" + rel, 0755);
            ASSERT_EQ(0, chown((share_ + "/" + rel).c_str(), u.uid, kUsers));
            const std::string src = home_ + "/src-" + u.name + "-" + c.name;
            Sandbox::MakeDirs(src, 0755);
            ASSERT_EQ(0, chown(src.c_str(), u.uid, kUsers));
            std::map<std::string, std::vector<std::string>> want;
            for (const std::string &f : c.files) {
                WriteAs(u.uid, share_ + "/" + rel + "/" + f, Version(0));
                ASSERT_EQ(0, Sh(0, "touch -d @1500000000 \"$SHARE/" + rel + "/" + f + "\""));
                want[rel + "/" + f] = versions;
            }
            const std::string script = "D=\"$MNT/" + rel + "\"; SRC='" + src + "'; " + c.script;
            both.push_back([this, u, other, rel, want, script] {
                SaveWhileOtherReads(u.uid, other.uid, std::string(u.name) + "-" + rel.substr(rel.find('/') + 1),
                                    want, script);
            });
        }
        Together(both);
        for (const User &u : kUsersAtOnce) {
            SCOPED_TRACE(u.name);
            const std::string rel = std::string(u.name) + "/" + c.name;
            std::map<std::string, std::string> expectBin;
            for (const std::string &f : c.files) {
                EXPECT_EQ(Version(kSaves), Sandbox::ReadFile(share_ + "/" + rel + "/" + f)) << f;
                for (int i = 0; i < kSaves; ++i)
                    expectBin[Numbered(f, i)] = Version(i);
            }
            // Only the old versions, each stamped: no temporary file of the programs.
            const std::map<std::string, std::string> bin = BinFilesBelow(rel);
            EXPECT_EQ(expectBin, bin);
            for (const auto &kv : bin)
                EXPECT_TRUE(Stamped(share_ + "/#recycle/" + rel + "/" + kv.first)) << kv.first;
            std::set<std::string> names;
            for (const auto &kv : FilesIn(share_ + "/" + rel))
                names.insert(kv.first);
            EXPECT_EQ(std::set<std::string>(c.files.begin(), c.files.end()), names);
        }
    }
}

// Requests on an open descriptor act on its file, also once its name is
// gone: a TemporaryFile's fstat, fchmod, ftruncate and futimens, and a file
// opened, deleted (into the bin), then read, written, changed and truncated
// through the descriptor. Both users at once, each in her own directory.
TEST_F(MountProgramsTest, OpenDescriptorsOutliveTheirNames) {
    REQUIRE_PROGRAMS("/usr/bin/python3");
    START_MOUNT();
    const char *kScript = R"PY(
import os, stat, sys, tempfile
d = sys.argv[1]
with tempfile.TemporaryFile(dir=d) as f:
    f.write(b"x" * 10000)
    f.flush()
    fd = f.fileno()
    assert os.fstat(fd).st_size == 10000, os.fstat(fd)
    os.fchmod(fd, 0o640)
    assert stat.S_IMODE(os.fstat(fd).st_mode) == 0o640, os.fstat(fd)
    os.ftruncate(fd, 100)
    assert os.fstat(fd).st_size == 100, os.fstat(fd)
    os.utime(fd, (1000000000, 1000000000))
    assert os.fstat(fd).st_mtime == 1000000000, os.fstat(fd)
    f.seek(0)
    assert f.read() == b"x" * 100
p = os.path.join(d, "u.txt")
fd = os.open(p, os.O_RDWR)
os.unlink(p)
assert not os.path.lexists(p)
st = os.fstat(fd)
assert st.st_size == 8 and st.st_nlink <= 1, st
assert os.pread(fd, 100, 0) == b"original"
assert os.pwrite(fd, b" and more", 8) == 9
os.fchmod(fd, 0o600)
os.ftruncate(fd, 12)
os.utime(fd, (1200000000, 1200000000))
st = os.fstat(fd)
assert st.st_size == 12 and stat.S_IMODE(st.st_mode) == 0o600 and st.st_mtime == 1200000000, st
assert os.pread(fd, 100, 0) == b"original and"
os.close(fd)
assert sorted(os.listdir(d)) == [], os.listdir(d)
print("ok")
)PY";
    Sandbox::WriteFile(sb.Path("descriptors.py"), kScript);
    std::vector<std::function<void()>> both;
    for (const User &u : kUsersAtOnce) {
        const std::string rel = std::string(u.name) + "/fd";
        Sandbox::MakeDirs(share_ + "/" + rel, 0755);
        ASSERT_EQ(0, chown((share_ + "/" + rel).c_str(), u.uid, kUsers));
        WriteAs(u.uid, share_ + "/" + rel + "/u.txt", "original", 0644);
        both.push_back([this, u, rel] {
            std::string out;
            EXPECT_EQ(0, Sh(u.uid, "/usr/bin/python3 \"$SB/descriptors.py\" \"$MNT/" + rel + "\"", &out, nullptr, 60000))
                << u.name << ": " << out;
            EXPECT_EQ("ok\n", out) << u.name;
        });
    }
    Together(both);
    for (const User &u : kUsersAtOnce) {
        SCOPED_TRACE(u.name);
        const std::string bin = share_ + "/#recycle/" + u.name + "/fd";
        // The deleted file is in the bin as the descriptor left it.
        ASSERT_TRUE(Sandbox::Exists(bin + "/u.txt"));
        EXPECT_EQ("original and", Sandbox::ReadFile(bin + "/u.txt"));
        struct stat st;
        ASSERT_EQ(0, lstat((bin + "/u.txt").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1200000000, st.st_mtime);
        EXPECT_EQ(u.uid, st.st_uid);
        EXPECT_TRUE(Stamped(bin + "/u.txt"));
        // The temporary file has no name (O_TMPFILE); where the descriptor's
        // file had one, Python deleted it at once, so the bin holds it as
        // its descriptor left it.
        for (const auto &kv : FilesIn(bin)) {
            if (kv.first == "u.txt")
                continue;
            EXPECT_EQ(0u, kv.first.find("tmp")) << kv.first;
            EXPECT_EQ(std::string(100, 'x'), kv.second) << kv.first;
            ASSERT_EQ(0, lstat((bin + "/" + kv.first).c_str(), &st));
            EXPECT_EQ(0640u, st.st_mode & 07777) << kv.first;
            EXPECT_EQ(1000000000, st.st_mtime) << kv.first;
        }
        EXPECT_LE(FilesIn(bin).size(), 2u);
    }
}

// stress-ng's file system stressors pass in a directory of the mount, as
// alice and bob at once (three stressors each, one after another). The
// sizes are kept small: every file they delete goes to the bin.
TEST_F(MountProgramsTest, StressorsPass) {
    REQUIRE_PROGRAMS("/usr/bin/stress-ng");
    START_MOUNT();
    const std::vector<std::vector<std::string>> stressors[] = {
        {{"--hdd", "1", "--hdd-opts", "wr-seq,rd-seq", "--hdd-bytes", "4M", "--verify"},
         {"--link", "1"},
         {"--chmod", "1"}},
        {{"--dentry", "1", "--dentries", "256"}, {"--symlink", "1"}, {"--rename", "1"}},
    };
    std::vector<std::function<void()>> both;
    for (size_t i = 0; i < 2; ++i) {
        const User u = kUsersAtOnce[i];
        const std::string rel = std::string(u.name) + "/stress";
        Sandbox::MakeDirs(share_ + "/" + rel, 0755);
        ASSERT_EQ(0, chown((share_ + "/" + rel).c_str(), u.uid, kUsers));
        both.push_back([this, u, rel, &stressors, i] {
            for (const std::vector<std::string> &args : stressors[i]) {
                vorntest::RunSpec spec;
                spec.argv = {"/usr/bin/stress-ng"};
                spec.argv.insert(spec.argv.end(), args.begin(), args.end());
                spec.argv.insert(spec.argv.end(), {"--timeout", "3s", "--temp-path", mnt_ + "/" + rel});
                spec.uid = u.uid;
                spec.gid = kUsers;
                spec.cwd = mnt_ + "/" + rel;
                spec.env = UserEnv();
                spec.timeoutMs = 60000;
                const vorntest::RunResult r = vorntest::RunAs(spec);
                EXPECT_EQ(0, r.status) << u.name << " " << args[0] << (r.timedOut ? " (timed out)" : "") << ": "
                                       << r.output;
            }
        });
    }
    Together(both);
    // stress-ng took its working directories away again.
    for (const User &u : kUsersAtOnce)
        EXPECT_EQ(Tree{}, Snapshot(share_ + "/" + u.name + "/stress", false)) << u.name;
    EXPECT_EQ("fuse.vornrecycle", vorntest::MountTypeAt(mnt_));
}

// Trees of relative and absolute links (a node_modules and a venv, with a
// dangling link) deleted with rm -rf through the mount and restored with
// `vornrecycle restore`: every link is a link again with its text, and the
// programs run through them.
TEST_F(MountProgramsTest, LinkTreesRestoredFromTheBinRun) {
    REQUIRE_PROGRAMS("/usr/bin/python3");
    START_MOUNT();
    std::map<std::string, Tree> before;
    for (const User &u : kUsersAtOnce) {
        const std::string proj = share_ + "/" + u.name + "/proj";
        Sandbox::WriteFile(proj + "/node_modules/pkg/bin/x.js", "#!/bin/sh\necho \"x ran as $(id -u)\"\n", 0755);
        Sandbox::WriteFile(proj + "/node_modules/pkg/package.json", "{\"name\": \"pkg\", \"bin\": \"bin/x.js\"}\n");
        Sandbox::MakeDirs(proj + "/node_modules/.bin");
        ASSERT_EQ(0, symlink("../pkg/bin/x.js", (proj + "/node_modules/.bin/x").c_str()));
        Sandbox::MakeDirs(proj + "/node_modules/broken/bin");
        Sandbox::WriteFile(proj + "/node_modules/broken/package.json", "{\"name\": \"broken\"}\n");
        ASSERT_EQ(0, symlink("../lib/missing.js", (proj + "/node_modules/broken/bin/y").c_str()));  // dangling
        ASSERT_EQ(0, symlink("../broken/bin/y", (proj + "/node_modules/.bin/y").c_str()));
        Sandbox::WriteFile(proj + "/venv/pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
        Sandbox::WriteFile(proj + "/venv/lib/python3/site-packages/mod.py", "VALUE = 1\n");
        Sandbox::MakeDirs(proj + "/venv/bin");
        ASSERT_EQ(0, symlink("/usr/bin/python3", (proj + "/venv/bin/python3").c_str()));
        ASSERT_EQ(0, symlink("python3", (proj + "/venv/bin/python").c_str()));
        Chown(proj, u.uid);
        before[u.name] = Snapshot(proj, false);
    }
    std::vector<std::function<void()>> both;
    for (const User &u : kUsersAtOnce) {
        both.push_back([this, u] {
            std::string out;
            EXPECT_EQ(0, Sh(u.uid, std::string("rm -rf \"$MNT/") + u.name + "/proj\"", &out, nullptr, 60000))
                << u.name << ": " << out;
        });
    }
    Together(both);
    for (const User &u : kUsersAtOnce) {
        SCOPED_TRACE(u.name);
        const std::string rel = std::string(u.name) + "/proj";
        EXPECT_FALSE(Sandbox::Exists(share_ + "/" + rel));
        // The links are in the bin as links, stamped like files.
        const std::string binProj = share_ + "/#recycle/" + rel;
        for (const char *link : {"node_modules/.bin/x", "node_modules/broken/bin/y", "venv/bin/python"}) {
            struct stat st;
            if (lstat((binProj + "/" + link).c_str(), &st) != 0) {
                ADD_FAILURE() << link << " is not in the bin";
                continue;
            }
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
            EXPECT_TRUE(Stamped(binProj + "/" + link)) << link;
        }
        std::string out;
        ASSERT_EQ(0, RunCapture({VORN_TOOL_PATH, "restore", "work", rel}, &out)) << out;
        EXPECT_EQ(before[u.name], Snapshot(share_ + "/" + rel, false));
        EXPECT_FALSE(Sandbox::Exists(binProj));
        struct stat st;
        ASSERT_EQ(0, lstat((share_ + "/" + rel + "/venv/bin/python").c_str(), &st));
        EXPECT_EQ(u.uid, st.st_uid);
        EXPECT_FALSE(Stamped(share_ + "/" + rel + "/venv/bin/python"));
        EXPECT_EQ(0, Sh(u.uid, "\"$MNT/" + rel + "/node_modules/.bin/x\"", &out)) << out;
        EXPECT_EQ("x ran as " + std::to_string(u.uid) + "\n", out);
        EXPECT_EQ(0, Sh(u.uid, "\"$MNT/" + rel + "/venv/bin/python\" -c 'print(1)'", &out)) << out;
        EXPECT_EQ("1\n", out);
    }
}

// SQLite's rollback journal comes and goes with each transaction. With the
// share key recyclebin_exclude=*-journal none of the 300 reaches the bin;
// without it every one does (numbered). Both users at once, each with her
// own database; the key is read as the mount starts.
TEST_F(MountProgramsTest, SqliteJournalsExcludedByTheShareKey) {
    REQUIRE_PROGRAMS("/usr/bin/sqlite3");
    std::string sql;
    for (int i = 1; i <= 300; ++i)
        sql += "INSERT INTO t VALUES(" + std::to_string(i) + ");\n";
    Sandbox::WriteFile(sb.Path("inserts.sql"), sql);
    for (bool exclude : {true, false}) {
        SCOPED_TRACE(exclude ? "recyclebin_exclude=*-journal" : "no exclusion");
        const std::string dir = exclude ? "db-excluded" : "db-kept";
        if (exclude)
            sb.SetShareKey("work", "recyclebin_exclude", "*-journal");
        else
            sb.AddShare("work", "volume1/work");  // the share's keys as they were
        START_MOUNT();
        std::vector<std::function<void()>> both;
        for (const User &u : kUsersAtOnce) {
            const std::string rel = std::string(u.name) + "/" + dir;
            Sandbox::MakeDirs(share_ + "/" + rel, 0755);
            ASSERT_EQ(0, chown((share_ + "/" + rel).c_str(), u.uid, kUsers));
            both.push_back([this, u, rel] {
                std::string out;
                EXPECT_EQ(0, Sh(u.uid,
                                "DB=\"$MNT/" + rel + "/app.db\"; sqlite3 \"$DB\" 'CREATE TABLE t(x INTEGER);' && "
                                "sqlite3 \"$DB\" < \"$SB/inserts.sql\" && sqlite3 \"$DB\" 'SELECT count(*), sum(x) FROM t;'",
                                &out, nullptr, 120000))
                    << u.name << ": " << out;
                EXPECT_EQ("300|45150\n", out) << u.name;
            });
        }
        Together(both);
        for (const User &u : kUsersAtOnce) {
            SCOPED_TRACE(u.name);
            const std::string rel = std::string(u.name) + "/" + dir;
            size_t journals = 0;
            for (const auto &kv : FilesIn(share_ + "/#recycle/" + rel)) {
                EXPECT_NE(std::string::npos, kv.first.find("-journal")) << kv.first;
                ++journals;
            }
            if (exclude)
                EXPECT_EQ(0u, journals);
            else
                EXPECT_GE(journals, 300u);
            EXPECT_FALSE(Sandbox::Exists(share_ + "/" + rel + "/app.db-journal"));
        }
        EXPECT_EQ(0, StopMount(SIGTERM));
    }
}

// git through the mount with the exclusions recommended for repositories:
// init, add and commit 200 files, change two, status, add. None of git's
// lock or temporary object files reaches the bin (the lock of git's
// automatic maintenance lies in .git/objects, which ".git/*.lock" does not
// reach: "*" never crosses a "/"). What the recipe leaves there: the versions
// of .git/index and .git/config that git replaced by renaming its lock file
// over them, and the probe git init makes and deletes right away to learn
// whether the file system has symbolic links (".git/tXXXXXX", a file, then a
// link of the same name), which no pattern of the recipe names.
TEST_F(MountProgramsTest, GitWithTheRecipeExclusions) {
    REQUIRE_PROGRAMS("/usr/bin/git");
    sb.SetShareKey("work", "recyclebin_exclude",
                   "*-journal,.git/index.lock,.git/*.lock,.git/objects/*.lock,.git/objects/tmp_*,"
                   ".git/objects/*/tmp_*");
    START_MOUNT();
    const char *kScript = "set -e; cd \"$D\"; git init -q repo; cd repo; "
                          "i=0; while [ $i -lt 200 ]; do echo \"file $i\" > f$i.txt; i=$((i+1)); done; "
                          "git add -A; git -c user.name=t -c user.email=t@t commit -qm init; "
                          "echo changed >> f7.txt; echo changed >> f150.txt; "
                          "git status --porcelain; git add -A; git status --porcelain; "
                          "git fsck --no-progress 2>&1";
    std::vector<std::function<void()>> both;
    for (const User &u : kUsersAtOnce) {
        both.push_back([this, u, kScript] {
            std::string out;
            EXPECT_EQ(0, Sh(u.uid, std::string("D=\"$MNT/") + u.name + "\"; " + kScript, &out, nullptr, 120000))
                << u.name << ": " << out;
            EXPECT_EQ(" M f150.txt\n M f7.txt\nM  f150.txt\nM  f7.txt\n", out) << u.name;
        });
    }
    Together(both);
    for (const User &u : kUsersAtOnce) {
        SCOPED_TRACE(u.name);
        const std::string rel = std::string(u.name) + "/repo";
        std::string out;
        EXPECT_EQ(0, Sh(u.uid, "cd \"$SHARE/" + rel + "\" && git log --oneline | wc -l && git ls-files | wc -l", &out))
            << out;
        EXPECT_EQ("1\n200\n", out);
        size_t indexVersions = 0;
        std::vector<std::string> excluded, others;
        for (const auto &kv : BinFilesBelow(rel)) {
            const std::string &path = kv.first;
            if (fnmatch("*.lock", path.c_str(), 0) == 0 || path.find("tmp_") != std::string::npos)
                excluded.push_back(path);
            else if (path == ".git/index" || fnmatch(".git/index_[0-9]*", path.c_str(), FNM_PATHNAME) == 0)
                ++indexVersions;
            else if (path == ".git/config" || fnmatch(".git/config_[0-9]*", path.c_str(), FNM_PATHNAME) == 0)
                continue;  // replaced by git config's rename, as the index
            else if (fnmatch(".git/t??????*", path.c_str(), FNM_PATHNAME) != 0)
                others.push_back(path);  // not git init's probe (see above)
        }
        EXPECT_EQ(std::vector<std::string>{}, excluded) << excluded.size() << " excluded files in the bin";
        EXPECT_GE(indexVersions, 1u);
        EXPECT_EQ(std::vector<std::string>{}, others);
    }
}

}  // namespace
