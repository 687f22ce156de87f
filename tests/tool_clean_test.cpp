// vornrecycle clean, run as a real process.
#include <time.h>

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

class ToolCleanTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
    }
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), {VORN_TOOL_PATH, "clean"});
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root()});
    }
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
    EXPECT_FALSE(Sandbox::Exists(bin + "/d"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/new.txt"));
    EXPECT_TRUE(Has(out, "[Line ")) << out;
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
    std::vector<std::string> args = {VORN_TOOL_PATH, "clean", "work", "--days", "1"};
    EXPECT_EQ(1, RunCapture(args, &out, {"VORN_SYSROOT=" + sb.Root(), "VORN_FAULT=VORNEARemove"}));
    EXPECT_TRUE(Has(out, "clean ea failed, file=" + bin + "/old.txt")) << out;
    EXPECT_TRUE(Has(out, "failed 1, ")) << out;
    EXPECT_TRUE(Sandbox::Exists(bin + "/old.txt"));
}

}  // namespace
