// vornrecycle clean, run as a real process.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::RunCapture;
using vorntest::Sandbox;

namespace {

bool Has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// Fixture around one share: File() puts stamped files into its bin, Run() starts the tool on them,
// and a test then judges the exit status, the output and what is left on disk.
class ToolCleanTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
    }
    // Callers pass only what follows the subcommand. VORN_SYSROOT points the child process at the
    // sandbox, so share names resolve there.
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), {VORN_TOOL_PATH, "clean"});
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root()});
    }
    // The content is cb bytes long, so the byte totals in the summaries can be added up from the
    // calls. The age lies in the deletion stamp; the file's own times stay those of the write.
    void File(const std::string &rel, size_t cb, long ageDays) {
        const std::string p = bin + "/" + rel;
        Sandbox::WriteFile(p, std::string(cb, 'x'));
        ASSERT_EQ(0, VORNShareRecycleDtimeSet(p.c_str(), time(nullptr) - ageDays * 86400));
    }
    std::string share, bin;
};

TEST_F(ToolCleanTest, HelpAndUsageErrors) {
    std::string out;
    EXPECT_EQ(0, Run({"--help"}, &out));
    EXPECT_TRUE(Has(out, "usage: vornrecycle clean SHARE|home")) << out;
    // Refused before any cleaning: a missing share or mode, both modes at once, --keep without
    // --order or --order with --days, values that are not accepted, an option without its value, a
    // second share, an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"work"},
        {"work", "--days", "3", "--keep", "1M", "--order", "newest"},
        {"work", "--keep", "1M"},
        {"work", "--keep", "12X", "--order", "newest"},
        {"work", "--keep", "1M", "--order", "oldest"},
        {"work", "--days", "-1"},
        {"work", "--days", "3", "--order", "newest"},
        {"work", "--days"},
        {"work", "other", "--days", "1"},
        {"work", "--days", "1", "--bogus"},
    };
    for (const auto &args : bad) {
        // Status 2 means the command line was wrong; a well-formed command that fails gives 1, as
        // FailuresExitOne checks.
        EXPECT_EQ(2, Run(args, &out)) << out;
        EXPECT_TRUE(Has(out, "vornrecycle clean: ")) << out;
        EXPECT_TRUE(Has(out, "Try 'vornrecycle clean --help'.")) << out;
    }
}

TEST_F(ToolCleanTest, AgeModeDeletesOldFilesAndSummarises) {
    File("old.txt", 100, 60);
    File("d/older.txt", 20, 90);
    File("new.txt", 7, 1);
    std::string out;
    EXPECT_EQ(0, Run({"work", "--days", "30"}, &out)) << out;
    EXPECT_FALSE(Sandbox::Exists(bin + "/old.txt"));
    // older.txt was the only file in d, so the emptied directory has to go with it.
    EXPECT_FALSE(Sandbox::Exists(bin + "/d"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/new.txt"));
    EXPECT_TRUE(Has(out, "[Line ")) << out;
    // 60 and 90 days are past the limit of 30, so 100 + 20 = 120 bytes go; the 7 bytes stamped one
    // day ago stay.
    EXPECT_TRUE(Has(out, "clean work: deleted 2 files (120 bytes), kept 1 files (7 bytes), reserved 0 files (0 bytes), "
                         "failed 0, "))
        << out;
}

TEST_F(ToolCleanTest, BudgetDryRunListsAndDeletesNothingThenCleans) {
    File("a.jpg", 2048, 5);
    File("b.txt", 600, 1);
    File("c.txt", 500, 2);
    File("d.bin", 5000, 3);
    std::string out;
    // a.jpg is reserved by its extension and d.bin by its 5000 bytes, 7048 together. That alone
    // exceeds the 3K budget, so b.txt and c.txt must both go, although their 1100 bytes would fit
    // it by themselves.
    const std::vector<std::string> args = {"work", "--keep", "3K", "--order", "smallest", "--reserve-ext", "jpg,png",
                                           "--reserve-larger", "4K", "--quiet"};
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    EXPECT_EQ(0, Run(dry, &out)) << out;
    EXPECT_TRUE(Has(out, "reserved " + bin + "/a.jpg (2048 bytes)\n")) << out;
    EXPECT_TRUE(Has(out, "reserved " + bin + "/d.bin (5000 bytes)\n"));
    EXPECT_TRUE(Has(out, "would delete " + bin + "/c.txt (500 bytes)\n"));
    EXPECT_TRUE(Has(out, "would delete " + bin + "/b.txt (600 bytes)\n"));
    EXPECT_TRUE(Has(out, "clean work: would delete 2 files (1100 bytes), kept 0 files (0 bytes), reserved 2 files "
                         "(7048 bytes), failed 0"));
    // --quiet drops the "[Line " messages but neither the dry run's listing nor the summary.
    EXPECT_FALSE(Has(out, "[Line ")) << out;
    for (const char *n : {"a.jpg", "b.txt", "c.txt", "d.bin"})
        EXPECT_TRUE(Sandbox::Exists(bin + "/" + n)) << n;

    EXPECT_EQ(0, Run(args, &out)) << out;
    EXPECT_TRUE(Has(out, "clean work: deleted 2 files (1100 bytes)")) << out;
    EXPECT_FALSE(Sandbox::Exists(bin + "/b.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/a.jpg"));
}

TEST_F(ToolCleanTest, FailuresExitOne) {
    std::string out;
    EXPECT_EQ(1, Run({"nosuch", "--days", "1"}, &out));
    EXPECT_TRUE(Has(out, "vornrecycle: no such share: nosuch (not in ")) << out;

    File("old.txt", 1, 60);
    // Built by hand because Run() passes a fixed environment and this case also needs VORN_FAULT.
    // With the stamp's removal failing, the file must stay in the bin and be counted as failed.
    std::vector<std::string> args = {VORN_TOOL_PATH, "clean", "work", "--days", "1"};
    EXPECT_EQ(1, RunCapture(args, &out, {"VORN_SYSROOT=" + sb.Root(), "VORN_FAULT=VORNEARemove"}));
    EXPECT_TRUE(Has(out, "clean ea failed, file=" + bin + "/old.txt")) << out;
    EXPECT_TRUE(Has(out, "failed 1, ")) << out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/old.txt"));
}

// What the cleaner counts as files of a bin: a user's regular files and
// links (a link by its own size, its target's length). The bin's own
// "desktop.ini", the stamps below "@eaDir" and FIFOs are not, neither in a
// dry run, nor against a budget, nor in an age clean.
TEST_F(ToolCleanTest, OnlyTheUsersFilesCount) {
    File("desktop.ini", 5000, 90);
    File("a.txt", 100, 90);
    File("d/b.txt", 100, 90);
    File("d/desktop.ini", 50, 90);  // a user's file of that name, deeper down
    ASSERT_EQ(0, symlink("a.txt", (bin + "/link").c_str()));
    ASSERT_EQ(0, VORNShareRecycleDtimeSet((bin + "/link").c_str(), time(nullptr) - 90 * 86400));
    ASSERT_EQ(0, mkfifo((bin + "/pipe").c_str(), 0644));
    std::string out;
    EXPECT_EQ(0, Run({"work", "--days", "30", "--dry-run", "--quiet"}, &out)) << out;
    // 100 + 100 + 50 for the three regular files plus 5 for the link, the length of "a.txt", make
    // 255.
    EXPECT_TRUE(Has(out, "clean work: would delete 4 files (255 bytes), kept 0 files (0 bytes), reserved 0 files "
                         "(0 bytes), failed 0, "))
        << out;
    // 255 bytes fit a budget of 300, so nothing goes; counting the bin's own desktop.ini with its
    // 5000 bytes would force deletions.
    EXPECT_EQ(0, Run({"work", "--keep", "300", "--order", "smallest", "--quiet"}, &out)) << out;
    EXPECT_TRUE(Has(out, "clean work: deleted 0 files (0 bytes), kept 4 files (255 bytes), ")) << out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/desktop.ini"));
    EXPECT_EQ(0, Run({"work", "--days", "30", "--quiet"}, &out)) << out;
    EXPECT_TRUE(Has(out, "clean work: deleted 4 files (255 bytes), kept 0 files (0 bytes), ")) << out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/desktop.ini"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/d"));
    struct stat st;
    // lstat, because a.txt is gone by now: following the link would fail even if the link itself
    // were still there.
    EXPECT_NE(0, lstat((bin + "/link").c_str(), &st));
    EXPECT_EQ(0, lstat((bin + "/pipe").c_str(), &st));
}

// Old files below a path longer than a path buffer are cleaned like the
// others, and the summary counts them.
TEST_F(ToolCleanTest, FilesBelowLongPathsAreCleaned) {
    File("old.txt", 1, 60);
    // The chain is built one level at a time through directory descriptors, since the kernel
    // refuses a single path longer than PATH_MAX (4096 bytes).
    int fd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(250, 'n');
    // Each level adds 251 bytes, the name and a slash; a bin path of 60 bytes would take 20 levels
    // and end at 5080.
    for (size_t len = bin.size(); len < 5000; len += name.size() + 1) {
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int f = openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(2, write(f, "xy", 2));
    // Set after the write, which would otherwise bring the modification time back to now.
    struct timespec ts[2] = {{time(nullptr) - 60 * 86400, 0}, {time(nullptr) - 60 * 86400, 0}};
    ASSERT_EQ(0, futimens(f, ts));
    close(f);
    // The descriptor's entry in /proc gives a short path to the deep directory, so fd has to stay
    // open until the stamp is set.
    const std::string at = "/proc/self/fd/" + std::to_string(fd) + "/deep.txt";
    ASSERT_EQ(0, VORNShareRecycleDtimeSet(at.c_str(), ts[0].tv_sec));
    close(fd);
    std::string out;
    EXPECT_EQ(0, Run({"work", "--days", "30", "--quiet"}, &out)) << out;
    // One byte of old.txt and two of deep.txt.
    EXPECT_TRUE(Has(out, "clean work: deleted 2 files (3 bytes), kept 0 files (0 bytes), reserved 0 files (0 bytes), "
                         "failed 0, "))
        << out;
    // Looking at the top is enough: a directory can be removed only once everything below it is
    // gone.
    EXPECT_FALSE(Sandbox::Exists(bin + "/" + name)) << "the emptied chain is swept";
}

}  // namespace
