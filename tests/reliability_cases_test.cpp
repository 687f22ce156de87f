// Faults the reliability suites found, each kept as a case of its own: the
// home emptying's staging directories left behind, and policy rows whose
// file name came to hold another file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/policy_clean.h"
#include "reliability.h"
#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::Entries;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

class StagingLeftBehindTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: staging directories are root's";
        homes = sb.AddShare("homes", "volume1/homes");
        sb.AddUser("alice", 1001, 100);
        vorntest::MakeBin(homes + "/alice/#recycle");
    }
    // A staging directory as a call makes it: root's, mode 0700, with content.
    std::string Stale(const std::string &name) {
        const std::string dir = homes + "/@tmp/" + name;
        Sandbox::WriteFile(dir + "/alice/a.txt", "left");
        EXPECT_EQ(0, chmod(dir.c_str(), 0700));
        return dir;
    }
    std::string homes;
};

// A call whose removal failed left its staging directory: the next call
// removes it. One a living call holds (its lock), one that is not of root's
// making, and names that are not staging names stay.
TEST_F(StagingLeftBehindTest, NextCallRemovesWhatAnEarlierOneLeft) {
    Stale("recycle.1000");
    Stale("recycle.1000.3");
    const std::string held = Stale("recycle.2000");
    const std::string users = Stale("recycle.3000");
    ASSERT_EQ(0, chown(users.c_str(), 1001, 100));
    const std::string open = Stale("recycle.4000");
    ASSERT_EQ(0, chmod(open.c_str(), 0755));
    Stale("recycle.x");
    Stale("other");

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        (void)write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ((std::vector<std::string>{"other", "recycle.2000", "recycle.3000", "recycle.4000", "recycle.x"}),
              Entries(homes + "/@tmp"));
    EXPECT_EQ("left", Sandbox::ReadFile(held + "/alice/a.txt"));
    EXPECT_EQ(vorntest::OnlyFolderFile(), Entries(homes + "/alice/#recycle"));
    // Once the holder is gone, its directory is left behind like any other.
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    EXPECT_FALSE(Sandbox::Exists(held));
}

class RowReuseTest : public vorntest::SandboxTest {};

// The scan made a row for a file; before the pass the file went (emptied)
// and a mover put another file under the same name. The row deletes nothing.
TEST_F(RowReuseTest, ARowDeletesOnlyTheFileItWasMadeFrom) {
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    const time_t old = time(nullptr) - 40 * 86400;
    Sandbox::WriteFile(bin + "/docs/a.txt", "selected");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/docs/a.txt").c_str(), old));
    Sandbox::WriteFile(bin + "/docs/b.txt", "same size, other file");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/docs/b.txt").c_str(), old));
    Sandbox::WriteFile(bin + "/docs/c.txt", "goes");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/docs/c.txt").c_str(), old));
    vr::PolicyDbPathResetForTests();
    vr::UniqueSqlite db = vr::PolicyDbInit(sb.Path("rows.db").c_str());
    ASSERT_TRUE(db);
    ASSERT_EQ(0, vr::FileStatCollect(db.get(), bin.c_str()));
    // a.txt: another size now; b.txt: the same size, moved in just now.
    Sandbox::WriteFile(bin + "/docs/a.txt", "a newer file, moved in since");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/docs/a.txt").c_str(), time(nullptr)));
    ASSERT_EQ(0, unlink((bin + "/docs/b.txt").c_str()));
    Sandbox::WriteFile(bin + "/docs/b.txt", "same size, new! file");
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/docs/b.txt").c_str(), time(nullptr)));
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_AGE;
    p.days = 30;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    vr::BinPolicyClean(db.get(), bin.c_str(), p);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("a newer file, moved in since", Sandbox::ReadFile(bin + "/docs/a.txt"));
    EXPECT_EQ("same size, new! file", Sandbox::ReadFile(bin + "/docs/b.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/c.txt"));
    EXPECT_EQ((std::vector<std::string>{"@eaDir", "a.txt", "b.txt"}), Entries(bin + "/docs"));
}

}  // namespace
