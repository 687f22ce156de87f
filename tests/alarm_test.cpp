// The mass-deletion alarm: one user past a limit raises exactly one alarm
// (a log line, a journal record, one run of the administrator's command as
// root with a clean start), across processes too; many users below it,
// replaced versions and limits of 0 raise none; a command setting others
// could write is never run; a damaged or foreign table of counts never costs
// a move.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_alarm.h"
#include "internal/recycle_front.h"
#include "internal/recycle_journal.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vornrecycle.h"

using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

using User = ThreadUser;
const User kAlice{1001, 100, {100, 1500}};

std::string ReadLink(const std::string &path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

size_t CountOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// How many mappings of this process are of files whose path ends in suffix.
int MapsEndingIn(const std::string &suffix) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
}

class AlarmTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        out = sb.Path("alarm-out");
        Sandbox::MakeDirs(out, 0755);
        // Tells its pid and waits for "go" (so that a test can look at the
        // process as it was started; ten seconds at most), then appends its
        // arguments. Only the first test holds it back.
        script = sb.Path("bin/on-alarm");
        Sandbox::WriteFile(script,
                           "#!/bin/sh\n"
                           "o='" + out + "'\n"
                           "echo $$ >> \"$o/pids\"\n"
                           "i=0\n"
                           "while [ ! -e \"$o/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n"
                           "echo \"$*\" >> \"$o/args\"\n"
                           "echo run >> \"$o/runs\"\n",
                           0755);
        Sandbox::WriteFile(out + "/go", "");
        SetInfo("recyclebin_alarm_command=\"" + script + "\"\n", 0644);
    }
    void TearDown() override {
        vr::AlarmForget();
        SandboxTest::TearDown();
    }
    void SetInfo(const std::string &text, mode_t mode, uid_t owner = 0) {
        const std::string info = sb.Path("etc/vorninfo.conf");
        (void)unlink(info.c_str());
        Sandbox::WriteFile(info, text, mode);
        ASSERT_EQ(0, chmod(info.c_str(), mode));
        ASSERT_EQ(0, lchown(info.c_str(), owner, 0));
    }
    // A share with its bin; keys of the share record as given.
    std::string AddShare(const std::string &name, const std::vector<std::pair<std::string, std::string>> &keys = {}) {
        const std::string path = sb.AddShare(name, "volume1/" + name);
        for (const auto &k : keys)
            sb.SetShareKey(name, k.first, k.second);
        EXPECT_EQ(0, chmod(path.c_str(), 0777));
        EXPECT_EQ(0, VORNRecycleMkdirBinShare(name.c_str(), 0, 0, 0, 0));
        return path;
    }
    // Makes count files of who's (each of size bytes), a hundred to a
    // directory (a directory of thousands makes each move list it), and
    // moves them into the bin as who on a thread of this process; the
    // moves that failed.
    static int MakeAndMove(const std::string &share, const User &who, int count, const std::string &prefix,
                           size_t size = 10) {
        const std::string text(size, 'x');
        auto rel = [&](int i) { return prefix + std::to_string(i / 100) + "/" + std::to_string(i % 100); };
        for (int i = 0; i < count; ++i) {
            const std::string path = share + "/" + rel(i);
            if (i % 100 == 0) {
                const std::string dir = path.substr(0, path.rfind('/'));
                if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0)
                    return count;
            }
            Sandbox::WriteFile(path, text);
            if (lchown(path.c_str(), who.uid, who.gid) != 0)
                return count;
        }
        return OnThreadAs(who, [&] {
            int failed = 0;
            for (int i = 0; i < count; ++i)
                failed += VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel(i).c_str(), 0, 0) != 0;
            return failed;
        });
    }
    static int MakeAndMove(const std::string &share, uid_t uid, int count, const std::string &prefix,
                           size_t size = 10) {
        return MakeAndMove(share, User{uid, 100, {100}}, count, prefix, size);
    }
    static std::vector<vr::JournalRecord> Alarms(const std::string &share, size_t *pDeleted = nullptr) {
        std::vector<vr::JournalRecord> alarms;
        size_t deleted = 0;
        (void)vr::JournalReadShare(share.c_str(), [&](const vr::JournalRecord &r) {
            if (r.kind == vr::JournalKind::kAlarm)
                alarms.push_back(r);
            deleted += r.kind == vr::JournalKind::kDeleted;
            return true;
        });
        if (pDeleted)
            *pDeleted = deleted;
        return alarms;
    }
    // The runs of the command: waits until want have finished, then a little
    // longer for one too many.
    size_t Runs(size_t want) const {
        Sandbox::WriteFile(out + "/go", "");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (CountOf(Read("runs"), "run\n") < want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return CountOf(Read("runs"), "run\n");
    }
    std::string Read(const std::string &name) const {
        return Sandbox::Exists(out + "/" + name) ? Sandbox::ReadFile(out + "/" + name) : std::string();
    }
    std::string out, script;
};

TEST_F(AlarmTest, OneUserPastTheLimitRaisesOneAlarmAndRunsTheCommandOnceAsRootWithACleanStart) {
    const std::string share = AddShare("work");
    ASSERT_EQ(0, unlink((out + "/go").c_str()));
    vorntest::LogCapture log;
    // As the caller's thread: a user's effective ids, group and groups.
    ASSERT_EQ(0, MakeAndMove(share, kAlice, 5000, "f"));
    const std::string text = log.Text();

    EXPECT_EQ(1u, CountOf(text, "mass deletion")) << text;
    EXPECT_EQ(1u, CountOf(text, "mass deletion in share work: uid 1001 moved 1001 files (10010 bytes) into the bin "
                                "within 10 minutes"))
        << text;
    size_t deleted = 0;
    const std::vector<vr::JournalRecord> alarms = Alarms(share, &deleted);
    EXPECT_EQ(5000u, deleted);
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ(1001u, alarms[0].uid);
    EXPECT_EQ(1001u, alarms[0].inode);
    EXPECT_EQ(10010u, alarms[0].size);
    EXPECT_EQ(600, alarms[0].pid);
    EXPECT_LE(time(nullptr) - alarms[0].time, 60);

    // The command as it was started: root in full (not the thread's user,
    // group or groups), only the standard streams, on /dev/null (and the
    // shell's own descriptor of its script), the fixed PATH alone.
    std::string pids;
    for (int i = 0; i < 500 && (pids = Read("pids")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(pids.empty());
    const std::string proc = "/proc/" + pids.substr(0, pids.find('\n'));
    const std::string status = Sandbox::ReadFile(proc + "/status");
    EXPECT_NE(std::string::npos, status.find("\nUid:\t0\t0\t0\t0\n")) << status;
    EXPECT_NE(std::string::npos, status.find("\nGid:\t0\t0\t0\t0\n")) << status;
    const size_t groups = status.find("\nGroups:");
    ASSERT_NE(std::string::npos, groups);
    const std::string groupList = status.substr(groups + 8, status.find('\n', groups + 1) - groups - 8);
    EXPECT_EQ(std::string::npos, groupList.find_first_not_of(" \t")) << groupList;  // none
    EXPECT_EQ(std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin", 35), Sandbox::ReadFile(proc + "/environ"));
    EXPECT_EQ("/", ReadLink(proc + "/cwd"));
    DIR *dir = opendir((proc + "/fd").c_str());
    ASSERT_NE(nullptr, dir);
    int streams = 0;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        const std::string fd = e->d_name;
        if (fd == "." || fd == "..")
            continue;
        const std::string target = ReadLink(proc + "/fd/" + fd);
        if (fd == "0" || fd == "1" || fd == "2") {
            EXPECT_EQ("/dev/null", target) << fd;
            ++streams;
        } else {
            EXPECT_EQ(script, target) << fd;
        }
    }
    closedir(dir);
    EXPECT_EQ(3, streams);

    ASSERT_EQ(1u, Runs(1));
    EXPECT_EQ("work 1001 1001 10010 600\n", Read("args"));
}

TEST_F(AlarmTest, TenUsersBelowTheLimitRaiseNone) {
    const std::string share = AddShare("work");
    vorntest::LogCapture log;
    for (uid_t uid = 1001; uid <= 1010; ++uid)
        ASSERT_EQ(0, MakeAndMove(share, uid, 500, "u" + std::to_string(uid) + "-"));
    EXPECT_EQ(0u, CountOf(log.Text(), "mass deletion")) << log.Text();
    size_t deleted = 0;
    EXPECT_TRUE(Alarms(share, &deleted).empty());
    EXPECT_EQ(5000u, deleted);
    EXPECT_EQ(0u, Runs(0));
}

// Several processes deleting at once add up to one count, and the alarm is
// still raised once.
TEST_F(AlarmTest, TheCountIsSharedByProcesses) {
    const std::string share = AddShare("work");
    vorntest::LogCapture log;
    constexpr int kChildren = 4;
    constexpr int kEach = 300;
    for (int c = 0; c < kChildren; ++c)
        for (int i = 0; i < kEach; ++i) {
            const std::string path = share + "/p" + std::to_string(c) + "-" + std::to_string(i);
            Sandbox::WriteFile(path, "x");
            ASSERT_EQ(0, lchown(path.c_str(), kAlice.uid, kAlice.gid));
        }
    int go[2];
    ASSERT_EQ(0, pipe(go));
    fflush(stderr);
    std::vector<pid_t> kids;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char b;
            if (read(go[0], &b, 1) != 0)
                _exit(99);
            const int failed = OnThreadAs(kAlice, [&] {
                int n = 0;
                for (int i = 0; i < kEach; ++i) {
                    const std::string rel = "p" + std::to_string(c) + "-" + std::to_string(i);
                    n += VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0) != 0;
                }
                return n;
            });
            fflush(stderr);
            _exit(failed);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // all start at once
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The process that passes the limit may count a deletion of another
    // process's with it: 1001 files or a few more.
    EXPECT_EQ(1u, CountOf(log.Text(), "mass deletion")) << log.Text();
    EXPECT_EQ(1u, CountOf(log.Text(), "mass deletion in share work: uid 1001 moved 10")) << log.Text();
    size_t deleted = 0;
    EXPECT_EQ(1u, Alarms(share, &deleted).size());
    EXPECT_EQ(static_cast<size_t>(kChildren * kEach), deleted);
    EXPECT_EQ(1u, Runs(1));
}

// The table is unmapped once the process has been idle for about a second,
// and a child made by fork starts without it; the deletions before and after
// add up in one window all the same: one alarm, when their sum passes the
// limit.
TEST_F(AlarmTest, TheCountGoesOnAcrossAnIdleUnmapping) {
    const std::string share = AddShare("work", {{"recyclebin_alarm_files", "20"}});
    const std::string table = "/@vornrecycle/work.alarm";
    vorntest::LogCapture log;
    ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 15, "a"));
    ASSERT_EQ(1, MapsEndingIn(table));

    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(MapsEndingIn(table));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The reaper looks four times a second; a loaded machine may hold its
    // thread back a little longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1250));
    for (int i = 0; i < 30 && MapsEndingIn(table) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, MapsEndingIn(table));

    ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 5, "b"));  // 20: not past it yet
    EXPECT_EQ(1, MapsEndingIn(table));
    EXPECT_EQ(0u, CountOf(log.Text(), "mass deletion")) << log.Text();
    vr::AlarmRelease();  // as the idle reaper does, at once
    EXPECT_EQ(0, MapsEndingIn(table));
    vorntest::LogCapture after;
    ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 5, "c"));
    const std::string text = after.Text();
    EXPECT_EQ(1u, CountOf(text, "mass deletion")) << text;
    EXPECT_EQ(1u, CountOf(text, "mass deletion in share work: uid 1001 moved 21 files")) << text;
    EXPECT_EQ(1u, Alarms(share).size());
    EXPECT_EQ(1u, Runs(1));
}

// Tables let go again and again while another thread counts: the counting
// thread keeps the one it counts in mapped, and every count is kept.
TEST_F(AlarmTest, ReleasesWhileAThreadCountsLoseNoCount) {
    const std::string share = AddShare("work", {{"recyclebin_alarm_files", "1500"}});
    ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 1, "first"));  // makes the journal's directory
    vorntest::LogCapture log;
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        while (!done.load())
            vr::AlarmRelease();
    });
    vr::JournalRecord r;
    r.uid = kAlice.uid;
    r.size = 1;
    for (int i = 0; i < 1500; ++i)
        vr::AlarmCount(share.c_str(), &r, 1);
    done = true;
    releaser.join();
    const std::string text = log.Text();
    EXPECT_EQ(1u, CountOf(text, "mass deletion")) << text;
    EXPECT_EQ(1u, CountOf(text, "mass deletion in share work: uid 1001 moved 1501 files")) << text;
    EXPECT_EQ(1u, Runs(1));
}

// Versions a rename replaced are kept in the bin as such: saves and syncs
// raise no alarm. The deletions after them are counted from zero.
TEST_F(AlarmTest, ReplacedVersionsDoNotCount) {
    const std::string share = AddShare("work", {{"recyclebin_alarm_files", "20"}});
    vorntest::LogCapture log;
    for (int i = 0; i < 50; ++i) {
        const std::string path = share + "/v" + std::to_string(i);
        Sandbox::WriteFile(path, "version");
        ASSERT_EQ(0, lchown(path.c_str(), kAlice.uid, kAlice.gid));
    }
    vr::FrontShare front;
    vr::UniqueFd shareFd(open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, vr::FrontShareOpen(&front, share.c_str(), shareFd.get(), 0, 0));
    ASSERT_EQ(0, OnThreadAs(kAlice, [&] {
        int failed = 0;
        for (int i = 0; i < 50; ++i) {
            const std::string name = "v" + std::to_string(i);
            struct stat st;
            vr::FrontVersion version;
            if (fstatat(front.shareFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                vr::FrontKeepVersionAt(front, front.shareFd.get(), name.c_str(), st, &version) != 0)
                ++failed;
        }
        return failed;
    }));
    size_t versions = 0;
    (void)vr::JournalReadShare(share.c_str(), [&](const vr::JournalRecord &r) {
        versions += r.kind == vr::JournalKind::kReplaced;
        return true;
    });
    EXPECT_EQ(50u, versions);
    EXPECT_EQ(0u, CountOf(log.Text(), "mass deletion")) << log.Text();

    vorntest::LogCapture after;
    ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 21, "d"));
    EXPECT_EQ(1u, CountOf(after.Text(), "mass deletion in share work: uid 1001 moved 21 files")) << after.Text();
}

TEST_F(AlarmTest, LimitsOfZeroAreOffAndEachLimitWorksAlone) {
    struct Case {
        const char *share;
        std::vector<std::pair<std::string, std::string>> keys;
        int files;
        size_t size;
        const char *line;  // nullptr: no alarm
    } cases[] = {
        {"both0", {{"recyclebin_alarm_files", "0"}, {"recyclebin_alarm_bytes", "0"}}, 1200, 1, nullptr},
        {"window0", {{"recyclebin_alarm_files", "5"}, {"recyclebin_alarm_minutes", "0"}}, 20, 1, nullptr},
        {"bytesonly", {{"recyclebin_alarm_files", "0"}, {"recyclebin_alarm_bytes", "1K"}}, 20, 100,
         "share bytesonly: uid 1001 moved 11 files (1100 bytes) into the bin within 10 minutes"},
        {"filesonly", {{"recyclebin_alarm_files", "10"}, {"recyclebin_alarm_bytes", "0"},
                       {"recyclebin_alarm_minutes", "2"}}, 20, 1000000,
         "share filesonly: uid 1001 moved 11 files (11000000 bytes) into the bin within 2 minutes"},
        {"badvalue", {{"recyclebin_alarm_files", "many"}}, 20, 1, nullptr},  // the default: 1000
        {"homes", {{"recyclebin_alarm_files", "3"}}, 4, 1,
         "share homes/alice: uid 1001 moved 4 files (4 bytes) into the bin within 10 minutes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.share);
        std::string share = AddShare(c.share, c.keys);
        if (strcmp(c.share, "homes") == 0) {
            share += "/alice";  // a home's bin: the keys of the share it lies in
            ASSERT_EQ(0, mkdir(share.c_str(), 0777));
            ASSERT_EQ(0, chmod(share.c_str(), 0777));
        }
        vorntest::LogCapture log;
        ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, c.files, "f", c.size));
        const std::string text = log.Text();
        EXPECT_EQ(c.line ? 1u : 0u, CountOf(text, "mass deletion")) << text;
        if (c.line) {
            EXPECT_EQ(1u, CountOf(text, c.line)) << text;
        }
        EXPECT_EQ(c.line ? 1u : 0u, Alarms(share).size());
        if (strcmp(c.share, "badvalue") == 0) {
            EXPECT_EQ(1u, CountOf(text, "share badvalue: recyclebin_alarm_files=many is no number")) << text;
        }
    }
    EXPECT_EQ(3u, Runs(3));
}

// The alarm is still raised and journaled; only the command is left out,
// and the log says why.
TEST_F(AlarmTest, ACommandSettingOthersCouldWriteIsNotRun) {
    struct Case {
        const char *share;
        mode_t mode;
        uid_t owner;
        bool link;
        const char *why;
    } cases[] = {
        {"groupwritable", 0664, 0, false, "is not a file of root's that only root may write (owner 0, mode 0664)"},
        {"otherwritable", 0646, 0, false, "(owner 0, mode 0646)"},
        {"usersfile", 0644, 1001, false, "(owner 1001, mode 0644)"},
        {"link", 0644, 0, true, "cannot be checked"},
    };
    const std::string good = "recyclebin_alarm_command=\"" + script + "\"\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.share);
        SetInfo(good, c.mode, c.owner);
        if (c.link) {
            const std::string real = sb.Path("etc/real.conf");
            Sandbox::WriteFile(real, good, 0644);
            ASSERT_EQ(0, unlink(sb.Path("etc/vorninfo.conf").c_str()));
            ASSERT_EQ(0, symlink(real.c_str(), sb.Path("etc/vorninfo.conf").c_str()));
        }
        const std::string share = AddShare(c.share, {{"recyclebin_alarm_files", "3"}});
        vorntest::LogCapture log;
        ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 4, "f"));
        const std::string text = log.Text();
        EXPECT_EQ(1u, CountOf(text, "mass deletion in share")) << text;
        EXPECT_EQ(1u, CountOf(text, "the mass-deletion command is not run")) << text;
        EXPECT_EQ(1u, CountOf(text, c.why)) << text;
        EXPECT_EQ(1u, Alarms(share).size());
    }
    EXPECT_EQ(0u, Runs(0));
}

// The program named must be root's alone too: whoever may change it would
// choose what root runs.
TEST_F(AlarmTest, AProgramOthersCouldChangeIsNotRun) {
    struct Case {
        const char *share;
        mode_t mode;
        uid_t owner;
        const char *why;
    } cases[] = {
        {"groupwritable", 0775, 0, "(owner 0, mode 0775)"},
        {"usersprogram", 0755, 1001, "(owner 1001, mode 0755)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.share);
        ASSERT_EQ(0, chmod(script.c_str(), c.mode));
        ASSERT_EQ(0, lchown(script.c_str(), c.owner, 0));
        const std::string share = AddShare(c.share, {{"recyclebin_alarm_files", "3"}});
        vorntest::LogCapture log;
        ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 4, "f"));
        const std::string text = log.Text();
        EXPECT_EQ(1u, CountOf(text, "mass deletion in share")) << text;
        EXPECT_EQ(1u, CountOf(text, "is not run: it is not a file of root's")) << text;
        EXPECT_EQ(1u, CountOf(text, c.why)) << text;
    }
    EXPECT_EQ(0u, Runs(0));
}

// What may stand at the table's name: moves succeed, nothing is written
// through a link, and garbage in a table root made costs at most an alarm.
TEST_F(AlarmTest, ADamagedOrForeignTableNeverCostsAMove) {
    const std::string outside = sb.Path("outside.txt");
    struct Case {
        const char *share;
        std::function<void(const std::string &table)> make;
        bool alarm;  // whether the alarm still works
    } cases[] = {
        {"link", [&](const std::string &t) { ASSERT_EQ(0, symlink(outside.c_str(), t.c_str())); }, false},
        {"usersfile",
         [&](const std::string &t) {
             Sandbox::WriteFile(t, "", 0600);
             ASSERT_EQ(0, lchown(t.c_str(), 1001, 100));
         },
         false},
        {"fifo", [&](const std::string &t) { ASSERT_EQ(0, mkfifo(t.c_str(), 0600)); }, false},
        {"short", [&](const std::string &t) { Sandbox::WriteFile(t, "VRALARM1", 0600); }, true},
        {"garbage", [&](const std::string &t) { Sandbox::WriteFile(t, std::string(100000, '\xff'), 0600); }, true},
    };
    Sandbox::WriteFile(outside, "outside", 0644);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.share);
        const std::string share = AddShare(c.share, {{"recyclebin_alarm_files", "5"}});
        // The journal's directory exists once a first move was journaled.
        ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 1, "first"));
        vr::AlarmForget();
        const std::string table = sb.Path("volume1/@vornrecycle/") + c.share + ".alarm";
        (void)unlink(table.c_str());
        c.make(table);
        vorntest::LogCapture log;
        ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 10, "f"));
        const std::string text = log.Text();
        EXPECT_EQ(c.alarm ? 1u : 0u, CountOf(text, "mass deletion in share")) << text;
        EXPECT_EQ(c.alarm ? 0u : 1u, CountOf(text, "cannot be used, no mass-deletion alarm")) << text;
        EXPECT_EQ("outside", Sandbox::ReadFile(outside));
    }

    // Garbage written over a table in use: the counts go wrong, the moves
    // do not.
    const std::string share = AddShare("overwritten", {{"recyclebin_alarm_files", "5"}});
    ASSERT_EQ(0, MakeAndMove(share, kAlice.uid, 3, "a"));
    const std::string table = sb.Path("volume1/@vornrecycle/overwritten.alarm");
    vr::UniqueFd fd(open(table.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const std::string junk(1 << 16, '\xa5');
    ASSERT_EQ(static_cast<ssize_t>(junk.size()), pwrite(fd.get(), junk.data(), junk.size(), 0));
    EXPECT_EQ(0, MakeAndMove(share, kAlice.uid, 30, "b"));
    EXPECT_EQ(0, MakeAndMove(share, 1002, 30, "c"));
}

// Calls of the counter and of the start that fail: the moves succeed; a
// table that cannot be made whole (a full volume) or mapped costs the alarm,
// a fork that fails only the command.
TEST_F(AlarmTest, FailedCallsCostTheAlarmOrTheCommandNeverAMove) {
    struct Case {
        const char *share;
        const char *fault;
        int err;
        const char *logged;
        bool alarm;
    } cases[] = {
        {"full", "fallocate", ENOSPC, "cannot be used, no mass-deletion alarm (No space left on device)", false},
        {"nomap", "mmap", ENOMEM, "cannot be used, no mass-deletion alarm (Cannot allocate memory)", false},
        {"nofork", "fork", EAGAIN, "could not be started (Resource temporarily unavailable)", true},
        {"noexec", "execve", ENOENT, nullptr, true},  // the command's own process ends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.share);
        const std::string share = AddShare(c.share, {{"recyclebin_alarm_files", "3"}});
        vorntest::LogCapture log;
        vr::sys::FaultArm(c.fault, c.err);
        const int failed = MakeAndMove(share, kAlice.uid, 5, "f");
        vr::sys::FaultDisarm();
        EXPECT_EQ(0, failed);
        const std::string text = log.Text();
        EXPECT_EQ(c.alarm ? 1u : 0u, CountOf(text, "mass deletion in share")) << text;
        EXPECT_EQ(c.alarm ? 1u : 0u, Alarms(share).size());
        if (c.logged) {
            EXPECT_EQ(1u, CountOf(text, c.logged)) << text;
        }
    }
    EXPECT_EQ(0u, Runs(0));
}

}  // namespace
