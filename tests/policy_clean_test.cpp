// The policy cleaner on real files, a real SQLite database and real mounts.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fs_at.h"
#include "internal/policy_clean.h"
#include "internal/sys.h"
#include "clean_helpers.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

using vorntest::FaultScope;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

constexpr long kDay = 86400;

bool Has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Standard output and standard error (traces and the system log's copy)
// of what fn did.
struct Output {
    std::string out, err;
    std::string All() const { return out + err; }
};

Output Capture(const std::function<void()> &fn) {
    Output o;
    fflush(stdout);
    testing::internal::CaptureStdout();
    {
        vorntest::LogCapture log;
        fn();
        fflush(stderr);
        o.err = log.Text();
    }
    fflush(stdout);
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

struct List {
    PVSZLIST p = VLIBCSzListAlloc(16);
    ~List() { VLIBCSzListFree(p); }
    List &Add(const char *s) {
        VLIBCSzListPush(&p, s);
        return *this;
    }
};

RecyclePolicy Age(int days) {
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_AGE;
    p.days = days;
    return p;
}

RecyclePolicy Budget(uint64_t limit, int order) {
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_BUDGET_A;
    p.limit = limit;
    p.order = order;
    return p;
}

class PolicyTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        // The cleaner leaves TMPDIR on the volume it handled, for the life of
        // the process; the next sandbox must not be made there.
        const char *tmp = getenv("TMPDIR");
        hadTmpdir = tmp != nullptr;
        savedTmpdir = tmp ? tmp : "";
        SandboxTest::SetUp();
        vr::PolicyDbPathResetForTests();
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
        Sandbox::MakeDirs(bin);
    }
    void TearDown() override {
        vr::sys::FaultDisarm();
        SandboxTest::TearDown();
        if (hadTmpdir)
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    bool hadTmpdir = false;
    std::string savedTmpdir;

    // A file of cb bytes in the bin, stamped as deleted ageDays ago (no
    // stamp for a negative age: its modification time, now, is used).
    std::string File(const std::string &rel, size_t cb, long ageDays = 0, long extraSeconds = 0) {
        const std::string path = bin + "/" + rel;
        Sandbox::WriteFile(path, std::string(cb, 'x'));
        if (ageDays >= 0) {
            EXPECT_EQ(0, VORNShareRecycleDtimeSet(path.c_str(), time(nullptr) - ageDays * kDay - extraSeconds));
        }
        return path;
    }

    std::string DbPath() const {
        return sb.Path("volume1/vornscheduler_clean.db." + std::to_string(getpid()));
    }

    Output Clean(const char *szShare, const RecyclePolicy &p, int *pRc) {
        return Capture([&] { *pRc = VORNShareRecycleCleanByPolicy(szShare, &p); });
    }

    std::string share, bin;
};

// A database of our own on the sandbox disk, for the steps.
class PolicyDbTest : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        dbPath = sb.Path("step.db");
        db = vr::PolicyDbInit(dbPath.c_str());
        ASSERT_TRUE(db);
    }
    void TearDown() override {
        db.reset();
        PolicyTest::TearDown();
    }
    std::map<std::string, std::string> Rows(const char *szWhat = "ext || '|' || dtime || '|' || size") {
        std::map<std::string, std::string> rows;
        const std::string sql = std::string("select path, ") + szWhat + " from file_stat";
        sqlite3_exec(
            db.get(), sql.c_str(),
            [](void *p, int, char **v, char **) {
                (*static_cast<std::map<std::string, std::string> *>(p))[v[0]] = v[1] ? v[1] : "";
                return 0;
            },
            &rows, nullptr);
        return rows;
    }
    void Insert(const std::string &path, uint64_t size, long dtime, const std::string &ext = "") {
        char *sql = sqlite3_mprintf("insert into file_stat (ext, dtime, size, path) values('%q', %ld, %llu, '%q')", ext.c_str(), dtime,
                                    static_cast<unsigned long long>(size), path.c_str());
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr)) << sql;
        sqlite3_free(sql);
    }
    std::string dbPath;
    vr::UniqueSqlite db;
};

// ------------------------------------------------------------- driver --

TEST_F(PolicyTest, DatabaseOnTheVolumeAndTmpdirFollowTheShare) {
    File("a.txt", 10, 60);
    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_FALSE(Sandbox::Exists(bin + "/a.txt"));
    EXPECT_STREQ(("TMPDIR=" + sb.Path("volume1")).c_str(), ("TMPDIR=" + std::string(getenv("TMPDIR"))).c_str());
    EXPECT_EQ(DbPath(), vr::PolicyDbPathForTests());
    EXPECT_FALSE(Sandbox::Exists(DbPath()));
    EXPECT_TRUE(Has(o.err, "[Line ")) << o.err;
    EXPECT_TRUE(Has(o.err, "] clean share=work\n\n"));
    EXPECT_TRUE(Has(o.err, "] set new path=" + DbPath() + "\n"));
    EXPECT_TRUE(Has(o.err, "] init db=" + DbPath() + "\n"));

    // A second call for a share on another volume takes its database there,
    // also once the first volume is gone.
    const std::string other = sb.AddShare("media", "volume2/media");
    ASSERT_EQ(0, rename(sb.Path("volume1").c_str(), sb.Path("volume1.gone").c_str()));
    o = Clean("media", Age(30), &rc);
    EXPECT_EQ(0, rc) << o.All();
    const std::string second = sb.Path("volume2/vornscheduler_clean.db." + std::to_string(getpid()));
    EXPECT_TRUE(Has(o.err, "] set new path=" + second + "\n")) << o.err;
    EXPECT_FALSE(Has(o.err, "use old path"));
    EXPECT_EQ(second, vr::PolicyDbPathForTests());
    EXPECT_STREQ(sb.Path("volume2").c_str(), getenv("TMPDIR"));
    EXPECT_FALSE(Sandbox::Exists(second));
    ASSERT_EQ(0, rename(sb.Path("volume1.gone").c_str(), sb.Path("volume1").c_str()));
}

// Without a volume the database lives in a directory of the call's own in
// /tmp (root's, 0700, a name nobody can guess), removed at the end.
TEST_F(PolicyTest, FallbackPathInTmpWhenTheVolumeIsUnknown) {
    const std::string want = "/vornscheduler_clean.db." + std::to_string(getpid());
    std::string seen[2];
    for (std::string &path : seen) {
        int rc = -1;
        Output o;
        struct stat st;
        bool blDirChecked = false;
        vr::PolicyCleanOptions opts;
        {
            FaultScope f("VolumePathParseEx");
            // The row callback runs while the database is in place.
            File("a.txt", 1, 60);
            opts.onRow = [](const vr::RowReport &, void *pArg) {
                const std::string db = vr::PolicyDbPathForTests();
                struct stat *pSt = static_cast<struct stat *>(pArg);
                ASSERT_EQ(0, lstat(db.substr(0, db.rfind('/')).c_str(), pSt));
            };
            opts.pArg = &st;
            o = Capture([&] {
                RecyclePolicy p = Age(30);
                rc = vr::PolicyClean("work", &p, opts);
            });
            blDirChecked = true;
        }
        EXPECT_EQ(0, rc);
        ASSERT_TRUE(blDirChecked);
        path = vr::PolicyDbPathForTests();
        EXPECT_EQ(0u, path.rfind("/tmp/vornscheduler_clean.", 0)) << path;
        EXPECT_EQ(want, path.substr(path.rfind('/'))) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        EXPECT_EQ(getuid(), st.st_uid);
        EXPECT_TRUE(Has(o.err, "] cannot get volume path, share=work, share path=" + share + "\n")) << o.err;
        EXPECT_TRUE(Has(o.err, "] set new path=" + path + "\n")) << o.err;
        EXPECT_FALSE(Sandbox::Exists(path));
        EXPECT_FALSE(Sandbox::Exists(path.substr(0, path.rfind('/'))));
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST_F(PolicyTest, BadArgumentsCreateNothing) {
    RecyclePolicy p = Age(1);
    Output o = Capture([&] {
        EXPECT_EQ(-1, VORNShareRecycleCleanByPolicy(nullptr, &p));
        EXPECT_EQ(-1, VORNShareRecycleCleanByPolicy("work", nullptr));
    });
    EXPECT_EQ(2u, Count(o.out, "Bad parameter\n"));
    EXPECT_STREQ("", vr::PolicyDbPathForTests());
    // An empty name: the path step refuses it, the driver then fails on it.
    int rc = 0;
    o = Clean("", p, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(Has(o.out, "bad parameter\n"));
    EXPECT_TRUE(Has(o.out, "get share path error, share=\n"));
}

// Every failure of the set-up: the result is -1 and no database is left.
TEST_F(PolicyTest, SetUpFailures) {
    struct Case {
        const char *name;
        const char *share;
        const char *platformFault;
        const char *sysFault;
        std::vector<std::string> messages;
    } cases[] = {
        {"remove", "work", "", "unlinkat@1", {"remove old db file failed, path=", "init db failed\n"}},
        {"create", "work", "", "openat@1", {"create db file failed, path=", "init db failed\n"}},
        {"pragma", "work", "", "sqlexec@1", {"Exec sql:[PRAGMA journal_mode=OFF", "init db failed\n"}},
        {"table", "work", "", "sqlexec@2", {"Exec sql:[CREATE TABLE if not exists file_stat", "init db failed\n"}},
        {"list", "work", "VLIBCSzListAlloc", "", {"alloc list failed\n"}},
        {"homes", "HoMe", "VORNServiceHomeEnumRecyclePath", "", {"enum home dir failed\n"}},
        {"share", "nosuch", "", "", {"get share path error, share=nosuch\n"}},
    };
    for (const Case &c : cases) {
        vr::PolicyDbPathResetForTests();
        int rc = 0;
        Output o;
        {
            FaultScope f(c.platformFault);
            if (*c.sysFault)
                vr::sys::FaultArm(c.sysFault, EACCES);
            RecyclePolicy p = Age(1);
            o = Clean(c.share, p, &rc);
            vr::sys::FaultDisarm();
        }
        EXPECT_EQ(-1, rc) << c.name;
        for (const std::string &m : c.messages)
            EXPECT_TRUE(Has(o.out, m) && Has(o.err, m)) << c.name << ": " << m << "\n" << o.All();
        EXPECT_FALSE(Sandbox::Exists(vr::PolicyDbPathForTests())) << c.name;
        if (std::string(c.name) == "share") {
            EXPECT_TRUE(Has(o.err, "] cannot get share path, share=nosuch\n")) << o.err;
        }
    }
}

TEST_F(PolicyTest, DatabaseThatCannotBeOpened) {
    // The volume is reached through a link: the file can be made, but the
    // database is never opened through a link.
    VORN_SKIP_UNLESS_ROOT();
    Sandbox::MakeDirs(sb.Path("real3/media"));
    ASSERT_EQ(0, symlink(sb.Path("real3").c_str(), sb.Path("volume3").c_str()));
    sb.AddShare("linked", "volume3/media");
    int rc = 0;
    Output o = Clean("linked", Age(1), &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(Has(o.out, "Can't open database: ")) << o.All();
    EXPECT_TRUE(Has(o.out, "init db failed\n"));
}

// ------------------------------------------- the database is our own (b, 5) --

// A database with one row that names victim, and optionally a hot journal
// that brings the row back: the database on disk lacks it, the journal
// restores it when SQLite rolls it back.
void PlantDatabase(const std::string &path, const std::string &victim, bool viaJournal) {
    sqlite3 *db = nullptr;
    const std::string work = path + ".work";
    ASSERT_EQ(SQLITE_OK, sqlite3_open(work.c_str(), &db));
    char *sql = sqlite3_mprintf(
        "CREATE TABLE file_stat (ext COLLATE NOCASE, dtime INTEGER, size INTEGER, path STRING PRIMARY KEY);"
        "insert into file_stat values('txt', 0, 1, '%q');",
        victim.c_str());
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    sqlite3_free(sql);
    if (viaJournal) {
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "begin; delete from file_stat;", nullptr, nullptr, nullptr));
        Sandbox::WriteFile(path + "-journal", Sandbox::ReadFile(work + "-journal"));
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr));
    }
    sqlite3_close(db);
    Sandbox::WriteFile(path, Sandbox::ReadFile(work));
    unlink(work.c_str());
}

TEST_F(PolicyTest, PlantedDatabaseJournalAndLinksAreNeverUsed) {
    // A file of the bin that the policy keeps; a planted row says otherwise.
    const std::string victim = bin + "/precious.txt";
    struct Case {
        const char *name;
        std::function<void(const std::string &db)> plant;
    } cases[] = {
        {"database with rows", [&](const std::string &db) { PlantDatabase(db, victim, false); }},
        {"hot journal", [&](const std::string &db) { PlantDatabase(db, victim, true); }},
        {"link to a file",
         [&](const std::string &db) { ASSERT_EQ(0, symlink(victim.c_str(), db.c_str())); }},
        {"links as companions",
         [&](const std::string &db) {
             for (const char *s : {"-journal", "-wal", "-shm"})
                 ASSERT_EQ(0, symlink(victim.c_str(), (db + s).c_str()));
         }},
    };
    for (const Case &c : cases) {
        vr::PolicyDbPathResetForTests();
        File("precious.txt", 0, 1);
        Sandbox::WriteFile(victim, "keep me");
        File("old.txt", 5, 60);
        c.plant(DbPath());
        int rc = -1;
        Output o = Clean("work", Age(30), &rc);
        EXPECT_EQ(0, rc) << c.name << o.All();
        EXPECT_TRUE(Sandbox::Exists(victim)) << c.name;
        if (Sandbox::Exists(victim)) {
            EXPECT_EQ("keep me", Sandbox::ReadFile(victim)) << c.name;
        }
        EXPECT_FALSE(Sandbox::Exists(bin + "/old.txt")) << c.name;
        for (const char *s : {"", "-journal", "-wal", "-shm"})
            EXPECT_FALSE(Sandbox::Exists(DbPath() + s)) << c.name << s;
        EXPECT_FALSE(Has(o.err, "Delete file=" + victim)) << c.name;
    }
}

TEST_F(PolicyDbTest, FreshDatabaseFileIsPrivate) {
    struct stat st;
    ASSERT_EQ(0, lstat(dbPath.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(Rows().empty());
}

// ---------------------------------------------------------------- scan --

TEST_F(PolicyDbTest, ScanRecordsRegularFilesAndLinksWithExtensionTimeAndSize) {
    File("README", 3, 10);
    File("archive.tar.gz", 4, 10);
    File(".profile", 0, 10);
    File("ends.", 1, 10);
    File("deep/PHOTO.JPG", 2, 10);
    File("old.stuff/notes", 2, 10);
    File("it's.txt", 1, 10);
    const std::string unstamped = File("plain.bin", 7, -1);
    File("@eaDir/hidden.txt", 1, -1);
    File("deep/@eaDir/x/hidden.txt", 1, -1);
    Sandbox::WriteFile(bin + "/sub/@eaDir", "a file named @eaDir");
    ASSERT_EQ(0, symlink("/etc", (bin + "/etc-link").c_str()));
    ASSERT_EQ(0, symlink("/etc/passwd", (bin + "/passwd-link").c_str()));
    ASSERT_EQ(0, mkfifo((bin + "/fifo").c_str(), 0600));

    Output o = Capture([&] { EXPECT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str())); });
    const auto rows = Rows("ext || '|' || size");
    const std::map<std::string, std::string> want = {
        {bin + "/README", "|3"},        {bin + "/archive.tar.gz", "gz|4"}, {bin + "/.profile", "profile|0"},
        {bin + "/ends.", "|1"},         {bin + "/deep/PHOTO.JPG", "JPG|2"}, {bin + "/old.stuff/notes", "|2"},
        {bin + "/it's.txt", "txt|1"},   {bin + "/plain.bin", "bin|7"},
        // Links are rows of their own size (their target's length), never followed.
        {bin + "/etc-link", "|4"},      {bin + "/passwd-link", "|11"},
    };
    EXPECT_EQ(want, rows);
    struct stat st;
    ASSERT_EQ(0, stat(unstamped.c_str(), &st));
    EXPECT_TRUE(Has(o.err, "] cannot get dtime, using mtime=" + std::to_string(st.st_mtime) + ", file=" + unstamped))
        << o.err;
    EXPECT_EQ(7u, Count(o.err, "] get dtime="));
    const auto times = Rows("dtime");
    EXPECT_EQ(std::to_string(st.st_mtime), times.at(unstamped));
    EXPECT_NEAR(static_cast<double>(time(nullptr) - 10 * kDay), atof(times.at(bin + "/README").c_str()), 5);
    EXPECT_EQ("", o.out);  // nothing failed
}

TEST_F(PolicyDbTest, ScanEdgeCasesAndFailures) {
    // A bin that does not exist.
    Output o = Capture([&] { EXPECT_EQ(0, vr::FileStatCollect(db.get(), (share + "/none").c_str())); });
    EXPECT_TRUE(Has(o.err, "] stat not exist dir, dir=" + share + "/none\n"));
    o = Capture([&] {
        EXPECT_EQ(-1, vr::FileStatCollect(nullptr, bin.c_str()));
        EXPECT_EQ(-1, vr::FileStatCollect(db.get(), ""));
    });
    EXPECT_EQ(2u, Count(o.out, "bad parameter\n"));

    // Scanning twice: every row is refused alone with both messages; the rows stay.
    File("a.txt", 1, 1);
    File("d/b.txt", 2, 1);
    ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
    o = Capture([&] { EXPECT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str())); });
    EXPECT_EQ(2u, Count(o.out, "Exec sql:[insert into file_stat (ext, dtime, size, path, used) values ('txt', "));
    EXPECT_EQ(2u, Count(o.out, "error: UNIQUE constraint failed: file_stat.path\n\n"));
    EXPECT_TRUE(Has(o.out, "Failed to add to db [" + bin + "/a.txt].\n"));
    EXPECT_TRUE(Has(o.out, "Failed to add to db [" + bin + "/d/b.txt].\n"));
    EXPECT_EQ(2u, Rows().size());

    // A directory that cannot be read, and a file whose status cannot be taken.
    File("e/c.txt", 1, 1);
    sqlite3_exec(db.get(), "delete from file_stat", nullptr, nullptr, nullptr);
    o = Capture([&] {
        vr::sys::FaultArm("getdents@2,fstatat@1", EIO);
        EXPECT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
        vr::sys::FaultDisarm();
    });
    EXPECT_EQ(1u, Count(o.out, "Failed to opendir ["));
    EXPECT_EQ(1u, Count(o.out, "Failed to process ["));
    EXPECT_EQ(1u, Count(o.out, "Failed to stat ["));
    EXPECT_TRUE(Has(o.out, "(Input/output error)Failed to stat [")) << o.out;
    EXPECT_EQ(1u, Rows().size()) << o.All();

    // An insert that SQLite refuses: that row alone is missing, with SQLite's
    // own text in the report.
    sqlite3_exec(db.get(), "delete from file_stat", nullptr, nullptr, nullptr);
    o = Capture([&] {
        vr::sys::FaultArm("sqlstep@2", EIO);
        EXPECT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
        vr::sys::FaultDisarm();
    });
    EXPECT_EQ(1u, Count(o.out, "Failed to add to db [")) << o.All();
    EXPECT_TRUE(Has(o.out, "error: no such function: vorn_fault_injected\n\n")) << o.out;
    EXPECT_EQ(2u, Rows().size()) << o.All();

    // The bin itself cannot be read.
    o = Capture([&] {
        vr::sys::FaultArm("getdents@1", EIO);
        EXPECT_EQ(-1, vr::FileStatCollect(db.get(), bin.c_str()));
        vr::sys::FaultDisarm();
    });
    EXPECT_TRUE(Has(o.out, "Failed to opendir [" + bin + "].\n"));
}

// A chain of directories made from descriptors below dirFd, whose path
// grows past cchTotal characters; the deepest directory's descriptor.
int MakeChain(int dirFd, const std::string &name, size_t cchFrom, size_t cchTotal) {
    int fd = dup(dirFd);
    for (size_t len = cchFrom; fd >= 0 && len < cchTotal; len += name.size() + 1) {
        if (mkdirat(fd, name.c_str(), 0755) != 0) {
            close(fd);
            return -1;
        }
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

// A file in dirFd that looks deleted ageDays ago by its modification time
// (no stamp: none can be written by path so deep).
void FileAt(int dirFd, const char *szName, long ageDays) {
    const int f = openat(dirFd, szName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(1, write(f, "x", 1));
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - ageDays * kDay;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(0, futimens(f, ts));
    close(f);
    // Stamped as well: a file without a stamp counts from its status change.
    const std::string at = "/proc/self/fd/" + std::to_string(dirFd) + "/" + szName;
    ASSERT_EQ(0, VORNShareRecycleDtimeSet(at.c_str(), ts[0].tv_sec));
}

// Removes the chain szName of dirFd however deep, one level at a time from
// the top (each level's child is hoisted in its place), for the tests that
// leave one behind when they fail.
void RemoveChain(int dirFd, const char *szName) {
    for (;;) {
        const int top = openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (top < 0)
            return;
        std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(top), closedir);
        if (!d)
            return;
        std::string sub;
        while (struct dirent *e = readdir(d.get())) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            if (e->d_type != DT_DIR)
                unlinkat(top, e->d_name, 0);
            else if (sub.empty())
                sub = e->d_name;
        }
        if (sub.empty()) {
            unlinkat(dirFd, szName, AT_REMOVEDIR);
            return;
        }
        if (renameat(top, sub.c_str(), dirFd, ".chain-next") != 0 || unlinkat(dirFd, szName, AT_REMOVEDIR) != 0 ||
            renameat(dirFd, ".chain-next", dirFd, szName) != 0)
            return;
    }
}

struct RowLog {
    std::vector<std::string> rows;  // "<outcome> <path length or path>"
    static void On(const vr::RowReport &r, void *pArg) {
        static const char *const names[] = {"deleted", "would", "kept", "reserved", "refused", "failed"};
        const std::string path = r.szPath;
        static_cast<RowLog *>(pArg)->rows.push_back(std::string(names[static_cast<int>(r.outcome)]) + " " +
                                                    (path.size() > 200 ? "long:" + std::to_string(path.size()) : path));
    }
    vr::PolicyCleanOptions Options() {
        vr::PolicyCleanOptions o;
        o.blTrace = false;
        o.onRow = On;
        o.pArg = this;
        return o;
    }
};

// Below a path longer than any path buffer, the rows keep their whole path
// and the files are removed from descriptors; the sweep takes the chain.
TEST_F(PolicyTest, FilesBelowPathsLongerThanAPathBufferAreCleaned) {
    const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(binFd, 0);
    const int deep = MakeChain(binFd, std::string(200, 'd'), bin.size(), 4200);
    ASSERT_GE(deep, 0);
    FileAt(deep, "old.txt", 90);
    FileAt(deep, "new.txt", 1);
    close(deep);
    RowLog log;
    RecyclePolicy p = Age(30);
    Output o = Capture([&] { EXPECT_EQ(0, vr::PolicyClean("work", &p, log.Options())); });
    ASSERT_EQ(2u, log.rows.size()) << o.All();
    size_t cch = bin.size();
    while (cch < 4200)
        cch += 201;
    const std::string want = "long:" + std::to_string(cch + strlen("/old.txt"));
    EXPECT_EQ("kept " + want, log.rows[0]);
    EXPECT_EQ("deleted " + want, log.rows[1]);
    EXPECT_EQ("", o.out);

    // The old file went, the new one stays; removed, the chain is swept.
    log.rows.clear();
    RecyclePolicy all = Age(0);
    o = Capture([&] { EXPECT_EQ(0, vr::PolicyClean("work", &all, log.Options())); });
    ASSERT_EQ(1u, log.rows.size()) << o.All();
    EXPECT_EQ("deleted long:" + std::to_string(cch + strlen("/new.txt")), log.rows[0]);
    struct stat st;
    EXPECT_NE(0, fstatat(binFd, std::string(200, 'd').c_str(), &st, AT_SYMLINK_NOFOLLOW)) << "chain left";
    RemoveChain(binFd, std::string(200, 'd').c_str());
    close(binFd);
}

// A directory the scan could not read is handed to the caller as a failed
// row: a partial scan never reads as a complete one.
TEST_F(PolicyTest, PartialScanIsReportedAsAFailedRow) {
    File("a.txt", 1, 90);
    File("d/b.txt", 1, 90);
    RowLog log;
    RecyclePolicy p = Age(30);
    Output o = Capture([&] {
        vr::sys::FaultArm("getdents@2", EIO);
        EXPECT_EQ(0, vr::PolicyClean("work", &p, log.Options()));
        vr::sys::FaultDisarm();
    });
    const std::vector<std::string> want = {"failed " + bin + "/d", "deleted " + bin + "/a.txt"};
    EXPECT_EQ(want, log.rows) << o.All();
    EXPECT_TRUE(Has(o.out, "(Input/output error)Failed to opendir [" + bin + "/d].\n")) << o.out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/d/b.txt"));
}

// A row whose directory can no longer be reached (renamed since the scan)
// is a failed row, reported to the caller as one.
TEST_F(PolicyDbTest, RowsBelowALongPathThatIsGoneFail) {
    const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(binFd, 0);
    const int deep = MakeChain(binFd, std::string(200, 'e'), bin.size(), 4200);
    ASSERT_GE(deep, 0);
    FileAt(deep, "old.txt", 90);
    close(deep);
    Capture([&] { ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str())); });
    ASSERT_EQ(1u, Rows().size());
    ASSERT_EQ(0, renameat(binFd, std::string(200, 'e').c_str(), binFd, "moved"));
    RowLog log;
    const vr::PolicyCleanOptions opts = log.Options();
    RecyclePolicy p = Age(30);
    Capture([&] { vr::BinPolicyClean(db.get(), bin.c_str(), p, &opts); });
    ASSERT_EQ(1u, log.rows.size());
    EXPECT_EQ(0u, log.rows[0].rfind("failed long:", 0)) << log.rows[0];
    RemoveChain(binFd, "moved");
    close(binFd);
}

// --------------------------------------------------------------- reserve --

TEST_F(PolicyDbTest, ReserveRules) {
    struct Case {
        const char *name;
        uint32_t bits;
        uint64_t more, less;
        std::vector<const char *> ext;
        uint64_t wantUse;
        std::vector<std::string> wantLeft;  // names left as candidates
    } cases[] = {
        {"more is strict", 0x10, 100, 0, {}, 200, {"a.jpg", "b.JPG", "c.txt", "d", "e.png"}},
        {"more 0 takes every non-empty file", 0x10, 0, 0, {}, 400, {"e.png"}},
        {"less is strict", 0x20, 0, 20, {}, 0, {"a.jpg", "b.JPG", "c.txt", "d", "f.gif"}},
        {"less takes what more left", 0x30, 100, 101, {}, 400, {}},
        {"both keep the middle", 0x30, 100, 20, {}, 200, {"a.jpg", "b.JPG", "c.txt", "d"}},
        {"ext ignores case, once per item", 0x40, 0, 0, {"JPG", "jpg"}, 120, {"c.txt", "d", "e.png", "f.gif"}},
        {"empty item matches no extension", 0x40, 0, 0, {""}, 50, {"a.jpg", "b.JPG", "c.txt", "e.png", "f.gif"}},
        {"ext bit clear ignores the list", 0x00, 0, 0, {"jpg"}, 0, {"a.jpg", "b.JPG", "c.txt", "d", "e.png", "f.gif"}},
        {"ext before size", 0x50, 60, 0, {"gif"}, 300, {"b.JPG", "c.txt", "d", "e.png"}},
    };
    for (const Case &c : cases) {
        sqlite3_exec(db.get(), "delete from file_stat", nullptr, nullptr, nullptr);
        const std::map<std::string, uint64_t> files = {{"a.jpg", 100}, {"b.JPG", 20}, {"c.txt", 30},
                                                       {"d", 50},      {"e.png", 0},  {"f.gif", 200}};
        for (const auto &f : files)
            Insert(bin + "/" + f.first, f.second, 0, strrchr(f.first.c_str(), '.') ? strrchr(f.first.c_str(), '.') + 1 : "");
        Insert(share + "/#recycle2/other.jpg", 1000, 0, "jpg");  // another bin's row: never counted
        List l;
        for (const char *e : c.ext)
            l.Add(e);
        RecyclePolicy p;
        memset(&p, 0, sizeof(p));
        p.policy = c.bits;
        p.more = c.more;
        p.less = c.less;
        p.ext = l.p;
        uint64_t use = 0;
        Output o = Capture([&] { EXPECT_EQ(0, vr::ReservePolicyCheck(db.get(), bin.c_str(), p, &use)); });
        EXPECT_EQ(c.wantUse, use) << c.name << o.err;
        std::vector<std::string> left;
        for (const auto &r : Rows())
            if (r.first.compare(0, bin.size() + 1, bin + "/") == 0)
                left.push_back(r.first.substr(bin.size() + 1));
        EXPECT_EQ(c.wantLeft, left) << c.name;
        EXPECT_EQ(1u, Rows().count(share + "/#recycle2/other.jpg")) << c.name;
    }
}

TEST_F(PolicyDbTest, ReserveTracesAndFailures) {
    Insert(bin + "/a.jpg", 100, 0, "jpg");
    Insert(bin + "/b.txt", 10, 0, "txt");
    List l;
    l.Add("jpg");
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = 0x70;
    p.more = 1000;
    p.less = 5;
    p.ext = l.p;
    uint64_t use = 0;
    Output o = Capture([&] { EXPECT_EQ(0, vr::ReservePolicyCheck(db.get(), bin.c_str(), p, &use)); });
    EXPECT_TRUE(Has(o.err, "] p.ext sql1=select sum(coalesce(used, size)) from file_stat where path >= '" + bin + "/' and path < '" +
                               bin + "0' and ext='jpg'\n"))
        << o.err;
    EXPECT_TRUE(Has(o.err, "] p.ext sql2=delete from file_stat where path >= '"));
    EXPECT_TRUE(Has(o.err, "] add size=100, total use=100\n"));
    EXPECT_TRUE(Has(o.err, "] p.more sql1=select sum(coalesce(used, size)) from file_stat where "));
    EXPECT_TRUE(Has(o.err, " and size>1000\n"));
    EXPECT_EQ(2u, Count(o.err, "] p.less sql="));
    EXPECT_EQ(1u, Count(o.err, "add size="));  // sums over no rows add nothing

    struct Fail {
        const char *spec;
        const char *family;
    } fails[] = {{"sqlexec@1", "ReservePolicyCheckFileExt failed\n"},
                 {"sqlexec@2", "ReservePolicyCheckFileExt failed\n"},
                 {"sqlexec@3", "ReservePolicyCheckSize failed\n"},
                 {"sqlexec@6", "ReservePolicyCheckSize failed\n"}};
    for (const Fail &f : fails) {
        o = Capture([&] {
            vr::sys::FaultArm(f.spec, 0);
            EXPECT_EQ(-1, vr::ReservePolicyCheck(db.get(), bin.c_str(), p, &use));
            vr::sys::FaultDisarm();
        });
        EXPECT_TRUE(Has(o.out, "error: no such function: vorn_fault_injected\n\n")) << f.spec << o.out;
        EXPECT_TRUE(Has(o.out, f.family)) << f.spec;
    }
    o = Capture([&] {
        EXPECT_EQ(-1, vr::ReservePolicyCheck(nullptr, bin.c_str(), p, &use));
        char one[] = "1";
        char *vals[] = {one};
        EXPECT_EQ(-1, vr::SizeSumCallback(nullptr, 1, vals, nullptr));
        EXPECT_EQ(-1, vr::DeleteFileCallback(nullptr, 3, vals, nullptr));
    });
    EXPECT_EQ(3u, Count(o.out, "bad parameter\n"));
    EXPECT_TRUE(Has(o.out, "ReservePolicyCheckFileExt failed\n"));
}

// --------------------------------------------------------- the pass --

TEST_F(PolicyTest, BudgetModeKeepsWhatFitsThenDeletesTheRest) {
    File("new60", 60, 1);
    File("mid50", 50, 2);
    File("old10", 10, 3);
    int rc = -1;
    Output o = Clean("work", Budget(100, 1), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(bin + "/new60"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/mid50"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/old10"));
    EXPECT_TRUE(Has(o.err, "] skip delete file=" + bin + "/new60, size=60, nSizeUse=60\n")) << o.err;
    EXPECT_TRUE(Has(o.err, "] Delete file=" + bin + "/mid50, size=50, nSizeUse=110\n"));
    EXPECT_TRUE(Has(o.err, "] Delete file=" + bin + "/old10, size=10, nSizeUse=110\n"));
    EXPECT_TRUE(Has(o.err, "] sql=select path, size, dtime, coalesce(used, size) from file_stat where path >= '" + bin +
                               "/' and path < '" + bin + "0' order by dtime desc, size;\n"));
    EXPECT_TRUE(Has(o.err, "] clean empty dir, root=" + bin + "\n"));
}

TEST_F(PolicyTest, SelectionByFlagWord) {
    struct Case {
        const char *name;
        RecyclePolicy policy;
        std::vector<std::string> wantLeft;
    };
    RecyclePolicy exact = Budget(70, 1), zero = Budget(0, 2), both = Age(0), bigReserve = Budget(50, 1);
    both.policy |= RECYCLE_POLICY_BUDGET_A;
    bigReserve.policy |= RECYCLE_POLICY_RESERVE_MORE;
    bigReserve.more = 55;
    RecyclePolicy budgetB = Budget(60, 2);
    budgetB.policy = RECYCLE_POLICY_BUDGET_B;
    RecyclePolicy none = Budget(65, 1);
    none.policy = 0;
    const Case cases[] = {
        {"exactly the limit is kept", exact, {"a60", "c10", "e0"}},
        {"limit 0 keeps the empty files first", zero, {"e0"}},
        {"age wins over budget, days 0 takes all", both, {}},
        {"reserved bytes beyond the limit", bigReserve, {"a60"}},
        {"bit 0x04 alone, order 2", budgetB, {"c10", "e0", "f50"}},
        {"no mode bit: budget over unordered rows", none, {}},
    };
    for (const Case &c : cases) {
        std::map<std::string, uint64_t> sizes = {{"a60", 60}, {"c10", 10}, {"e0", 0}, {"f50", 50}};
        long age = 1;
        for (const auto &f : sizes) {
            unlink((bin + "/" + f.first).c_str());
            File(f.first, f.second, age++);
        }
        vr::PolicyDbPathResetForTests();
        int rc = -1;
        Output o = Clean("work", c.policy, &rc);
        EXPECT_EQ(0, rc) << c.name;
        std::vector<std::string> left;
        uint64_t keptBytes = 0;
        for (const auto &f : sizes)
            if (Sandbox::Exists(bin + "/" + f.first)) {
                left.push_back(f.first);
                keptBytes += f.second;
            }
        if (c.policy.policy == 0) {
            // No order asked: what stays fits the budget, the rest went.
            EXPECT_FALSE(Has(o.err, "order by")) << o.err;
            EXPECT_LE(keptBytes, 65u);
            EXPECT_EQ(sizes.size() - left.size(), Count(o.err, "] Delete file="));
            continue;
        }
        EXPECT_EQ(c.wantLeft, left) << c.name << o.err;
    }
}

TEST_F(PolicyTest, AgeModeIsStrictAndBadOrderLeavesTheBin) {
    File("older", 1, 30, 60);
    File("younger", 1, 29);
    File("unstamped", 1, -1);
    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    EXPECT_FALSE(Sandbox::Exists(bin + "/older"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/younger"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/unstamped"));
    EXPECT_TRUE(Has(o.err, " and dtime < strftime('%s','now') - 60*60*24*30;\n")) << o.err;

    RecyclePolicy bad = Budget(0, 3);
    o = Clean("work", bad, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Has(o.out, "bad order by policy, policy=2\n")) << o.out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/younger"));
}

// The row whose attributes cannot be removed fails alone: its message, its
// file kept; the selection goes on with the other rows and the sweep runs.
TEST_F(PolicyTest, FailedAttributeRemovalFailsThatRowOnly) {
    File("d/00-first", 1, 60);  // the first row offered
    for (int i = 1; i <= 20; ++i)
        File("d/f" + std::to_string(i), 1, 60);
    Sandbox::MakeDirs(bin + "/empty");
    int rc = -1;
    Output o;
    {
        FaultScope f("VORNEARemove@1");
        o = Clean("work", Age(30), &rc);
    }
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(bin + "/d/00-first"));
    for (int i = 1; i <= 20; ++i)
        EXPECT_FALSE(Sandbox::Exists(bin + "/d/f" + std::to_string(i))) << i;
    EXPECT_TRUE(Has(o.out, "clean ea failed, file=" + bin + "/d/00-first\n")) << o.out;
    EXPECT_FALSE(Has(o.out, "Exec sql:[")) << o.out;
    EXPECT_TRUE(Has(o.err, "clean empty dir, root="));
    EXPECT_FALSE(Sandbox::Exists(bin + "/empty"));
}

TEST_F(PolicyTest, StatementFailuresInThePass) {
    File("d/1", 1, 60);
    RecyclePolicy p = Age(30);
    p.policy |= RECYCLE_POLICY_RESERVE_MORE;
    p.more = 100;
    // Statements in order: pragmas, create, begin, commit, reserve sum,
    // reserve delete, selection.
    struct Case {
        const char *spec;
        const char *message;
        bool fileLeft;
    } cases[] = {
        {"sqlexec@5", "ReservePolicyCheck failed\n", true},
        {"sqlexec@7", "Exec sql:[select path, size, dtime, coalesce(used, size) from file_stat where path >= '", true},
        {"sqlexec@3", "Exec sql:[begin] error:", false},  // no transaction: the rows still go in
    };
    for (const Case &c : cases) {
        vr::PolicyDbPathResetForTests();
        File("d/1", 1, 60);
        int rc = -1;
        Output o = Capture([&] {
            vr::sys::FaultArm(c.spec, 0);
            rc = VORNShareRecycleCleanByPolicy("work", &p);
            vr::sys::FaultDisarm();
        });
        EXPECT_EQ(0, rc) << c.spec;
        EXPECT_TRUE(Has(o.out, c.message)) << c.spec << o.out;
        EXPECT_EQ(c.fileLeft, Sandbox::Exists(bin + "/d/1")) << c.spec;
    }
}

TEST_F(PolicyDbTest, NoBinPathAndFailedUnlinks) {
    Output o = Capture([&] { vr::BinPolicyClean(db.get(), nullptr, Age(0)); });
    EXPECT_TRUE(Has(o.out, "Bad parameter\n"));
    // A failed unlink is not reported: the row counts as done and the query goes on.
    File("a", 1, 60);
    File("b", 1, 60);
    ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
    o = Capture([&] {
        vr::sys::FaultArm("unlinkat@1", EBUSY);
        vr::BinPolicyClean(db.get(), bin.c_str(), Age(30));
        vr::sys::FaultDisarm();
    });
    EXPECT_EQ(1, Sandbox::Exists(bin + "/a") + Sandbox::Exists(bin + "/b")) << o.All();
    EXPECT_EQ("", o.out);
    EXPECT_TRUE(Has(o.err, "clean empty dir, root=" + bin));
}

TEST_F(PolicyTest, ScanFailureOfOneBinKeepsTheResult) {
    File("a", 1, 60);
    int rc = -1;
    Output o = Capture([&] {
        vr::sys::FaultArm("getdents@1", EIO);
        RecyclePolicy p = Age(30);
        rc = VORNShareRecycleCleanByPolicy("work", &p);
        vr::sys::FaultDisarm();
    });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Has(o.out, "stat share failed, share recycle=" + bin + "\n")) << o.out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/a"));
}

// ------------------------------------------------------ the sweep --

TEST_F(PolicyTest, SweepRemovesEmptyTreesDeepestFirst) {
    Sandbox::MakeDirs(bin + "/a/b/c");
    Sandbox::MakeDirs(bin + "/onlyea/@eaDir/x");
    Sandbox::WriteFile(bin + "/keep/sub/.hidden", "h");
    Sandbox::MakeDirs(bin + "/linked/inner");
    Sandbox::MakeDirs(share + "/outside/empty");
    ASSERT_EQ(0, symlink((share + "/outside").c_str(), (bin + "/linked/inner/out").c_str()));
    Output o = Capture([&] { EXPECT_EQ(1, vr::EmptyDirClean(bin.c_str())); });
    const size_t c = o.err.find("Clean empty dir=" + bin + "/a/b/c\n");
    const size_t b = o.err.find("Clean empty dir=" + bin + "/a/b\n");
    const size_t a = o.err.find("Clean empty dir=" + bin + "/a\n");
    ASSERT_NE(std::string::npos, a) << o.err;
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
    EXPECT_FALSE(Sandbox::Exists(bin + "/a"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/onlyea"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/keep/sub/.hidden"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/linked/inner/out"));
    EXPECT_TRUE(Sandbox::Exists(share + "/outside/empty"));
    EXPECT_TRUE(Sandbox::Exists(bin));

    rmdir((bin + "/keep/sub/.hidden").c_str());
    EXPECT_EQ(0, vr::EmptyDirClean((share + "/nosuch").c_str()));
    o = Capture([&] {
        EXPECT_EQ(-1, vr::EmptyDirClean(nullptr));
        Sandbox::MakeDirs(bin + "/x/y");
        vr::sys::FaultArm("getdents@2", EIO);
        EXPECT_EQ(1, vr::EmptyDirClean(bin.c_str()));
        vr::sys::FaultDisarm();
    });
    EXPECT_TRUE(Has(o.out, "bad parameter\n"));
    EXPECT_TRUE(Has(o.out, "Failed to opendir [")) << o.out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/x"));
    o = Capture([&] {
        vr::sys::FaultArm("openat@1", EACCES);
        EXPECT_EQ(-1, vr::EmptyDirClean(bin.c_str()));
        vr::sys::FaultDisarm();
    });
    EXPECT_TRUE(Has(o.out, "(Permission denied)Failed to opendir [" + bin + "].\n")) << o.out;
}

// ----------------------------------- each bin by its own rows (a) --

TEST_F(PolicyTest, EachHomeBinHasItsOwnBudgetAndReserve) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    // Names with "_" and "%": a pattern would take one user's rows for another's.
    sb.AddUser("al_ce", 1001, 100);
    sb.AddUser("alXce", 1002, 100);
    sb.AddUser("b%b", 1003, 100);
    for (const char *u : {"al_ce", "alXce", "b%b"})
        Sandbox::MakeDirs(homes + "/" + u + "/#recycle");
    auto put = [&](const std::string &user, const std::string &name, size_t cb, long age) {
        const std::string p = homes + "/" + user + "/#recycle/" + name;
        Sandbox::WriteFile(p, std::string(cb, 'x'));
        EXPECT_EQ(0, VORNShareRecycleDtimeSet(p.c_str(), time(nullptr) - age));
        return p;
    };
    put("al_ce", "1.txt", 100, 10);
    put("al_ce", "2.txt", 100, 20);
    put("al_ce", "3.txt", 100, 30);
    put("alXce", "x.txt", 100, 10);
    put("b%b", "big.jpg", 200, 5);
    put("b%b", "small.txt", 100, 10);

    RecyclePolicy p = Budget(250, 1);
    p.policy |= RECYCLE_POLICY_RESERVE_EXT;
    List l;
    l.Add("jpg");
    p.ext = l.p;
    int rc = -1;
    Output o = Clean("home", p, &rc);
    EXPECT_EQ(0, rc);
    auto has = [&](const std::string &rel) { return Sandbox::Exists(homes + "/" + rel); };
    EXPECT_TRUE(has("al_ce/#recycle/1.txt")) << o.err;
    EXPECT_TRUE(has("al_ce/#recycle/2.txt"));
    EXPECT_FALSE(has("al_ce/#recycle/3.txt"));
    EXPECT_TRUE(has("alXce/#recycle/x.txt"));
    EXPECT_TRUE(has("b%b/#recycle/big.jpg"));
    EXPECT_FALSE(has("b%b/#recycle/small.txt"));
    // No row is offered twice.
    EXPECT_EQ(2u, Count(o.err, "] Delete file="));
}

// ------------------------------ deletions stay inside the bin (c, 6) --

TEST_F(PolicyDbTest, RowsThatNameNothingBelowTheBinAreRefused) {
    const std::string victim = share + "/victim";
    Sandbox::WriteFile(victim, "v");
    Sandbox::WriteFile(bin + "x/sibling", "s");
    Sandbox::WriteFile(bin + "/inside", "i");
    const std::vector<std::string> bad = {
        bin + "/../victim", bin + "/./inside", bin + "//inside", bin + "/",
    };
    Insert(bin + "x/sibling", 1, 0);  // another directory's row: never offered
    Insert(bin, 1, 0);
    for (const std::string &b : bad)
        Insert(b, 1, 0);
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/inside").c_str(), 1000));
    Insert(bin + "/inside", 1, 1000);  // the row of the file as the scan makes it
    Output o = Capture([&] { vr::BinPolicyClean(db.get(), bin.c_str(), Age(0)); });
    for (const std::string &b : bad)
        EXPECT_TRUE(Has(o.out, "refuse file not below bin, file=" + b + ", bin=" + bin + "\n")) << b << o.out;
    EXPECT_TRUE(Sandbox::Exists(victim));
    EXPECT_TRUE(Sandbox::Exists(bin + "x/sibling"));
    EXPECT_FALSE(Has(o.All(), "sibling"));
    EXPECT_EQ(1u, Count(o.err, "] Delete file="+ bin + "/inside\n") + Count(o.err, "] Delete file=" + bin + "/inside,"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/inside"));
}

TEST_F(PolicyDbTest, DirectorySwappedForALinkAfterTheScan) {
    File("d/f.txt", 1, 60);
    File("d/g.txt", 1, 60);
    Sandbox::WriteFile(share + "/elsewhere/f.txt", "precious");
    ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
    ASSERT_EQ(0, rename((bin + "/d").c_str(), (share + "/moved").c_str()));
    ASSERT_EQ(0, symlink((share + "/elsewhere").c_str(), (bin + "/d").c_str()));
    for (bool walk : {false, true}) {
        vr::ForceBeneathWalk(walk);
        Output o = Capture([&] { vr::BinPolicyClean(db.get(), bin.c_str(), Age(30)); });
        vr::ForceBeneathWalk(false);
        EXPECT_EQ("precious", Sandbox::ReadFile(share + "/elsewhere/f.txt")) << walk;
        EXPECT_TRUE(Has(o.out, "refuse file not below bin, file=" + bin + "/d/f.txt")) << o.out;
        EXPECT_TRUE(Sandbox::Exists(bin + "/d")) << "the link is not swept";
    }
}

TEST_F(PolicyTest, BinThatIsALinkIsNotTouched) {
    const std::string outside = share + "/outside";
    Sandbox::WriteFile(outside + "/old.txt", "o");
    EXPECT_EQ(0, VORNShareRecycleDtimeSet((outside + "/old.txt").c_str(), time(nullptr) - 90 * kDay));
    Sandbox::MakeDirs(outside + "/empty");
    ASSERT_EQ(0, rmdir(bin.c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), bin.c_str()));
    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(outside + "/old.txt"));
    EXPECT_TRUE(Sandbox::Exists(outside + "/empty"));
    EXPECT_TRUE(Has(o.out, "Failed to opendir [" + bin + "].\n")) << o.out;
    EXPECT_TRUE(Has(o.out, "stat share failed, share recycle=" + bin + "\n"));
    Output s = Capture([&] { EXPECT_EQ(-1, vr::EmptyDirClean(bin.c_str())); });
    EXPECT_TRUE(Sandbox::Exists(outside + "/empty"));
}

TEST_F(PolicyTest, MountPointsInsideABinAreLeftAlone) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string mnt = bin + "/mnt";
    Sandbox::MakeDirs(mnt);
    File("old.txt", 1, 60);
    const int status = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace() || mount("none", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        Sandbox::WriteFile(mnt + "/old-on-mount.txt", "m");
        if (VORNShareRecycleDtimeSet((mnt + "/old-on-mount.txt").c_str(), time(nullptr) - 90 * kDay) != 0)
            return 10;
        mkdir((mnt + "/empty").c_str(), 0755);
        RecyclePolicy p = Age(30);
        if (VORNShareRecycleCleanByPolicy("work", &p) != 0)
            return 11;
        if (!Sandbox::Exists(mnt + "/old-on-mount.txt"))
            return 12;
        if (!Sandbox::Exists(mnt + "/empty"))
            return 13;
        if (Sandbox::Exists(bin + "/old.txt"))
            return 14;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(0, status);
}

// A bind mount of another directory of the same file system is a mount
// point like any other: the scan does not enter it, a row below it is
// refused by the pass, and the sweep leaves what it holds; in the age and
// in the budget mode.
TEST_F(PolicyDbTest, BindMountOfTheSameFileSystemIsAMountPoint) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string other = share + "/other";
    const std::string mnt = bin + "/mnt";
    Sandbox::MakeDirs(mnt);
    Sandbox::MakeDirs(other + "/empty");
    Sandbox::WriteFile(other + "/old.txt", "o");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((other + "/old.txt").c_str(), time(nullptr) - 90 * kDay));
    const int status = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace() || mount(other.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        for (const RecyclePolicy &p : {Age(1), Budget(0, 1)}) {
            File("old.txt", 1, 90);
            // The scan: no row below the mount.
            sqlite3_exec(db.get(), "delete from file_stat", nullptr, nullptr, nullptr);
            Capture([&] { (void)vr::FileStatCollect(db.get(), bin.c_str()); });
            const std::map<std::string, std::string> rows = Rows();
            if (rows.size() != 1 || rows.count(bin + "/old.txt") != 1)
                return 10;
            // The pass: a row below the mount is refused.
            Insert(mnt + "/old.txt", 1, time(nullptr) - 90 * kDay);
            Capture([&] { vr::BinPolicyClean(db.get(), bin.c_str(), p); });
            if (!Sandbox::Exists(other + "/old.txt"))
                return 11;
            if (Sandbox::Exists(bin + "/old.txt"))
                return 12;
            // The sweep: the empty directory on the mount stays.
            if (!Sandbox::Exists(other + "/empty"))
                return 13;
            // The whole clean.
            File("old.txt", 1, 90);
            int rc = -1;
            Clean("work", p, &rc);
            if (rc != 0 || Sandbox::Exists(bin + "/old.txt"))
                return 14;
            if (!Sandbox::Exists(other + "/old.txt") || !Sandbox::Exists(other + "/empty"))
                return 15;
            time_t t = 0;
            if (VORNShareRecycleDtimeGet((other + "/old.txt").c_str(), &t) != 0)
                return 16;  // its stamp too
        }
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(0, status);
}

// A chain of 25,000 directories in a bin, under a limit of 1,024
// descriptors and on the default stack: the clean goes on with the other
// files, reaches the old file at the chain's bottom, and sweeps the chain.
TEST_F(PolicyTest, DeepChainDoesNotStopTheClean) {
    const std::string deep = bin + "/chain";
    const int status = vorntest::RunInChild([&] {
        struct rlimit rl = {1024, 1024};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 10;
        const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (binFd < 0 || mkdirat(binFd, "chain", 0755) != 0)
            return 11;
        int fd = openat(binFd, "chain", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < 25000; ++i) {
            if (mkdirat(fd, "d", 0755) != 0)
                return 12;
            const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        if (fd < 0)
            return 13;
        FileAt(fd, "bottom.txt", 90);
        close(fd);
        File("old.txt", 1, 90);
        File("x/old.txt", 1, 90);
        File("x/new.txt", 1, 1);
        int rc = -1;
        Clean("work", Age(30), &rc);
        if (rc != 0)
            return 14;
        if (Sandbox::Exists(bin + "/old.txt") || Sandbox::Exists(bin + "/x/old.txt"))
            return 15;
        if (!Sandbox::Exists(bin + "/x/new.txt"))
            return 16;
        struct stat st;
        if (fstatat(binFd, "chain", &st, AT_SYMLINK_NOFOLLOW) == 0)
            return 17;  // its bottom file deleted, the chain swept
        return 0;
    });
    EXPECT_EQ(0, status);
    const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveChain(binFd, "chain");
    close(binFd);
}

// Whether the process is asleep in the seam's slow-down (its only sleep).
bool Sleeping(pid_t pid) {
    const std::string text = Sandbox::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    return atol(text.c_str()) == SYS_clock_nanosleep || atol(text.c_str()) == SYS_nanosleep;
}

// The name of a selected file gets a new file of the same size and stamp
// while the cleaner takes it (each rename slowed down), and a third one once
// the taking has freed the name: the taken file is not the one checked and
// goes back without replacing the third; both new files are kept.
TEST_F(PolicyDbTest, FileReplacedWhileTheCleanerTakesItIsKept) {
    const std::string old = File("docs/a.txt", 4, 90);
    time_t stamp = 0;
    ASSERT_EQ(0, VORNShareRecycleDtimeGet(old.c_str(), &stamp));
    std::string prep[2];
    for (int i = 0; i < 2; ++i) {
        prep[i] = share + "/prep/new" + std::to_string(i + 1);
        Sandbox::WriteFile(prep[i], "new" + std::to_string(i + 1));
        ASSERT_EQ(0, VORNShareRecycleDtimeSet(prep[i].c_str(), stamp));
    }
    ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vr::sys::FaultArm("renameat2~300000", 0);
        vr::BinPolicyClean(db.get(), bin.c_str(), Age(1));
        _exit(0);
    }
    bool replaced = false, taken = false;
    for (int i = 0; i < 5000 && !replaced; ++i, usleep(1000))
        replaced = Sleeping(pid) && rename(prep[0].c_str(), old.c_str()) == 0;
    for (int i = 0; i < 5000 && replaced && !taken; ++i, usleep(1000))
        taken = renameat2(AT_FDCWD, prep[1].c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) == 0;
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(replaced && taken) << replaced << taken;
    EXPECT_EQ("new2", Sandbox::ReadFile(old));
    std::vector<std::string> left;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir((bin + "/docs").c_str()), closedir);
    ASSERT_TRUE(d);
    while (struct dirent *e = readdir(d.get()))
        if (strncmp(e->d_name, ".vorn-clean.", 12) == 0)
            left.push_back(Sandbox::ReadFile(bin + "/docs/" + e->d_name));
    EXPECT_EQ(std::vector<std::string>{"new1"}, left);
}

// A user who exchanges her empty directory with a neighbour's while the
// sweep removes it: the attributes removed are those of the directory the
// sweep inspected, and the neighbour's directory is not removed.
TEST_F(PolicyTest, SweepRemovesOnlyWhatItInspected) {
    Sandbox::MakeDirs(bin + "/alice/@eaDir/gone.txt");
    const std::string bobs = File("bob/file.txt", 1, 1);
    const time_t stamped = time(nullptr) - kDay;
    ASSERT_EQ(0, VORNShareRecycleDtimeSet(bobs.c_str(), stamped));
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        // Each open slowed down: time for the exchange after the trace line
        // that announces the removal.
        vr::sys::FaultArm("openat~200000", 0);
        _exit(vr::EmptyDirClean(bin.c_str()) == 1 ? 0 : 1);
    }
    close(fds[1]);
    FILE *err = fdopen(fds[0], "r");
    ASSERT_TRUE(err);
    char line[8192];
    bool exchanged = false;
    std::string seen;
    while (fgets(line, sizeof(line), err)) {
        seen += line;
        if (!exchanged && Has(line, "Clean empty dir=" + bin + "/alice\n")) {
            exchanged = renameat2(AT_FDCWD, (bin + "/alice").c_str(), AT_FDCWD, (bin + "/bob").c_str(),
                                  RENAME_EXCHANGE) == 0;
        }
    }
    fclose(err);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(exchanged) << seen;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
    // Bob's directory is now named alice: with its file and the file's stamp.
    const std::string moved = bin + "/alice/file.txt";
    ASSERT_TRUE(Sandbox::Exists(moved)) << seen;
    time_t t = 0;
    EXPECT_EQ(0, VORNShareRecycleDtimeGet(moved.c_str(), &t)) << seen;
    EXPECT_EQ(stamped, t);
    EXPECT_FALSE(Sandbox::Exists(bin + "/bob/@eaDir/gone.txt"));
}

// ------------------------------------------ file-system types (d) --

TEST_F(PolicyTest, CleansOnTheDiskTmpfsAndRamfs) {
    VORN_SKIP_UNLESS_ROOT();
    for (const char *fs : {"", "tmpfs", "ramfs"}) {
        const int status = vorntest::RunInChild([&] {
            if (*fs && (!vorntest::EnterPrivateMountNamespace() ||
                        mount("none", sb.Path("volume1").c_str(), fs, 0, nullptr) != 0))
                return 77;
            Sandbox::MakeDirs(bin + "/d");
            const std::string f = bin + "/d/old.txt";
            Sandbox::WriteFile(f, "old");
            if (VORNShareRecycleDtimeSet(f.c_str(), time(nullptr) - 90 * kDay) != 0)
                return 10;
            struct statfs sfs;
            if (statfs(bin.c_str(), &sfs) != 0)
                return 11;
            const int type = VORNGetFSType(bin.c_str(), 0);
            if (type != static_cast<int>(static_cast<uint32_t>(sfs.f_type)))
                return 12;
            if (strcmp(fs, "ramfs") == 0 && type >= 0)
                return 13;  // the case that matters: a magic that reads negative
            RecyclePolicy p = Age(30);
            if (VORNShareRecycleCleanByPolicy("work", &p) != 0)
                return 14;
            if (Sandbox::Exists(f) || Sandbox::Exists(bin + "/d/@eaDir/old.txt"))
                return 15;  // file and its attributes gone
            if (Sandbox::Exists(bin + "/d"))
                return 16;  // swept
            return 0;
        });
        if (status == 77)
            continue;
        EXPECT_EQ(0, status) << (*fs ? fs : "disk");
    }
    // Any type, the unknown one included, is accepted by the removal.
    const std::string f = File("x.txt", 1, 1);
    EXPECT_EQ(0, VORNEARemove(f.c_str(), static_cast<int>(0x858458F6u), nullptr));
    EXPECT_EQ(0, VORNEARemove(f.c_str(), VORN_FSTYPE_UNKNOWN, nullptr));
    EXPECT_FALSE(Sandbox::Exists(bin + "/@eaDir/x.txt"));
}

// ----------------------------------------------- inner entry, dry run --

TEST_F(PolicyTest, DryRunReportsEveryRowAndDeletesNothing) {
    File("keep.txt", 10, 1);
    File("go.txt", 95, 2);
    File("photo.jpg", 50, 3);
    Sandbox::MakeDirs(bin + "/empty");
    RecyclePolicy p = Budget(70, 1);
    p.policy |= RECYCLE_POLICY_RESERVE_EXT;
    List l;
    l.Add("jpg");
    p.ext = l.p;
    std::vector<std::string> seen;
    vr::PolicyCleanOptions opts;
    opts.blDryRun = true;
    opts.blTrace = false;
    opts.pArg = &seen;
    opts.onRow = [](const vr::RowReport &r, void *pArg) {
        static const char *const names[] = {"deleted", "would", "kept", "reserved", "refused", "failed"};
        static_cast<std::vector<std::string> *>(pArg)->push_back(std::string(names[static_cast<int>(r.outcome)]) +
                                                                 " " + r.szPath + " " + std::to_string(r.size));
    };
    Output o = Capture([&] { EXPECT_EQ(0, vr::PolicyClean("work", &p, opts)); });
    const std::vector<std::string> want = {"reserved " + bin + "/photo.jpg 50", "kept " + bin + "/keep.txt 10",
                                           "would " + bin + "/go.txt 95"};
    EXPECT_EQ(want, seen);
    EXPECT_TRUE(Sandbox::Exists(bin + "/go.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/empty"));
    EXPECT_FALSE(Has(o.err, "[Line ")) << o.err;

    seen.clear();
    opts.blDryRun = false;
    o = Capture([&] { EXPECT_EQ(0, vr::PolicyClean("work", &p, opts)); });
    EXPECT_EQ("deleted " + bin + "/go.txt 95", seen.back());
    EXPECT_FALSE(Sandbox::Exists(bin + "/go.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/empty"));
}

// Links in a bin (a front moves deleted links there, stamped) are aged by
// their stamp like files, or by their own times without one; they are
// removed themselves, never what they point at, and counted as files are.
TEST_F(PolicyTest, LinksAreAgedAndRemovedLikeFiles) {
    const std::string outside = share + "/outside.txt";
    Sandbox::WriteFile(outside, "keep me");
    Sandbox::WriteFile(share + "/outdir/inner.txt", "keep me too");
    auto link = [&](const char *target, const char *name, long ageDays) {
        const std::string path = bin + "/" + name;
        EXPECT_EQ(0, symlink(target, path.c_str())) << name;
        if (ageDays >= 0) {
            EXPECT_EQ(0, VORNShareRecycleDtimeSet(path.c_str(), time(nullptr) - ageDays * kDay)) << name;
        }
    };
    link(outside.c_str(), "old-to-outside", 40);
    link((share + "/outdir").c_str(), "old-to-dir", 40);
    Sandbox::MakeDirs(bin + "/sub");
    link("dangling/target", "sub/old-dangling.txt", 40);
    link(outside.c_str(), "young", 2);
    link(outside.c_str(), "unstamped", -1);  // arrived now, by its own times
    File("old.txt", 5, 40);

    std::vector<std::string> seen;
    vr::PolicyCleanOptions opts;
    opts.blTrace = false;
    opts.pArg = &seen;
    opts.onRow = [](const vr::RowReport &r, void *pArg) {
        static const char *const names[] = {"deleted", "would", "kept", "reserved", "refused", "failed"};
        static_cast<std::vector<std::string> *>(pArg)->push_back(std::string(names[static_cast<int>(r.outcome)]) +
                                                                 " " + r.szPath + " " + std::to_string(r.size));
    };
    const RecyclePolicy p = Age(30);
    opts.blDryRun = true;
    Capture([&] { EXPECT_EQ(0, vr::PolicyClean("work", &p, opts)); });
    std::sort(seen.begin(), seen.end());
    const std::string cbOut = std::to_string(outside.size());
    const std::vector<std::string> keptRows = {"kept " + bin + "/unstamped " + cbOut, "kept " + bin + "/young " + cbOut};
    const std::vector<std::string> oldRows = {
        bin + "/old-to-dir " + std::to_string(share.size() + 7),
        bin + "/old-to-outside " + cbOut,
        bin + "/old.txt 5",
        bin + "/sub/old-dangling.txt 15",
    };
    std::vector<std::string> want = keptRows;
    for (const std::string &r : oldRows)
        want.push_back("would " + r);
    EXPECT_EQ(want, seen);

    seen.clear();
    opts.blDryRun = false;
    Capture([&] { EXPECT_EQ(0, vr::PolicyClean("work", &p, opts)); });
    std::sort(seen.begin(), seen.end());
    want.clear();
    for (const std::string &r : oldRows)
        want.push_back("deleted " + r);
    want.insert(want.end(), keptRows.begin(), keptRows.end());
    EXPECT_EQ(want, seen);
    for (const char *gone : {"old-to-outside", "old-to-dir", "sub/old-dangling.txt", "old.txt", "sub"})
        EXPECT_FALSE(Sandbox::Exists(bin + "/" + gone)) << gone;
    for (const char *kept : {"young", "unstamped"})
        EXPECT_TRUE(Sandbox::Exists(bin + "/" + std::string(kept))) << kept;
    EXPECT_EQ("keep me", Sandbox::ReadFile(outside));
    EXPECT_EQ("keep me too", Sandbox::ReadFile(share + "/outdir/inner.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/@eaDir/old-to-outside"));  // the stamp went with it
}

// A budget counts a link for its size, as a file of that size: a link whose
// text does not fit goes, though it holds no block of its own.
TEST_F(PolicyTest, BudgetCountsLinkSizes) {
    File("new60", 60, 1);
    const std::string target(100, 'a');
    ASSERT_EQ(0, symlink(target.c_str(), (bin + "/link100").c_str()));
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/link100").c_str(), time(nullptr) - 2 * kDay));
    File("old10", 10, 3);
    int rc = -1;
    Output o = Clean("work", Budget(150, 1), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Has(o.err, "] skip delete file=" + bin + "/new60, size=60, nSizeUse=60\n")) << o.err;
    EXPECT_TRUE(Has(o.err, "] Delete file=" + bin + "/link100, size=100, nSizeUse=160\n")) << o.err;
    EXPECT_TRUE(Sandbox::Exists(bin + "/new60"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/link100"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/old10"));
}

// Stamps a user made a FIFO or a hard link to another file count as no
// stamp: the scan neither blocks nor reads the other file, and the age is
// the file's modification time.
TEST_F(PolicyTest, StampThatIsNotAPlainFileFallsBackToTheFilesOwnTimes) {
    VORN_SKIP_UNLESS_ROOT();  // hard link to root's file
    const std::string outside = sb.Path("outside.txt");
    Sandbox::WriteFile(outside, "1000");  // as a stamp: deleted in 1970
    const std::string old = File("old.txt", 3, -1);
    const std::string young = File("young.txt", 4, -1);
    const struct timeval past[2] = {{time(nullptr) - 40 * kDay, 0}, {time(nullptr) - 40 * kDay, 0}};
    ASSERT_EQ(0, utimes(old.c_str(), past));
    Sandbox::MakeDirs(bin + "/@eaDir/old.txt");
    Sandbox::MakeDirs(bin + "/@eaDir/young.txt");
    ASSERT_EQ(0, mkfifo((bin + "/@eaDir/old.txt/VORN_DTIME").c_str(), 0666));
    ASSERT_EQ(0, link(outside.c_str(), (bin + "/@eaDir/young.txt/VORN_DTIME").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(young.c_str(), &st));
    const long youngTime = std::max(st.st_mtime, st.st_ctime);
    ASSERT_EQ(0, stat(old.c_str(), &st));
    const long oldTime = std::max(st.st_mtime, st.st_ctime);

    EXPECT_EQ(0, vorntest::RunInChild([&] {
        alarm(10);  // a blocked scan fails the test instead of hanging it
        int rc = -1;
        Output o = Clean("work", Age(30), &rc);
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(Has(o.err, "] cannot get dtime, using mtime=" + std::to_string(oldTime) + ", file=" + old))
            << o.err;
        EXPECT_TRUE(Has(o.err, "] cannot get dtime, using mtime=" + std::to_string(youngTime) + ", file=" + young))
            << o.err;
        EXPECT_FALSE(Has(o.err, "] get dtime=")) << o.err;
        return 0;
    }));
    // Modified 40 days ago but put here now: not one for a 30-day clean.
    EXPECT_TRUE(Sandbox::Exists(old));
    EXPECT_TRUE(Sandbox::Exists(young));
    EXPECT_EQ("1000", Sandbox::ReadFile(outside));
}

// A move stopped between its rename and its stamp leaves a file without a
// stamp whose modification time may be long past: it was deleted when it
// came into the bin (its status change), and only an age beyond that
// selects it. Budget mode orders it by that time as well.
TEST_F(PolicyTest, FileWithoutAStampCountsFromItsArrivalInTheBin) {
    const std::string arrived = File("arrived.txt", 5, -1);
    const struct timeval past[2] = {{time(nullptr) - 100 * kDay, 0}, {time(nullptr) - 100 * kDay, 0}};
    ASSERT_EQ(0, utimes(arrived.c_str(), past));
    const std::string stamped = File("stamped.txt", 6, 40);
    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(arrived)) << o.All();
    EXPECT_FALSE(Sandbox::Exists(stamped));

    // Newest first, one file's room: the one that arrived now is the newest.
    File("older.txt", 5, 10);
    o = Clean("work", Budget(5, 1), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(arrived)) << o.All();
    EXPECT_FALSE(Sandbox::Exists(bin + "/older.txt"));
}

}  // namespace

namespace {

// Names the cleaner takes files by, made first by anyone who can write the
// bin, only slow it down: it goes on with names nobody can guess.
TEST_F(PolicyTest, OwnNamesMadeFirstKeepNothingFromBeingCleaned) {
    for (int i = 0; i < 5000; ++i) {
        const std::string planted = bin + "/.vorn-clean." + std::to_string(getpid()) + "." + std::to_string(i);
        const int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    for (int i = 0; i < 20; ++i)
        File("old" + std::to_string(i) + ".txt", 3, 40);
    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    EXPECT_EQ(0, rc);
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(Sandbox::Exists(bin + "/old" + std::to_string(i) + ".txt")) << i << o.out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/.vorn-clean." + std::to_string(getpid()) + ".1"));
}

// The name changes hands between the check and the take: the file now there
// goes back under its name with its own stamp, never the row's old time.
TEST_F(PolicyTest, FileThatTookTheNameKeepsItsOwnStamp) {
    const std::string old = File("report.txt", 7, 40);
    const std::string fresh = sb.Path("fresh.txt");
    Sandbox::WriteFile(fresh, std::string(7, 'y'));
    const time_t now = time(nullptr);
    std::atomic<bool> swapped{false};
    vr::sys::FaultArm("renameat2~300000", 0);
    std::thread mover([&] {
        while (vr::sys::FaultCalls(vr::sys::kRenameat2) == 0)
            usleep(1000);
        // A neighbour's new deletion lands under the name, with its stamp.
        EXPECT_EQ(0, rename(fresh.c_str(), old.c_str()));
        EXPECT_EQ(0, VORNShareRecycleDtimeSet(old.c_str(), now));
        swapped = true;
    });
    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    mover.join();
    vr::sys::FaultDisarm();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(0, rc);
    ASSERT_TRUE(Sandbox::Exists(old)) << o.All();
    EXPECT_EQ(std::string(7, 'y'), Sandbox::ReadFile(old));
    time_t t = 0;
    ASSERT_EQ(0, VORNShareRecycleDtimeGet(old.c_str(), &t));
    EXPECT_EQ(now, t);
}

}  // namespace

namespace {

// The bin's own "desktop.ini" is the bin's, not a deleted file: never
// cleaned by age, never counted in a budget. One in a folder below is a
// deleted file like any other.
TEST_F(PolicyTest, BinsFolderFileIsNeitherCleanedNorCounted) {
    struct Case {
        const char *name;
        RecyclePolicy policy;
        bool otherStays;
    } cases[] = {
        {"age", Age(30), false},
        {"budget, exactly the other file's room", Budget(4, 1), true},
        {"budget 0", Budget(0, 2), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ini = File("desktop.ini", 100, 40);
        const std::string inner = File("docs/desktop.ini", 5, 40);
        const std::string other = File("other.txt", 4, 40);
        int rc = -1;
        Output o = Clean("work", c.policy, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(Sandbox::Exists(ini)) << o.All();
        EXPECT_EQ(c.otherStays, Sandbox::Exists(other)) << o.err;
        EXPECT_FALSE(Sandbox::Exists(inner));
        EXPECT_FALSE(Has(o.err, "file=" + ini));
        unlink(other.c_str());
    }
}

}  // namespace

namespace {

// A budget counts what a file holds on the volume, at most its size: a
// sparse terabyte deleted the ordinary way does not push every other file
// out. The size rules and the reported sizes keep the size.
TEST_F(PolicyTest, SparseFileCountsWhatItHoldsInABudget) {
    const std::string sparse = bin + "/disk.img";
    {
        const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, 1LL << 40));
        close(fd);
        ASSERT_EQ(0, VORNShareRecycleDtimeSet(sparse.c_str(), time(nullptr)));
    }
    struct stat st;
    ASSERT_EQ(0, stat(sparse.c_str(), &st));
    ASSERT_LT(st.st_blocks * 512, 1 << 20) << "the file system holds the whole file";
    const std::string a = File("a.txt", 3000, 2);
    const std::string b = File("b.txt", 3000, 3);
    RowLog log;
    vr::PolicyCleanOptions opts = log.Options();
    opts.blTrace = true;
    int rc = -1;
    Output o = Capture([&] {
        RecyclePolicy p = Budget(1 << 20, 1);
        rc = vr::PolicyClean("work", &p, opts);
    });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(sparse));
    EXPECT_TRUE(Sandbox::Exists(a)) << o.err;
    EXPECT_TRUE(Sandbox::Exists(b));
    EXPECT_TRUE(Has(o.err, "skip delete file=" + sparse + ", size=1099511627776, nSizeUse=")) << o.err;
    EXPECT_NE(log.rows.end(), std::find(log.rows.begin(), log.rows.end(), "kept " + sparse))
        << testing::PrintToString(log.rows);

    // Reserved by size as a terabyte; in the budget it holds next to nothing.
    o = Capture([&] {
        RecyclePolicy p = Budget(6000, 2);
        p.policy |= RECYCLE_POLICY_RESERVE_MORE;
        p.more = 1 << 30;
        rc = vr::PolicyClean("work", &p, opts);
    });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(sparse));
    EXPECT_TRUE(Sandbox::Exists(a)) << o.err;
    EXPECT_TRUE(Sandbox::Exists(b));
}

}  // namespace

namespace {

pid_t GonePid() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// A clean killed before its end leaves its database on the volume: the next
// clean removes those of cleans that are gone, and nothing else.
TEST_F(PolicyTest, DatabasesOfKilledCleansAreRemoved) {
    VORN_SKIP_UNLESS_ROOT();  // files of another owner
    const std::string vol = sb.Path("volume1");
    const std::string gone = std::to_string(GonePid());
    const std::string stale = vol + "/vornscheduler_clean.db." + gone;
    Sandbox::WriteFile(stale, "rows");
    Sandbox::WriteFile(stale + "-journal", "pages");
    const std::string live = vol + "/vornscheduler_clean.db.1";  // init runs
    Sandbox::WriteFile(live, "rows");
    const std::string gone2 = std::to_string(GonePid());
    const std::string users = vol + "/vornscheduler_clean.db." + gone2;
    Sandbox::WriteFile(users, "hers");
    ASSERT_EQ(0, chown(users.c_str(), 1001, 1001));
    const std::string target = sb.Path("target.txt");
    Sandbox::WriteFile(target, "t");
    const std::string linked = vol + "/vornscheduler_clean.db." + gone2 + "-wal";
    ASSERT_EQ(0, symlink(target.c_str(), linked.c_str()));
    const std::string hard = vol + "/vornscheduler_clean.db." + gone2 + "-shm";
    ASSERT_EQ(0, link(target.c_str(), hard.c_str()));
    const std::string other = vol + "/vornscheduler_clean.db." + gone + ".bak";
    Sandbox::WriteFile(other, "x");

    int rc = -1;
    Output o = Clean("work", Age(30), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_FALSE(Sandbox::Exists(stale)) << o.err;
    EXPECT_FALSE(Sandbox::Exists(stale + "-journal"));
    EXPECT_TRUE(Has(o.err, "] remove stale db=" + stale + "\n")) << o.err;
    for (const std::string &stays : {live, users, linked, hard, other})
        EXPECT_TRUE(Sandbox::Exists(stays) || access(stays.c_str(), F_OK) == 0) << stays;
    struct stat st;
    EXPECT_EQ(0, lstat(linked.c_str(), &st));
    EXPECT_EQ("t", Sandbox::ReadFile(target));
}

// On a volume with no room left the clean still runs, with its database in
// /tmp, and makes room.
TEST_F(PolicyTest, FullVolumeIsCleanedWithTheDatabaseElsewhere) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string vol = sb.Path("volume1");
    const int status = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace() || mount("none", vol.c_str(), "tmpfs", 0, "size=512k") != 0)
            return 77;
        Sandbox::MakeDirs(bin);
        const std::string old = bin + "/old.txt";
        Sandbox::WriteFile(old, std::string(100000, 'o'));
        if (VORNShareRecycleDtimeSet(old.c_str(), time(nullptr) - 40 * kDay) != 0)
            return 10;
        const int fd = open((share + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return 11;
        const std::string chunk(4096, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
        int rc = -1;
        Output o = Clean("work", Age(30), &rc);
        if (rc != 0) {
            fprintf(stderr, "%s", o.All().c_str());
            return 12;
        }
        if (Sandbox::Exists(old))
            return 13;
        if (!Has(o.err, "] no room for db on volume=" + vol + "\n"))
            return 14;
        const std::string db = vr::PolicyDbPathForTests();
        if (db.rfind("/tmp/vornscheduler_clean.", 0) != 0 || Sandbox::Exists(db))
            return 15;
        if (Sandbox::Exists(vol + "/vornscheduler_clean.db." + std::to_string(getpid())))
            return 16;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(0, status);
}

}  // namespace

namespace {

// ------------------------- the re-check and the held attribute stores --

// Removes whatever is at path, a tree or not, without following a link.
void RemovePath(const std::string &path) {
    const std::string parent = path.substr(0, path.rfind('/'));
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)vr::RemoveTreeAt(fd, path.substr(path.rfind('/') + 1).c_str());
        close(fd);
    }
}

// Between the scan and the pass the name comes to hold something else, or
// the same file changed: the row's file is not the one there, and nothing
// is deleted. Each replacement keeps the size and the stamp of the row, so
// only the inode or the status-change time tells.
TEST_F(PolicyDbTest, RowWhoseFileChangedSinceTheScanIsKept) {
    struct Case {
        const char *name;
        std::function<void(const std::string &path, time_t stamp)> change;
    } cases[] = {
        {"replaced by another file",
         [&](const std::string &path, time_t stamp) {
             const std::string other = share + "/other";
             Sandbox::WriteFile(other, "1234");
             ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
             ASSERT_EQ(0, VORNShareRecycleDtimeSet(path.c_str(), stamp));
         }},
        {"restored and deleted again",
         [&](const std::string &path, time_t stamp) {
             const std::string restored = share + "/restored";
             ASSERT_EQ(0, rename(path.c_str(), restored.c_str()));
             ASSERT_EQ(0, rename(restored.c_str(), path.c_str()));
             ASSERT_EQ(0, VORNShareRecycleDtimeSet(path.c_str(), stamp));
         }},
        {"rewritten in place",
         [&](const std::string &path, time_t) { Sandbox::WriteFile(path, "abcd"); }},
        {"swapped for a link",
         [&](const std::string &path, time_t stamp) {
             ASSERT_EQ(0, unlink(path.c_str()));
             ASSERT_EQ(0, symlink("/etc", path.c_str()));  // four bytes, as the file
             ASSERT_EQ(0, VORNShareRecycleDtimeSet(path.c_str(), stamp));
         }},
    };
    for (const Case &c : cases) {
        sqlite3_exec(db.get(), "delete from file_stat", nullptr, nullptr, nullptr);
        const std::string path = File("d/f.txt", 4, 60);
        const std::string other = File("d/g.txt", 4, 60);  // unchanged: goes
        time_t stamp = 0;
        ASSERT_EQ(0, VORNShareRecycleDtimeGet(path.c_str(), &stamp));
        ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        c.change(path, stamp);
        Output o = Capture([&] { vr::BinPolicyClean(db.get(), bin.c_str(), Age(30)); });
        struct stat after;
        EXPECT_EQ(0, lstat(path.c_str(), &after)) << c.name << o.All();
        EXPECT_TRUE(Has(o.err, "skip changed file=" + path + "\n")) << c.name << o.All();
        EXPECT_FALSE(Sandbox::Exists(other)) << c.name;
        (void)unlink(path.c_str());
    }
}

// The pass jumps between two directories (budget order by size: d, e, d);
// between the scan and the pass, or after the pass's first row, d's "@eaDir"
// is moved out of the bin (with the attributes of d's last file in it) and
// replaced by a link to a store outside, or by a new directory. Neither
// store outside the bin loses anything.
TEST_F(PolicyDbTest, AttributeStoreSwappedAfterTheScanIsNotUsed) {
    for (int variant = 0; variant < 4; ++variant) {
        const bool asLink = variant % 2 == 0, beforePass = variant >= 2;
        sqlite3_exec(db.get(), "delete from file_stat", nullptr, nullptr, nullptr);
        File("d/f", 1, 60);
        File("e/g", 2, 60);
        const std::string h = File("d/h", 3, 60);
        const std::string moved = share + "/moved-ea", outside = share + "/outside-ea";
        Sandbox::WriteFile(outside + "/h/VORN_DTIME", "1000");
        Sandbox::WriteFile(outside + "/h/keep", "k");
        ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
        struct Swap {
            std::string bin, moved, outside;
            bool asLink, done = false;
        } swap{bin, moved, outside, asLink};
        if (beforePass) {
            swap.done = true;
            ASSERT_EQ(0, rename((bin + "/d/@eaDir").c_str(), moved.c_str()));
            if (asLink)
                ASSERT_EQ(0, symlink(outside.c_str(), (bin + "/d/@eaDir").c_str()));
            else
                Sandbox::MakeDirs(bin + "/d/@eaDir");
        }
        vr::PolicyCleanOptions opts;
        opts.blTrace = false;
        opts.pArg = &swap;
        opts.onRow = [](const vr::RowReport &r, void *pArg) {
            Swap &s = *static_cast<Swap *>(pArg);
            if (s.done || r.outcome != vr::RowOutcome::kDeleted)
                return;
            s.done = true;
            const std::string ea = s.bin + "/d/@eaDir";
            EXPECT_EQ(0, rename(ea.c_str(), s.moved.c_str()));
            if (s.asLink)
                EXPECT_EQ(0, symlink(s.outside.c_str(), ea.c_str()));
            else
                Sandbox::MakeDirs(ea);
        };
        Output o = Capture([&] { vr::BinPolicyClean(db.get(), bin.c_str(), Budget(0, 2), &opts); });
        ASSERT_TRUE(swap.done) << o.All();
        EXPECT_EQ("1000", Sandbox::ReadFile(outside + "/h/VORN_DTIME")) << variant;
        EXPECT_EQ("k", Sandbox::ReadFile(outside + "/h/keep")) << variant;
        EXPECT_TRUE(Sandbox::Exists(moved + "/h/VORN_DTIME")) << variant << o.All();
        // Through the link nothing is removed, and so the file stays; the new
        // directory is d's store, and h goes.
        EXPECT_EQ(asLink, Sandbox::Exists(h)) << variant << o.All();
        EXPECT_EQ(asLink, Has(o.out, "clean ea failed, file=" + h + "\n")) << o.out;
        RemovePath(moved);
        RemovePath(outside);
        RemovePath(bin + "/d");
        RemovePath(bin + "/e");
    }
}

// An attribute directory that holds more than the stamp is removed whole,
// one that is a link goes as a link (its target is kept), and one that is
// not there is no failure: as the path form does, from the held store.
TEST_F(PolicyTest, AttributeRemovalFromAHeldStore) {
    const std::string ea = bin + "/@eaDir";
    Sandbox::WriteFile(ea + "/more/VORN_DTIME", "1000");
    Sandbox::WriteFile(ea + "/more/other", "o");
    Sandbox::WriteFile(ea + "/more/sub/x", "x");
    Sandbox::WriteFile(ea + "/plain/VORN_DTIME", "1000");
    Sandbox::WriteFile(share + "/target/VORN_DTIME", "t");
    ASSERT_EQ(0, symlink((share + "/target").c_str(), (ea + "/link").c_str()));
    const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int eaFd = open(ea.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(binFd, 0);
    ASSERT_GE(eaFd, 0);
    EXPECT_EQ(0, VORNEARemoveInEaDir(eaFd, "more"));
    EXPECT_EQ(0, VORNEARemoveInEaDir(eaFd, "plain"));
    EXPECT_EQ(0, VORNEARemoveInEaDir(eaFd, "link"));
    EXPECT_EQ(0, VORNEARemoveInEaDir(eaFd, "none"));
    EXPECT_EQ(0, VORNEARemoveAt(binFd, "none"));
    EXPECT_EQ(std::vector<std::string>{}, vorntest::Entries(ea));
    EXPECT_EQ("t", Sandbox::ReadFile(share + "/target/VORN_DTIME"));
    EXPECT_EQ(-1, VORNEARemoveInEaDir(eaFd, "../x"));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    {
        FaultScope f("VORNEARemove@1");
        EXPECT_EQ(-1, VORNEARemoveAt(binFd, "none"));
    }
    close(eaFd);
    close(binFd);
}

// Trace lines are gathered, but a failure line in between keeps its place.
TEST_F(PolicyTest, TraceLinesKeepTheirPlaceAroundAFailure) {
    File("a", 1, 60);
    File("b", 1, 60);
    File("c", 1, 60);
    int rc = -1;
    Output o;
    {
        FaultScope f("VORNEARemove@2");
        o = Clean("work", Age(30), &rc);
    }
    EXPECT_EQ(0, rc);
    const size_t a = o.err.find("] Delete file=" + bin + "/a,");
    const size_t b = o.err.find("] Delete file=" + bin + "/b,");
    const size_t fail = o.err.find("clean ea failed, file=" + bin + "/b\n");
    const size_t c = o.err.find("] Delete file=" + bin + "/c,");
    const size_t sweep = o.err.find("] clean empty dir, root=" + bin + "\n");
    ASSERT_NE(std::string::npos, a) << o.err;
    ASSERT_NE(std::string::npos, fail) << o.err;
    ASSERT_NE(std::string::npos, c) << o.err;
    ASSERT_NE(std::string::npos, sweep) << o.err;
    EXPECT_LT(a, b);
    EXPECT_LT(b, fail);
    EXPECT_LT(fail, c);
    EXPECT_LT(c, sweep);
    EXPECT_TRUE(Sandbox::Exists(bin + "/b"));
}

}  // namespace
