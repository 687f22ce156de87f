// The recycle-bin settings: share flags, the home switch, and the tool's
// settings commands.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::LogCapture;
using vorntest::RunCapture;
using vorntest::Sandbox;

namespace {

// Runs the recycle-bin settings calls against a sandbox holding two shares and checks the result
// in two ways: through the getters, and in the text or inode of the configuration files
// themselves. Share flags live in one file and the switch for the homes in another, so the tests
// watch the file that each setter should or should not touch. Fault scopes make a named platform
// call fail for the length of a block, which shows whether a setter reached that call. The later
// tests run the command-line tool as a child process on the same sandbox, so both sides work on
// the same files.
class SettingsTest : public vorntest::SandboxTest {
protected:
    // The two shares hold opposite values of both flags (work 1 and 0, media 0 and 1), so mixing
    // up the shares or the flags gives a wrong number.
    void SetUp() override {
        SandboxTest::SetUp();
        sb.AddShare("work", "volume1/work", true, false);
        sb.AddShare("media", "volume1/media", false, true);
    }
    std::string ShareConf() { return Sandbox::ReadFile(sb.Path("etc/vornshare.conf")); }
    std::string InfoConf() { return Sandbox::ReadFile(sb.Path("etc/vorninfo.conf")); }
    // A commit shows as a new inode number, which tells a rewrite with equal content from no write
    // at all. 0 means that stat failed.
    ino_t ShareConfInode() {
        struct stat st;
        return stat(sb.Path("etc/vornshare.conf").c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // args is taken by value because the program path is put in front of it. The environment entry
    // points the child at this test's sandbox; the result is compared with the tool's exit codes.
    int Tool(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root()});
    }
};

TEST_F(SettingsTest, ShareFlagsReadAndWriteTheRecord) {
    // 7 is neither flag value, so a getter that returned 0 without storing anything would be
    // noticed.
    int v = 7;
    EXPECT_EQ(0, VORNRecycleStatusGet("work", &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, VORNRecycleAdminOnlyStatusGet("work", &v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(0, VORNRecycleStatusGet("media", &v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(0, VORNRecycleAdminOnlyStatusGet("media", &v));
    EXPECT_EQ(1, v);

    EXPECT_EQ(0, VORNRecycleStatusSet("media", 1));
    EXPECT_EQ(0, VORNRecycleAdminOnlyStatusSet("work", 1));
    EXPECT_EQ(0, VORNRecycleStatusGet("media", &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, VORNRecycleAdminOnlyStatusGet("work", &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, VORNRecycleStatusSet("work", 0));
    EXPECT_EQ(0, VORNRecycleStatusGet("work", &v));
    EXPECT_EQ(0, v);
}

TEST_F(SettingsTest, TheCurrentValueIsNotCommitted) {
    const ino_t before = ShareConfInode();
    {
        // With the commit made to fail, only a real change can fail.
        vorntest::FaultScope fault("VORNShareUpdate");
        // work is stored as enabled 1 and admin-only 0. The first two sets match that and succeed
        // without reaching the failing commit; the next two differ, reach it and return -1.
        EXPECT_EQ(0, VORNRecycleStatusSet("work", 1));
        EXPECT_EQ(0, VORNRecycleAdminOnlyStatusSet("work", 0));
        EXPECT_EQ(-1, VORNRecycleStatusSet("work", 0));
        EXPECT_EQ(-1, VORNRecycleAdminOnlyStatusSet("work", 1));
    }
    // Neither the skipped nor the failed commits have replaced the file.
    EXPECT_EQ(before, ShareConfInode());
    // Compared as a plain integer: 2 is not the stored 1, so it is written.
    EXPECT_EQ(0, VORNRecycleStatusSet("work", 2));
    EXPECT_NE(before, ShareConfInode());
}

TEST_F(SettingsTest, FailuresLeaveTheOutValueAlone) {
    int v = 7;
    EXPECT_EQ(-1, VORNRecycleStatusGet("nosuch", &v));
    EXPECT_EQ(-1, VORNRecycleAdminOnlyStatusGet("nosuch", &v));
    EXPECT_EQ(-1, VORNRecycleStatusSet("nosuch", 1));
    EXPECT_EQ(-1, VORNRecycleAdminOnlyStatusSet("nosuch", 1));
    // Only the last call's record is seen here, the administrators-only set.
    EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet());  // the platform's record, as it left it
    {
        vorntest::FaultScope fault("VLIBShareRecycleStatusGet,VLIBShareRecycleAdminOnlyStatusGet");
        EXPECT_EQ(-1, VORNRecycleStatusGet("work", &v));
        EXPECT_EQ(-1, VORNRecycleAdminOnlyStatusGet("work", &v));
        // This setter fails although the commit is not made to fail: it needs the current value,
        // and the reader is the faulted call.
        EXPECT_EQ(-1, VORNRecycleStatusSet("work", 0));
    }
    // One check covers every failing getter above, for the unknown share and for the faulted reads
    // alike.
    EXPECT_EQ(7, v);

    LogCapture log;
    EXPECT_EQ(-1, VORNRecycleStatusGet(nullptr, &v));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_EQ(-1, VORNRecycleStatusGet("work", nullptr));
    EXPECT_EQ(-1, VORNRecycleAdminOnlyStatusGet("work", nullptr));
    EXPECT_EQ(-1, VORNRecycleStatusSet(nullptr, 1));
    EXPECT_EQ(-1, VORNRecycleAdminOnlyStatusSet(nullptr, 1));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    const std::string &text = log.Text();
    EXPECT_NE(std::string::npos, text.find("recycle_status_get.cpp:")) << text;
    // The messages are matched to the letter, spelling included. The szShare check is logged with
    // NULL already expanded and the two pointer checks with NULL as written, so rewording a check
    // in the library breaks these lines.
    EXPECT_NE(std::string::npos, text.find(" Invaild Argument (((void *)0) != szShare)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find(" Invaild Argument (NULL != pblEnabled)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find(" Invaild Argument (NULL != pblAdminOnly)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find("recycle_status_set.cpp:")) << text;
}

TEST_F(SettingsTest, HomeIsTheSwitchInTheInfoFile) {
    int v = 7;
    // No info file: the key check fails, and so does the reader, with the
    // platform's code and nothing stored (a stored -1 reads as "enabled").
    EXPECT_LT(VORNRecycleHomeShareStatusGet(), 0);
    // The record is cleared first, so the non-zero code below must come from the reader called
    // next.
    VLIBCErrSetEx(0, __FILE__, __LINE__);
    EXPECT_EQ(-1, VORNRecycleStatusGet("home", &v));
    EXPECT_EQ(7, v);
    EXPECT_NE(0, VLIBCErrGet());

    // The name matches whatever its case. Each pass goes from 1 (yes) to 2 (no), so the next pass
    // starts from "no" and its first set must really change the file.
    for (const char *name : {"home", "Home", "HOME"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, VORNRecycleStatusSet(name, 1));
        EXPECT_EQ("enable_homeshare_recyclebin=\"yes\"\n", InfoConf());
        EXPECT_EQ(0, VORNRecycleStatusGet(name, &v));
        EXPECT_EQ(1, v);
        EXPECT_EQ(0, VORNRecycleStatusSet(name, 2));  // anything but 1 is "no"
        EXPECT_EQ("enable_homeshare_recyclebin=\"no\"\n", InfoConf());
        EXPECT_EQ(0, VORNRecycleStatusGet(name, &v));
        EXPECT_EQ(0, v);
        // No administrators-only flag for the homes: nothing read or written.
        v = 7;
        // v is 7 again before this call, so the 0 is one the getter stored.
        EXPECT_EQ(0, VORNRecycleAdminOnlyStatusGet(name, &v));
        EXPECT_EQ(0, v);
        EXPECT_EQ(0, VORNRecycleAdminOnlyStatusSet(name, 1));
        EXPECT_EQ("enable_homeshare_recyclebin=\"no\"\n", InfoConf());
    }
    // The loop leaves the switch at "no". It is turned on here so that a failed set to 0 that
    // still got through would show in the last check.
    EXPECT_EQ(0, VORNRecycleHomeShareStatusSet(1));
    EXPECT_EQ(1, VORNRecycleHomeShareStatusGet());
    {
        vorntest::FaultScope fault("VLIBCINFOSetKeyValue");
        EXPECT_EQ(-1, VORNRecycleHomeShareStatusSet(0));
        // Setting by the name "home" fails on the same key writer as the direct setter.
        EXPECT_EQ(-1, VORNRecycleStatusSet("home", 0));
    }
    EXPECT_EQ(1, VORNRecycleHomeShareStatusGet());
}

// What the tool writes, the library reads back in this (another) process;
// the other sections of the share file stay byte for byte.
TEST_F(SettingsTest, ToolWritesWhatTheLibraryReadsBack) {
    // The text holds what a careless rewrite would tidy up: a CRLF line, indentation, spaces round
    // "=", comments, a quoted "=" and a last line without a newline. media has no
    // administrators-only line at all.
    Sandbox::WriteFile(sb.Path("etc/vornshare.conf"),
                       "; shares\r\n[work]\npath=" + sb.Path("volume1/work") +
                           "\n  recyclebin = yes\nrecyclebin_admin_only=no\n\n# kept\n[media]\npath=" +
                           sb.Path("volume1/media") + "\nrecyclebin=no\ncomment = \"x = y\"\n\n[tail]\npath=/t");
    const std::string before = ShareConf();
    std::string out;
    EXPECT_EQ(0, Tool({"settings", "set", "media", "enabled", "yes"}, &out)) << out;
    EXPECT_EQ(0, Tool({"settings", "set", "work", "admin-only", "yes"}, &out)) << out;
    int v = 0;
    EXPECT_EQ(0, VORNRecycleStatusGet("media", &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, VORNRecycleAdminOnlyStatusGet("work", &v));
    EXPECT_EQ(1, v);
    std::string expect = before;
    // The search runs on into "comment" to pin the line of media, but only the 13 characters of
    // "recyclebin=no" are replaced.
    expect.replace(expect.find("recyclebin=no\ncomment"), 13, "recyclebin=yes");
    expect.replace(expect.find("recyclebin_admin_only=no"), 24, "recyclebin_admin_only=yes");
    // Saving media also adds the flag it lacked, as "no", after the section's last setting and
    // before the blank line.
    expect.replace(expect.find("comment = \"x = y\"\n"), 18, "comment = \"x = y\"\nrecyclebin_admin_only=no\n");
    expect += "\n";  // the file now ends its last line
    EXPECT_EQ(expect, ShareConf());

    EXPECT_EQ(0, Tool({"settings", "get", "media", "enabled"}, &out)) << out;
    EXPECT_EQ("yes\n", out);
    EXPECT_EQ(0, Tool({"settings", "get", "media", "admin-only"}, &out)) << out;
    EXPECT_EQ("no\n", out);

    // home takes its value with no flag word before it, though the get below accepts "enabled" as
    // well.
    EXPECT_EQ(0, Tool({"settings", "set", "home", "yes"}, &out)) << out;
    EXPECT_EQ(1, VORNRecycleHomeShareStatusGet());
    EXPECT_EQ(0, Tool({"settings", "get", "home"}, &out)) << out;
    EXPECT_EQ("yes\n", out);
    EXPECT_EQ(0, Tool({"settings", "set", "home", "no"}, &out)) << out;
    EXPECT_EQ(0, VORNRecycleHomeShareStatusGet());
    EXPECT_EQ(0, Tool({"settings", "get", "HOME", "enabled"}, &out)) << out;
    EXPECT_EQ("no\n", out);
}

TEST_F(SettingsTest, ToolUsageAndFailures) {
    std::string out;
    EXPECT_EQ(0, Tool({"settings", "--help"}, &out));
    EXPECT_NE(std::string::npos, out.find("settings get|set SHARE enabled|admin-only")) << out;
    // Each of these is a usage error: a missing, unknown or surplus word, or a value other than
    // yes or no. They exit with 2, while a well-formed command that fails exits with 1.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"settings"},
             {"settings", "get"},
             {"settings", "frob", "work", "enabled"},
             {"settings", "get", "work", "colour"},
             {"settings", "get", "work", "enabled", "yes"},
             {"settings", "set", "work", "enabled"},
             {"settings", "set", "work", "enabled", "maybe"},
             {"settings", "set", "home", "maybe"},
             {"settings", "get", "home", "admin-only", "x"},
         }) {
        EXPECT_EQ(2, Tool(args, &out)) << args.back() << ": " << out;
        EXPECT_NE(std::string::npos, out.find("vornrecycle settings: ")) << out;
    }
    EXPECT_EQ(1, Tool({"settings", "get", "nosuch", "enabled"}, &out));
    EXPECT_NE(std::string::npos, out.find("vornrecycle: no such share: nosuch")) << out;
    EXPECT_NE(std::string::npos, out.find("ERR_NOT_FOUND")) << out;
    // This also shows that the rejected "set home maybe" above wrote nothing, since the info file
    // is still absent.
    EXPECT_EQ(1, Tool({"settings", "get", "home"}, &out));  // no info file yet
    EXPECT_NE(std::string::npos, out.find(sb.Path("etc/vorninfo.conf"))) << out;
}

}  // namespace
