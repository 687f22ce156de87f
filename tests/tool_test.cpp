// The vornrecycle command-line tool, run as a real process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

using vorntest::RunCapture;
using vorntest::Sandbox;

namespace {

class ToolTest : public vorntest::SandboxTest {
protected:
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root()});
    }
};

TEST_F(ToolTest, HelpAndUsage) {
    std::string out;
    EXPECT_EQ(0, Run({"--help"}, &out));
    EXPECT_NE(std::string::npos, out.find("mkbin SHARE"));
    EXPECT_EQ(2, Run({}, &out));
    EXPECT_EQ(2, Run({"nosuch"}, &out));
    EXPECT_EQ(2, Run({"mkbin"}, &out));
    EXPECT_EQ(2, Run({"mkbin", "work", "--bogus"}, &out));
}

TEST_F(ToolTest, MkbinReportsTheErrorRecord) {
    const std::string share = sb.AddShare("work", "volume1/work");
    std::string out;
    EXPECT_EQ(0, Run({"mkbin", "work", "--admin-only"}, &out)) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/desktop.ini"));

    const std::string other = sb.AddShare("other", "volume1/other");
    Sandbox::WriteFile(other + "/#recycle", "in the way");
    EXPECT_EQ(1, Run({"mkbin", "other"}, &out));
    EXPECT_NE(std::string::npos, out.find("mkbin other failed: ERR_OPEN_FAILED (0x0900) at recycle_unlink.cpp:"))
        << out;
    EXPECT_NE(std::string::npos, out.find("mkdir recycle bin failed, path=" + other)) << out;

    EXPECT_EQ(1, Run({"mkbin", "nosuch"}, &out));
    EXPECT_NE(std::string::npos, out.find("get share path failed")) << out;
}

TEST_F(ToolTest, DeleteMovesFilesAndTrees) {
    VORN_SKIP_UNLESS_ROOT();  // moving into the bin needs a process that can become root
    const std::string share = sb.AddShare("work", "volume1/work");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "rootfs / rootfs rw 0 0\n");
    Sandbox::WriteFile(share + "/docs/a.txt", "a");
    Sandbox::WriteFile(share + "/tree/x/y.txt", "y");
    Sandbox::WriteFile(share + "/-rf", "dash");
    std::string out;
    EXPECT_EQ(0, Run({"delete", share, "docs/a.txt", "tree", "--", "-rf"}, &out)) << out;
    EXPECT_EQ("a", Sandbox::ReadFile(share + "/#recycle/docs/a.txt"));
    EXPECT_EQ("y", Sandbox::ReadFile(share + "/#recycle/tree/x/y.txt"));
    EXPECT_EQ("dash", Sandbox::ReadFile(share + "/#recycle/-rf"));
    EXPECT_FALSE(Sandbox::Exists(share + "/tree"));

    // Each failure is reported decoded; the others still go.
    Sandbox::WriteFile(share + "/b.txt", "b");
    EXPECT_EQ(1, Run({"delete", share, "missing.txt", "../x", "b.txt"}, &out));
    EXPECT_NE(std::string::npos, out.find("delete missing.txt failed: ERR_STAT_FAILED (0x2700) at recycle_unlink.cpp:"))
        << out;
    EXPECT_NE(std::string::npos, out.find("delete ../x failed: ERR_BAD_RELATIVE_PATH (0x9A00)")) << out;
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/b.txt"));
    EXPECT_EQ(2, Run({"delete", share}, &out));
}

TEST_F(ToolTest, DtimeGetAndSet) {
    const std::string file = sb.Path("f.txt");
    Sandbox::WriteFile(file, "x");
    std::string out;
    EXPECT_EQ(1, Run({"dtime", "get", file}, &out));
    EXPECT_NE(std::string::npos, out.find("ERR_OPEN_FAILED (0x0900)")) << out;
    EXPECT_EQ(0, Run({"dtime", "set", file, "1300000000"}, &out)) << out;
    EXPECT_EQ(0, Run({"dtime", "get", file}, &out)) << out;
    EXPECT_EQ(0u, out.find("1300000000 (")) << out;
    EXPECT_EQ(0, Run({"dtime", "set", file}, &out)) << out;  // now
    EXPECT_EQ(2, Run({"dtime", "set", file, "soon"}, &out));
    EXPECT_EQ(2, Run({"dtime", "frob", file}, &out));
}

TEST_F(ToolTest, DemoBuildsItsSandbox) {
    VORN_SKIP_UNLESS_ROOT();  // moving into the bin needs a process that can become root
    const std::string root = sb.Path("demo");
    std::string out;
    ASSERT_EQ(0, Run({"demo", "--root", root}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Sandbox platform root: " + root)) << out;
    EXPECT_TRUE(Sandbox::Exists(root + "/volume1/work/#recycle/desktop.ini"));
    EXPECT_TRUE(Sandbox::Exists(root + "/volume1/homes/alice/#recycle/desktop.ini"));
    EXPECT_TRUE(Sandbox::Exists(root + "/volume1/work/#recycle/projects/site/index.html"));
    EXPECT_FALSE(Sandbox::Exists(root + "/volume1/work/projects"));
    // A root that already holds a platform is not reused.
    EXPECT_EQ(1, Run({"demo", "--root", root}, &out));
}

}  // namespace
