// The sandbox platform's core services: fault switch, error record, lists,
// hash, programs, pid files, key/value files, shares, homes and volumes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "vlibc.h"
#include "vornsvc.h"

namespace {

using vorntest::FaultScope;
using vorntest::Sandbox;
using vorntest::SandboxTest;

// Owns a platform list; Addr() is what the "may move the list" calls take.
class List {
public:
    // The allocation may fail, which leaves p_ null; Items() then gives an empty vector.
    explicit List(int n = 4) : p_(VLIBCSzListAlloc(n)) {}
    ~List() { VLIBCSzListFree(p_); }
    // A copy would hold the same pointer, and the two destructors would free the list twice.
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    PVSZLIST *Addr() { return &p_; }
    // The pointer holds until the next call through Addr(), which may put another list in p_.
    const VSZLIST *Get() const { return p_; }
    // The strings are copied out, so the result does not depend on the list living on.
    std::vector<std::string> Items() const {
        std::vector<std::string> v;
        for (int i = 0; p_ && i < p_->nItem; ++i)
            v.push_back(VLIBCSzListGet(p_, i));
        return v;
    }

private:
    PVSZLIST p_;
};

using Strings = std::vector<std::string>;

// Entry point of the fault probe: the counts behind "Name@N" start at zero
// only in a fresh process, so FaultSwitch.CountsCallsOfThisProcess runs this
// binary again with VORN_CORE_PROBE set, and this runs before main.
const bool g_probeRan = [] {
    // Without the variable this is an ordinary test run: the initialiser returns and main starts
    // as usual.
    const char *szPath = getenv("VORN_CORE_PROBE");
    if (!szPath)
        return false;
    std::string out;
    // One letter per call, 'o' for success and 'F' for failure. The order and number of calls here
    // are what the patterns of the test below spell out.
    for (int i = 0; i < 5; ++i)
        out += VLIBCFileTouch(szPath) == 0 ? 'o' : 'F';
    out += ' ';
    for (int i = 0; i < 3; ++i)
        out += VLIBCProcAlive(getpid()) ? 'o' : 'F';
    printf("%s\n", out.c_str());
    // _exit does not flush stdio, so without this the line would be lost when stdout is a pipe.
    fflush(stdout);
    // Ends the process before main, so the second run of the binary never starts the tests again.
    _exit(0);
}();

// ---- fault switch ----

TEST(FaultSwitch, CountsCallsOfThisProcess) {
    Sandbox sb;
    struct {
        const char *faults;
        const char *pattern;  // five touches, then three liveness probes
    } cases[] = {
        {"VLIBCFileTouch", "FFFFF ooo"},
        {"VLIBCFileTouch@2", "oFooo ooo"},
        {"VLIBCFileTouch@2,VLIBCFileTouch@4,VLIBCProcAlive@3", "oFoFo ooF"},
        {"VLIBCProcAlive,VLIBCFileTouc,LIBCFileTouch", "ooooo FFF"},  // names match whole
        {"VLIBCFileTouch@x,VLIBCFileTouch@0", "ooooo ooo"},
        {"", "ooooo ooo"},
    };
    // Each function counts its own calls from 1. In the third row touches 2 and 4 fail, and so
    // does the third liveness probe, although it is the eighth call overall: "oFoFo ooF". A count
    // of "x" or 0 matches no call.
    for (const auto &c : cases) {
        std::string out;
        // The link leads to the running test binary, so the probe needs no path to it.
        const int status = vorntest::RunCapture({"/proc/self/exe"}, &out,
                                                {"VORN_CORE_PROBE=" + sb.Path("probe"),
                                                 std::string("VORN_FAULT=") + c.faults});
        EXPECT_EQ(0, status) << c.faults;
        EXPECT_EQ(std::string(c.pattern) + "\n", out) << c.faults;
    }
}

TEST_F(SandboxTest, FaultFailsBeforeActingAndIsReadAtEachCall) {
    const std::string path = sb.Path("touched");
    setenv("VORN_FAULT", "VLIBCFileTouch", 1);
    // Cleared first, so that the EIO below can only come from this call.
    errno = 0;
    EXPECT_LT(VLIBCFileTouch(path.c_str()), 0);
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_STREQ("plat_conf.cpp", VLIBCErrorGetFile());
    EXPECT_GT(VLIBCErrorGetLine(), 0);
    // The missing file shows that the fault struck before anything was created.
    EXPECT_FALSE(Sandbox::Exists(path));

    // No reset call is needed: the next touch looks at the environment again and succeeds.
    unsetenv("VORN_FAULT");
    EXPECT_EQ(0, VLIBCFileTouch(path.c_str()));
    EXPECT_TRUE(Sandbox::Exists(path));

    {
        FaultScope outer("VLIBCSzListAlloc");
        EXPECT_EQ(nullptr, VLIBCSzListAlloc(4));
        EXPECT_EQ(ERR_OUT_OF_MEMORY, VLIBCErrGet());
        {
            // A null scope lifts the outer fault. The list is declared after it, and so is freed
            // before the fault comes back.
            FaultScope inner(nullptr);
            List l;
            EXPECT_NE(nullptr, l.Get());
        }
        EXPECT_STREQ("VLIBCSzListAlloc", getenv("VORN_FAULT"));
    }
    // The variable was unset before the outer scope, so it must be gone again and not merely
    // empty.
    EXPECT_EQ(nullptr, getenv("VORN_FAULT"));
}

// ---- error record ----

TEST(ErrRecord, CopiesTheFileNameAndIsPerThread) {
    char szFile[] = "caller.cpp";
    VLIBCErrSetEx(ERR_RENAME_FAILED, szFile, 42);
    // Had the record kept the pointer, the name would now read "Xaller.cpp".
    szFile[0] = 'X';
    EXPECT_EQ(ERR_RENAME_FAILED, VLIBCErrGet());
    EXPECT_STREQ("caller.cpp", VLIBCErrorGetFile());
    EXPECT_EQ(42, VLIBCErrorGetLine());

    // -1 is a value the record does not start with, so the 0 below was really read in the new
    // thread.
    int codeSeen = -1;
    std::thread t([&] {
        codeSeen = VLIBCErrGet();
        VLIBCErrSetEx(ERR_NO_SPACE, "thread.cpp", 7);
    });
    // The join must come before codeSeen is read, as the thread writes it without a lock.
    t.join();
    EXPECT_EQ(0, codeSeen);
    // The thread's ERR_NO_SPACE went into its own record and left this one as it was.
    EXPECT_EQ(ERR_RENAME_FAILED, VLIBCErrGet());
    EXPECT_STREQ("caller.cpp", VLIBCErrorGetFile());
}

TEST(ErrRecord, NamesEveryCode) {
// Pairs a code with its own spelling: CODE(ERR_NO_SPACE) becomes {ERR_NO_SPACE, "ERR_NO_SPACE"}. A
// renamed code thus changes its expected name with it.
#define CODE(c) {c, #c}
    struct {
        int code;
        const char *name;
    } cases[] = {
        CODE(ERR_ALLOC_FAILED),     CODE(ERR_OUT_OF_MEMORY),   CODE(ERR_PERMISSION_DENIED),
        CODE(ERR_OPEN_FAILED),      CODE(ERR_READ_FAILED),     CODE(ERR_WRITE_FAILED),
        CODE(ERR_BAD_PARAMETERS),   CODE(ERR_STAT_FAILED),     CODE(ERR_RENAME_FAILED),
        CODE(ERR_NO_SPACE),         CODE(ERR_SYSTEM_FAILED),   CODE(ERR_REMOVE_FAILED),
        CODE(ERR_MKDIR_FAILED),     CODE(ERR_READ_ONLY_FS),    CODE(ERR_BAD_RELATIVE_PATH),
        CODE(ERR_NOT_FOUND),        CODE(ERR_EXEC_FAILED),     CODE(ERR_NOT_SUPPORTED),
        CODE(ERR_FAULT_INJECTED),   {0, "ERR_UNKNOWN"},        {0x1234, "ERR_UNKNOWN"},
    };
#undef CODE
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, VLIBCErrName(c.code)) << c.code;
}

// ---- lists and hash ----

TEST(SzList, GrowsCopiesAndFinds) {
    // Room for one item, so the hundred pushes have to grow the list.
    List l(1);
    ASSERT_NE(nullptr, l.Get());
    char buf[32];
    Strings expected;
    for (int i = 0; i < 100; ++i) {
        snprintf(buf, sizeof(buf), "Item%d", i);
        ASSERT_EQ(0, VLIBCSzListPush(l.Addr(), buf));
        expected.push_back(buf);
    }
    // All pushes used this one buffer. A list that kept the pointer would now show "changed" a
    // hundred times.
    strcpy(buf, "changed");
    EXPECT_EQ(expected, l.Items());
    EXPECT_EQ(100, l.Get()->nItem);

    // -1 and 100 are the nearest indexes outside 0 to 99; both give null instead of reading past
    // the items.
    EXPECT_EQ(nullptr, VLIBCSzListGet(l.Get(), -1));
    EXPECT_EQ(nullptr, VLIBCSzListGet(l.Get(), 100));
    EXPECT_EQ(nullptr, VLIBCSzListGet(nullptr, 0));
    // The result is an index, so 0 is a hit as well; a miss has to be tested with < 0.
    EXPECT_EQ(42, VLIBCSzListCaseFind(l.Get(), "ITEM42"));
    EXPECT_LT(VLIBCSzListCaseFind(l.Get(), "Item100"), 0);
    EXPECT_LT(VLIBCSzListPush(l.Addr(), nullptr), 0);
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    VLIBCSzListFree(nullptr);
}

// The separator is a set of characters, not a string: ",;" cuts "a,b;c d" at both signs and leaves
// the blank alone. An empty set cuts nowhere.
TEST(SzList, StrSepAppendsNonEmptyPieces) {
    struct {
        const char *str;
        const char *sep;
        Strings pieces;
    } cases[] = {
        {"a/b/c", "/", {"a", "b", "c"}},
        {"//a//b/", "/", {"a", "b"}},
        {"", "/", {}},
        {"///", "/", {}},
        {"a,b;c d", ",;", {"a", "b", "c d"}},
        {"whole", "", {"whole"}},
    };
    for (const auto &c : cases) {
        List l;
        // An item already in the list shows that pieces are appended and that the result counts
        // just the new ones: "a/b/c" returns 3 while the list holds 4.
        ASSERT_EQ(0, VLIBCSzListPush(l.Addr(), "before"));
        EXPECT_EQ(static_cast<int>(c.pieces.size()), VLIBCStrSep(c.str, c.sep, l.Addr())) << c.str;
        Strings expected{"before"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(expected, l.Items()) << c.str;
    }
    List l;
    // A null string is an error, unlike the empty one, which gives 0 pieces.
    EXPECT_LT(VLIBCStrSep(nullptr, "/", l.Addr()), 0);
}

TEST(SzHash, SetReplacesAndValuesStayPut) {
    PVSZHASH h = VLIBCSzHashAlloc(2);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, VLIBCSzHashGetValue(h, "k"));
    ASSERT_EQ(0, VLIBCSzHashSetValue(&h, "k", "1"));
    // Keys are told apart by case, unlike in the list's case-blind search.
    ASSERT_EQ(0, VLIBCSzHashSetValue(&h, "K", "upper"));
    // This pointer is borrowed: the hash keeps the value, and the test does not free it.
    const char *szValue = VLIBCSzHashGetValue(h, "k");
    ASSERT_STREQ("1", szValue);
    // Many more keys force rehashing; the value of "k" must not move.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(0, VLIBCSzHashSetValue(&h, ("key" + std::to_string(i)).c_str(), "v"));
    // Both sides are char pointers, so this compares the addresses; the next line compares the
    // text.
    EXPECT_EQ(szValue, VLIBCSzHashGetValue(h, "k"));
    EXPECT_STREQ("1", szValue);
    EXPECT_STREQ("upper", VLIBCSzHashGetValue(h, "K"));

    // From here on szValue is not used. The test promises a steady address while other keys are
    // added, not after the key itself is set anew.
    ASSERT_EQ(0, VLIBCSzHashSetValue(&h, "k", "2"));
    EXPECT_STREQ("2", VLIBCSzHashGetValue(h, "k"));
    EXPECT_STREQ("v", VLIBCSzHashGetValue(h, "key1999"));
    VLIBCSzHashFree(h);
    VLIBCSzHashFree(nullptr);
}

// ---- programs and pid files ----

TEST_F(SandboxTest, ExecReportsOnlyExitZeroAsSuccess) {
    // A program that runs and exits non-zero gives EIO, while one that cannot be started gives the
    // errno of the failed start.
    struct {
        const char *program;
        bool ok;
        int err;  // errno after a failure
    } cases[] = {
        {"/bin/true", true, 0},
        {"/bin/false", false, EIO},
        {"/nonexistent/program", false, ENOENT},
        {"/etc/passwd", false, EACCES},  // not executable
    };
    for (const auto &c : cases) {
        // Both records are cleared for each row, or a failure left by the row before could pass
        // for this one's.
        VLIBCErrSetEx(0, "", 0);
        errno = 0;
        const int r = VLIBCExec(c.program, nullptr, nullptr, nullptr, nullptr);
        if (c.ok) {
            EXPECT_EQ(0, r) << c.program;
        } else {
            EXPECT_LT(r, 0) << c.program;
            EXPECT_EQ(c.err, errno) << c.program;
            EXPECT_EQ(ERR_EXEC_FAILED, VLIBCErrGet()) << c.program;
        }
    }
}

TEST_F(SandboxTest, ExecPassesArgumentsVerbatimWithoutShell) {
    const std::string spaced = sb.Path("a b  c");
    // The name is full of shell syntax but has no '/', so taken verbatim it is one valid file
    // name.
    const std::string injected = sb.Path("x;$(touch pwned)`touch pwned`");
    // Passed after a null argument, which ends the list; the program must not see it.
    const std::string unused = sb.Path("after-null");
    // In a child that works in the sandbox, where a shell would leave "pwned".
    const int rc = vorntest::RunInChild([&] {
        // The working directory changes in the child alone. Exit code 2 keeps a failed chdir apart
        // from a failed touch, which gives 1.
        if (chdir(sb.Root().c_str()) != 0)
            return 2;
        return VLIBCExec("/bin/touch", spaced.c_str(), injected.c_str(), nullptr, unused.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(Sandbox::Exists(spaced));
    EXPECT_TRUE(Sandbox::Exists(injected));
    // A shell would have run "touch pwned" in the sandbox root, the child's working directory.
    EXPECT_FALSE(Sandbox::Exists(sb.Path("pwned")));
    EXPECT_FALSE(Sandbox::Exists(unused));
}

TEST_F(SandboxTest, ReadPidFileAcceptsOnlyAPositiveNumber) {
    // Blanks around the number are allowed, so " 7 \n" is 7, but a second word or trailing letters
    // refuse the file. 99999999999 does not fit an int (at most 2147483647) and must be refused,
    // not cut down to some other pid.
    struct {
        const char *content;
        int pid;  // -1: refused
    } cases[] = {
        {"1234\n", 1234}, {"42", 42},     {" 7 \n", 7},   {"0\n", -1},       {"-5\n", -1},
        {"", -1},         {"abc\n", -1}, {"12abc\n", -1}, {"99999999999\n", -1}, {"1 2\n", -1},
    };
    const std::string path = sb.Path("run/x.pid");
    for (const auto &c : cases) {
        Sandbox::WriteFile(path, c.content);
        const int r = VLIBCReadPidFile(path.c_str());
        if (c.pid > 0)
            EXPECT_EQ(c.pid, r) << c.content;
        else
            EXPECT_LT(r, 0) << c.content;
    }
    EXPECT_LT(VLIBCReadPidFile(sb.Path("run/missing.pid").c_str()), 0);
}

TEST(ProcAlive, SeesLiveProcessesOnly) {
    EXPECT_NE(0, VLIBCProcAlive(getpid()));
    // To kill() 0 and -1 stand for the caller's process group and for every process it may signal,
    // so neither names a single live process.
    EXPECT_EQ(0, VLIBCProcAlive(0));
    EXPECT_EQ(0, VLIBCProcAlive(-1));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves at once by _exit, so it does not carry on with the tests it inherited.
    if (child == 0)
        _exit(0);
    int status;
    // An ended child keeps its pid as a zombie until it is waited for. Without this the next line
    // could still find it.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, VLIBCProcAlive(child));
}

// ---- key/value files ----

TEST_F(SandboxTest, KeyValueFileIsReadBelowTheRoot) {
    // The file is written in the sandbox, but the calls below name it "/etc/test.conf": they put
    // the root in front themselves.
    Sandbox::WriteFile(sb.Path("etc/test.conf"),
                       "# key=commented\n"
                       "alpha=\"one\"\n"
                       "  beta = two  \n"
                       "gamma=\n"
                       "alphabet=\"x\"\n"
                       "delta=\"a=b\"\n"
                       "#epsilon=\"hidden\"\n"
                       "noequals\n");
    // 1 means that the key has this value, 0 that it has another one or is absent. Keys match
    // whole, so "alphab" does not find "alphabet", and a line splits at its first '=', so delta is
    // "a=b".
    struct {
        const char *key;
        const char *value;
        int result;
    } cases[] = {
        {"alpha", "one", 1},   {"alpha", "\"one\"", 0}, {"alpha", "two", 0}, {"beta", "two", 1},
        {"gamma", "", 1},      {"alphab", "x", 0},      {"delta", "a=b", 1}, {"epsilon", "hidden", 0},
        {"# key", "commented", 0}, {"noequals", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, VLIBCFileCheckKeyValue("/etc/test.conf", c.key, c.value, 0)) << c.key;

    char buf[8];
    // The result is the length without the terminator, 3 for "one".
    EXPECT_EQ(3, VLIBCFileGetKeyValue("/etc/test.conf", "alpha", buf, sizeof(buf)));
    EXPECT_STREQ("one", buf);
    // "one" needs 4 bytes with its terminator, so a size of 3 is refused instead of giving a cut
    // value.
    EXPECT_LT(VLIBCFileGetKeyValue("/etc/test.conf", "alpha", buf, 3), 0);
    // Here an absent key is an error, whereas the check above answers 0 for it.
    EXPECT_LT(VLIBCFileGetKeyValue("/etc/test.conf", "epsilon", buf, sizeof(buf)), 0);
    EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet());

    // A file that cannot be opened is negative, which callers must keep apart from the 0 for "not
    // this value".
    EXPECT_LT(VLIBCFileCheckKeyValue("/etc/missing.conf", "alpha", "one", 0), 0);
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
}

// A directory that cannot be opened gives an empty set. A set is used because readdir promises no
// order.
std::set<std::string> DirNames(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (const struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

TEST_F(SandboxTest, InfoSetReplacesOneKeyAtomically) {
    const std::string path = sb.Path("etc/vorninfo.conf");
    // The key stands twice, other lines have odd spacing, and the last line has no newline, so
    // each of these has to be handled by the rewrite.
    const std::string before = "# system information\n"
                               "enable_homeshare_recyclebin=\"no\"\n"
                               "  # indented comment\n"
                               "other = kept as is \n"
                               "enable_homeshare_recyclebin=\"stale\"\n"
                               "last=\"1\"";
    // The mode differs from the 0644 of a newly created file, so the check below can tell a kept
    // mode from a default one.
    Sandbox::WriteFile(path, before, 0640);
    // Opened before the change, this descriptor stays on the old inode even when the name comes to
    // mean another file.
    const int oldFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFd, 0);

    ASSERT_EQ(0, VLIBCINFOSetKeyValue("enable_homeshare_recyclebin", "yes"));
    ASSERT_EQ(0, VLIBCINFOSetKeyValue("added", "a b"));
    // The first of the two lines is changed in place and the "stale" one goes. The new key is
    // appended, after the newline missing from the last line has been added.
    EXPECT_EQ("# system information\n"
              "enable_homeshare_recyclebin=\"yes\"\n"
              "  # indented comment\n"
              "other = kept as is \n"
              "last=\"1\"\n"
              "added=\"a b\"\n",
              Sandbox::ReadFile(path));
    EXPECT_EQ(1, VLIBCFileCheckKeyValue("/etc/vorninfo.conf", "enable_homeshare_recyclebin", "yes", 0));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);

    // The old file was replaced, not written over.
    char buf[256];
    const ssize_t n = pread(oldFd, buf, sizeof(buf), 0);
    close(oldFd);
    // A failed pread gives -1, which as a size would be huge; it is taken as an empty text
    // instead.
    EXPECT_EQ(before, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    // The exact set of names shows that no temporary file stays behind.
    EXPECT_EQ((std::set<std::string>{"passwd", "vornshare.conf", "vorninfo.conf"}), DirNames(sb.Path("etc")));
}

TEST_F(SandboxTest, InfoSetCreatesTheFileAndRefusesBadText) {
    const std::string path = sb.Path("etc/vorninfo.conf");
    // Under this mask a plain create would give 0600 at most, so the 0644 below shows that the
    // mode does not depend on the caller's umask.
    const mode_t oldMask = umask(077);
    const int r = VLIBCINFOSetKeyValue("k", "v");
    // Restored before the ASSERT, which may leave the test and would carry the mask into later
    // ones.
    umask(oldMask);
    ASSERT_EQ(0, r);
    EXPECT_EQ("k=\"v\"\n", Sandbox::ReadFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // Each of these texts would break the one-line key="value" form: a '=' or an empty key shifts
    // the split, a newline starts another line, and a quote ends the value early.
    struct {
        const char *key;
        const char *value;
    } bad[] = {{"a=b", "x"}, {"a\nb", "x"}, {"a\"b", "x"}, {"", "x"}, {"k", "x\ny"}, {"k", "say \"hi\""}};
    for (const auto &c : bad) {
        VLIBCErrSetEx(0, "", 0);
        EXPECT_LT(VLIBCINFOSetKeyValue(c.key, c.value), 0) << c.key << " " << c.value;
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    }
    // Refusals come before the write, so the file still holds the one line after all six.
    EXPECT_EQ("k=\"v\"\n", Sandbox::ReadFile(path));

    // The fault lasts to the end of the test, and the old value has to survive it.
    FaultScope fault("VLIBCINFOSetKeyValue");
    EXPECT_LT(VLIBCINFOSetKeyValue("k", "w"), 0);
    EXPECT_EQ("k=\"v\"\n", Sandbox::ReadFile(path));
}

TEST_F(SandboxTest, TouchCreatesWithoutTruncatingOrFollowing) {
    const std::string fresh = sb.Path("fresh");
    // A fixed mask makes the expected 0644 independent of the shell that started the tests.
    const mode_t oldMask = umask(022);
    EXPECT_EQ(0, VLIBCFileTouch(fresh.c_str()));
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    EXPECT_EQ(0, st.st_size);

    const std::string full = sb.Path("full");
    Sandbox::WriteFile(full, "content");
    EXPECT_EQ(0, VLIBCFileTouch(full.c_str()));
    EXPECT_EQ("content", Sandbox::ReadFile(full));

    const std::string link = sb.Path("link");
    // The link dangles: a touch that followed it would create "target".
    ASSERT_EQ(0, symlink(sb.Path("target").c_str(), link.c_str()));
    errno = 0;
    EXPECT_LT(VLIBCFileTouch(link.c_str()), 0);
    // ELOOP is what open gives for a link when O_NOFOLLOW is set.
    EXPECT_EQ(ELOOP, errno);
    EXPECT_FALSE(Sandbox::Exists(sb.Path("target")));
}

// ---- shares and users ----

class ShareTest : public SandboxTest {
protected:
    // The base set-up comes first, so that this configuration is the one the tests find.
    void SetUp() override {
        SandboxTest::SetUp();
        Sandbox::WriteFile(sb.Path("etc/vornshare.conf"), Conf());
    }
    // The text mixes blanks around '=', a tab indent, both comment signs, a section without flags
    // and one with a relative path. It is a method so that the update test can start from the same
    // text and edit it into the expected one.
    std::string Conf() const {
        return "; shares of this box\n"
               "[work]\n"
               "path=" + sb.Path("volume1/work") + "\n"
               "comment = team files\n"
               "recyclebin=yes\n"
               "recyclebin_admin_only = no\n"
               "\n"
               "# the homes\n"
               "[homes]\n"
               "\tpath = " + sb.Path("volume1/homes") + "\n"
               "\n"
               "[photos]\n"
               "path=" + sb.Path("volume2/photos") + "\n"
               "recyclebin=no\n"
               "recyclebin_admin_only=yes\n"
               "[relative]\n"
               "path=volume1/rel\n";
    }
};

TEST_F(ShareTest, GetReadsOneSection) {
    struct {
        const char *name;
        std::string path;  // empty: no such share
        int bin, adminOnly;
    } cases[] = {
        {"work", sb.Path("volume1/work"), 1, 0},
        {"homes", sb.Path("volume1/homes"), 0, 0},
        {"photos", sb.Path("volume2/photos"), 0, 1},
        {"Work", "", 0, 0},
        {"relative", "", 0, 0},  // a share needs an absolute path
        {"nope", "", 0, 0},
    };
    for (const auto &c : cases) {
        // A marker that is never dereferenced: on failure the caller's pointer must still hold it.
        PVORNSHARE pShare = reinterpret_cast<PVORNSHARE>(0x1);
        const int r = VORNShareGet(c.name, &pShare);
        if (c.path.empty()) {
            EXPECT_LT(r, 0) << c.name;
            EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet()) << c.name;
            EXPECT_EQ(reinterpret_cast<PVORNSHARE>(0x1), pShare) << c.name;
            // A failed get hands out no record, so there is nothing to free.
            continue;
        }
        ASSERT_EQ(0, r) << c.name;
        EXPECT_STREQ(c.name, pShare->szName);
        EXPECT_EQ(c.path, pShare->szPath);
        // -1 is neither state, so a getter that wrote nothing would show. A flag absent from the
        // section reads as 0, as both do for homes.
        int v = -1;
        EXPECT_EQ(0, VLIBShareRecycleStatusGet(pShare, &v));
        EXPECT_EQ(c.bin, v) << c.name;
        EXPECT_EQ(0, VLIBShareRecycleAdminOnlyStatusGet(pShare, &v));
        EXPECT_EQ(c.adminOnly, v) << c.name;
        // A record from a successful get belongs to the caller and needs this call.
        VORNShareFree(pShare);
    }
    VORNShareFree(nullptr);
}

TEST_F(ShareTest, EnumAndPathGet) {
    List l;
    ASSERT_EQ(0, VLIBCSzListPush(l.Addr(), "x"));
    // The result counts the 4 shares added, not the 5 items now in the list. "relative" is listed
    // here although VORNShareGet refuses it, so a listed name may still fail to open.
    EXPECT_EQ(4, VORNShareEnum(l.Addr(), 519));
    EXPECT_EQ((Strings{"x", "work", "homes", "photos", "relative"}), l.Items());

    const std::string path = sb.Path("volume1/work");
    // Exactly the path and its terminator; one byte less is refused below.
    std::vector<char> buf(path.size() + 1);
    EXPECT_EQ(0, VORNSharePathGet("work", buf.data(), static_cast<int>(buf.size())));
    EXPECT_EQ(path, buf.data());
    EXPECT_LT(VORNSharePathGet("work", buf.data(), static_cast<int>(path.size())), 0);
    EXPECT_LT(VORNSharePathGet("nope", buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet());

    Sandbox::WriteFile(sb.Path("etc/vornshare.conf"), "");
    List empty;
    // A file without shares is a valid answer of 0, not an error.
    EXPECT_EQ(0, VORNShareEnum(empty.Addr(), 0));
}

TEST_F(ShareTest, UpdateRewritesOnlyTheFlagsOfItsSection) {
    // Both records are read before either is written. The second update must therefore touch its
    // own section alone, or it would undo the first.
    PVORNSHARE pHomes = nullptr, pWork = nullptr;
    ASSERT_EQ(0, VORNShareGet("homes", &pHomes));
    ASSERT_EQ(0, VORNShareGet("work", &pWork));
    EXPECT_EQ(0, VLIBShareRecycleStatusSet(pHomes, 1));
    // Any non-zero value means on: 2 is written as "yes" and comes back as 1 when the share is
    // read again.
    EXPECT_EQ(0, VLIBShareRecycleAdminOnlyStatusSet(pHomes, 2));
    int v = 0;
    EXPECT_EQ(0, VLIBShareRecycleAdminOnlyStatusGet(pHomes, &v));
    EXPECT_EQ(2, v);  // the record keeps the caller's value
    EXPECT_EQ(0, VLIBShareRecycleStatusSet(pWork, 0));
    EXPECT_EQ(0, VLIBShareRecycleAdminOnlyStatusSet(pWork, 1));
    ASSERT_EQ(0, VORNShareUpdate(pHomes));
    ASSERT_EQ(0, VORNShareUpdate(pWork));
    VORNShareFree(pHomes);
    VORNShareFree(pWork);

    // The expected file is the old text with just the flags edited, so a change to any other byte
    // fails the comparison.
    std::string expected = Conf();
    auto replace = [&](const std::string &from, const std::string &to) {
        const std::string::size_type at = expected.find(from);
        // Inside a lambda a failed ASSERT leaves the lambda, not the test; it keeps replace() from
        // being given npos.
        ASSERT_NE(std::string::npos, at) << from;
        expected.replace(at, from.size(), to);
    };
    // Flags already there are changed in place and keep their spacing, so " = no" becomes " =
    // yes".
    replace("recyclebin=yes\nrecyclebin_admin_only = no\n", "recyclebin=no\nrecyclebin_admin_only = yes\n");
    // Missing flags are added straight after the section's last key, before the blank line, and
    // take over its tab indent.
    replace("\tpath = " + sb.Path("volume1/homes") + "\n",
            "\tpath = " + sb.Path("volume1/homes") + "\n\trecyclebin=yes\n\trecyclebin_admin_only=yes\n");
    EXPECT_EQ(expected, Sandbox::ReadFile(sb.Path("etc/vornshare.conf")));

    ASSERT_EQ(0, VORNShareGet("homes", &pHomes));
    EXPECT_EQ(1, pHomes->blRecycleBin);
    EXPECT_EQ(1, pHomes->blRecycleBinAdminOnly);
    // The name is changed in the record alone, so the update finds no such section, fails and
    // leaves the file as it was.
    snprintf(pHomes->szName, sizeof(pHomes->szName), "gone");
    EXPECT_LT(VORNShareUpdate(pHomes), 0);
    EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet());
    VORNShareFree(pHomes);
    EXPECT_EQ(expected, Sandbox::ReadFile(sb.Path("etc/vornshare.conf")));

    EXPECT_LT(VLIBShareRecycleStatusGet(nullptr, &v), 0);
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_LT(VLIBShareRecycleAdminOnlyStatusSet(nullptr, 1), 0);
}

// The keys beside the flags: read by name, kept by every update.
TEST_F(ShareTest, KeyGetReadsAnyKeyAndUpdatesKeepThem) {
    // Beside the flags this has a key in mixed case, a commented key, an empty value, a key given
    // twice and a second [work] section. The first section counts: its exclude list is returned,
    // not "second section".
    const std::string conf = "[work]\n"
                             "path=" + sb.Path("volume1/work") + "\n"
                             "recyclebin=yes\n"
                             "  RecycleBin_Exclude = \"*-journal, *.swp\"  \n"
                             "; recyclebin_exclude_below=1\n"
                             "recyclebin_exclude_below=4K\n"
                             "recyclebin_exclude_young=\n"
                             "recyclebin_keep_truncated=no\n"
                             "recyclebin_keep_truncated=yes\n"
                             "[photos]\n"
                             "path=" + sb.Path("volume2/photos") + "\n"
                             "recyclebin_exclude=*.tmp\n"
                             "[work]\n"
                             "recyclebin_exclude=second section\n";
    const std::string file = sb.Path("etc/vornshare.conf");
    Sandbox::WriteFile(file, conf);
    struct {
        const char *share, *key;
        int rc;
        const char *value;
    } cases[] = {
        {"work", "recyclebin_exclude", 0, "*-journal, *.swp"},  // quotes go, the case of the key does not count
        {"work", "recyclebin_exclude_below", 0, "4K"},         // a comment line is no key
        {"work", "recyclebin_exclude_young", 0, ""},
        {"work", "recyclebin_keep_truncated", 0, "yes"},  // the last line of the key wins
        {"work", "path", 0, nullptr},
        {"photos", "recyclebin_exclude", 0, "*.tmp"},
        {"photos", "recyclebin_exclude_below", 1, nullptr},
        {"nope", "recyclebin_exclude", -1, nullptr},
    };
    for (const auto &c : cases) {
        // A known text in the buffer shows that a key which is not set (result 1) leaves it alone,
        // so a caller can put its default there beforehand.
        char buf[256] = "unchanged";
        VLIBCErrSetEx(0, "", 0);
        const int r = VORNShareKeyGet(c.share, c.key, buf, sizeof(buf));
        // Any negative result counts as -1; the exact number is not part of the contract tested
        // here.
        EXPECT_EQ(c.rc, r < 0 ? -1 : r) << c.share << " " << c.key;
        // The path row has no expected text, as its value depends on the sandbox root; its result
        // code is still checked.
        if (c.rc == 0 && c.value) {
            EXPECT_STREQ(c.value, buf) << c.key;
        } else if (c.rc == 1) {
            EXPECT_STREQ("unchanged", buf);
        } else if (c.rc < 0) {
            EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet());
        }
    }
    // The value has 16 characters and cannot fit 4 bytes. It is refused as a bad parameter, not
    // cut, so a caller never works with half a pattern list.
    char small[4];
    EXPECT_LT(VORNShareKeyGet("work", "recyclebin_exclude", small, sizeof(small)), 0);
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_LT(VORNShareKeyGet("work", "", small, sizeof(small)), 0);

    PVORNSHARE pWork = nullptr;
    ASSERT_EQ(0, VORNShareGet("work", &pWork));
    EXPECT_EQ(0, VLIBShareRecycleStatusSet(pWork, 0));
    ASSERT_EQ(0, VORNShareUpdate(pWork));
    VORNShareFree(pWork);
    std::string expected = conf;
    const std::string::size_type at = expected.find("recyclebin=yes\n");
    // 15 is the length of "recyclebin=yes\n", newline included.
    expected.replace(at, 15, "recyclebin=no\n");
    // The absent flag goes to the end of the first [work] section, just before "[photos]"; the
    // second [work] section stays as it is.
    expected.insert(expected.find("[photos]"), "recyclebin_admin_only=no\n");
    EXPECT_EQ(expected, Sandbox::ReadFile(file));
    char buf[256];
    ASSERT_EQ(0, VORNShareKeyGet("work", "recyclebin_exclude", buf, sizeof(buf)));
    EXPECT_STREQ("*-journal, *.swp", buf);
}

TEST_F(SandboxTest, UserEnumKeepsLocalUsersInFileOrder) {
    Sandbox::WriteFile(sb.Path("etc/passwd"),
                       "root:x:0:0:root:/root:/bin/sh\n"
                       "daemon:x:1:1::/:/bin/false\n"
                       "zoe:x:1001:100::/home/zoe:/bin/sh\n"
                       "# comment:x:1005:1\n"
                       "nobody:x:65534:65534::/:/bin/false\n"
                       "adam:x:1000:100::/home/adam:/bin/sh\n"
                       "broken line\n"
                       "eve:x:notanumber:100::/:/bin/sh\n");
    List local, all;
    // Flag 1 keeps zoe and adam and drops root, daemon and nobody by their uids (0, 1 and 65534).
    // zoe stays first although 1001 is above 1000: the order is the file's.
    EXPECT_EQ(2, VORNUserEnum(local.Addr(), 1));
    EXPECT_EQ((Strings{"zoe", "adam"}), local.Items());
    // Without the flag the system accounts count too, but not the comment, the line without fields
    // or the uid that is no number: 5 of 8 lines.
    EXPECT_EQ(5, VORNUserEnum(all.Addr(), 0));
    EXPECT_EQ((Strings{"root", "daemon", "zoe", "nobody", "adam"}), all.Items());
}

// ---- homes ----

class HomesTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        homes_ = sb.AddShare("homes", "volume1/homes");
        // bob is added before alice, so the order of the file and the order of names give
        // different results.
        sb.AddUser("bob", 1001, 100);
        sb.AddUser("alice", 1000, 100);
        sb.AddUser("carol", 1002, 100);  // no home directory
        sb.AddUser("dave", 1003, 100);   // home is a link
        sb.AddUser("nobody", 65534, 65534);
        for (const char *d : {"bob", "alice", "zed", "mia", "nobody", "@eaDir", "#recycle", ".snapshot",
                              "@DH-CORP/u2", "@DH-CORP/u1", "@DH-CORP/@eaDir", "@DH-CORP/.hidden", "@DH-ACME/x",
                              "@other/y", "elsewhere/dave"})
            Sandbox::MakeDirs(homes_ + "/" + d);
        // Plain files where a home or a group of homes could stand; none of them may be listed.
        Sandbox::WriteFile(homes_ + "/plainfile", "");
        Sandbox::WriteFile(homes_ + "/@DH-FILE", "");
        Sandbox::WriteFile(homes_ + "/@DH-CORP/file", "");
        EXPECT_EQ(0, symlink("elsewhere/dave", (homes_ + "/dave").c_str()));
        // Followed, this link would list zed's home, and later its bin, a second time.
        EXPECT_EQ(0, symlink("zed", (homes_ + "/linked").c_str()));
        EXPECT_EQ(0, symlink("u1", (homes_ + "/@DH-CORP/u3").c_str()));
    }
    // Turns names below the homes share into full paths and keeps the order given, as the tests
    // compare order too.
    Strings Homes(std::initializer_list<const char *> rel) const {
        Strings v;
        for (const char *r : rel)
            v.push_back(homes_ + "/" + r);
        return v;
    }
    std::string homes_;
};

// Local users come first in passwd order, then other directories by name, then the homes below
// "@DH-" directories, also sorted. carol has no directory and dave's is a link, so neither
// appears; "@other/y" lacks the "@DH-" prefix. "nobody" has an account but counts as other, not as
// local.
TEST_F(HomesTest, FlagsSelectLocalOtherAndDeeperHomes) {
    struct {
        int flags;
        Strings homes;
    } cases[] = {
        {VORN_HOME_LOCAL, Homes({"bob", "alice"})},
        {VORN_HOME_LOCAL | VORN_HOME_OTHER, Homes({"bob", "alice", "elsewhere", "mia", "nobody", "zed"})},
        {VORN_HOME_LOCAL | VORN_HOME_DEEPER, Homes({"bob", "alice", "@DH-ACME/x", "@DH-CORP/u1", "@DH-CORP/u2"})},
        {VORN_HOME_LOCAL | VORN_HOME_OTHER | VORN_HOME_DEEPER,
         Homes({"bob", "alice", "elsewhere", "mia", "nobody", "zed", "@DH-ACME/x", "@DH-CORP/u1", "@DH-CORP/u2"})},
    };
    for (const auto &c : cases) {
        List l;
        EXPECT_EQ(static_cast<int>(c.homes.size()), VORNServiceHomePathEnum(l.Addr(), c.flags)) << c.flags;
        EXPECT_EQ(c.homes, l.Items()) << c.flags;
    }
}

TEST_F(HomesTest, RecyclePathsAreRealBinsOfHomes) {
    // "carolless" is created here and matches no user; it counts as one more home because it is a
    // directory.
    for (const char *d : {"alice/#recycle", "zed/#recycle", "@DH-CORP/u1/#recycle", "carolless/#recycle"})
        Sandbox::MakeDirs(homes_ + "/" + d);
    // bob's bin is a link to alice's, and mia's is a plain file. Neither is a real bin, which
    // leaves 4.
    ASSERT_EQ(0, symlink("../alice/#recycle", (homes_ + "/bob/#recycle").c_str()));
    Sandbox::WriteFile(homes_ + "/mia/#recycle", "");
    List l;
    EXPECT_EQ(4, VORNServiceHomeEnumRecyclePath(l.Addr()));
    EXPECT_EQ(Homes({"alice/#recycle", "carolless/#recycle", "zed/#recycle", "@DH-CORP/u1/#recycle"}), l.Items());
}

TEST_F(SandboxTest, NoHomesShareMeansNoHomes) {
    sb.AddShare("work", "volume1/work");
    sb.AddUser("alice", 1000, 100);
    // This looks just like a home with a bin, but it lies in another share. Without a share named
    // "homes" the answer is 0, not an error.
    Sandbox::MakeDirs(sb.Path("volume1/work/alice/#recycle"));
    List l;
    EXPECT_EQ(0, VORNServiceHomePathEnum(l.Addr(), 11));
    EXPECT_EQ(0, VORNServiceHomeEnumRecyclePath(l.Addr()));
    EXPECT_EQ(0, l.Get()->nItem);
}

// ---- volumes and mounts ----

TEST_F(SandboxTest, VolumeIsTheFirstComponentBelowTheRoot) {
    const std::string root = sb.Root();
    // The id is the number after "volume": 12 for "/volume12", and 0 when the name has another
    // stem or no number. Doubled slashes collapse, so "//volume3//a/b" gives "/volume3".
    struct {
        std::string path;
        const char *volume;  // relative to the root; nullptr: failure
        int id;
    } cases[] = {
        {root + "/volume1/work", "/volume1", 1},
        {root + "/volume12", "/volume12", 12},
        {root + "//volume3//a/b", "/volume3", 3},
        {root + "/usbshare1/x", "/usbshare1", 0},
        {root + "/volumeX/x", "/volumeX", 0},
        {root + "/volume/x", "/volume", 0},
        {root, nullptr, 0},
        {root + "/", nullptr, 0},
        {root + "x/volume1", nullptr, 0},  // a prefix, not a component
        {"/elsewhere/volume1", nullptr, 0},
        {"volume1/work", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto &c : cases) {
        VORNVOLPATH vol;
        // The fill shows below that a failed parse leaves the caller's structure alone.
        memset(&vol, 'Z', sizeof(vol));
        errno = 0;
        const int r = VolumePathParseEx(c.path.c_str(), &vol);
        if (!c.volume) {
            EXPECT_LT(r, 0) << c.path;
            EXPECT_EQ(ENOENT, errno) << c.path;
            EXPECT_EQ(ERR_NOT_FOUND, VLIBCErrGet()) << c.path;
            EXPECT_EQ('Z', vol.szVolPath[0]) << c.path;
            continue;
        }
        ASSERT_EQ(0, r) << c.path;
        EXPECT_EQ(root + c.volume, vol.szVolPath);
        EXPECT_EQ(c.id, vol.iVolId) << c.path;
    }

    // With "/" as the root the result must be "/volume1", without a second slash, and "/" itself
    // still has no component to give.
    setenv("VORN_SYSROOT", "/", 1);
    VORNVOLPATH vol;
    ASSERT_EQ(0, VolumePathParseEx("/volume1/work", &vol));
    EXPECT_STREQ("/volume1", vol.szVolPath);
    EXPECT_EQ(1, vol.iVolId);
    EXPECT_LT(VolumePathParseEx("/", &vol), 0);
}

TEST_F(SandboxTest, FsTypeAndMountTable) {
    struct statfs sfs;
    ASSERT_EQ(0, statfs(sb.Root().c_str(), &sfs));
    // The plain f_type of statfs, narrowed to int, is the expected answer.
    EXPECT_EQ(static_cast<int>(sfs.f_type), VORNGetFSType(sb.Root().c_str(), 0));
    EXPECT_LT(VORNGetFSType(sb.Path("missing").c_str(), 0), 0);

    List l;
    // The sandbox has no proc/mounts yet, so this fails rather than reading the host's table.
    EXPECT_LT(FSPathEnum(0, l.Addr()), 0);
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());

    // The mount table writes blanks and backslashes as octal: \040 is a space, \011 a tab, \012 a
    // newline and \134 a backslash. A backslash without three octal digits after it, as in
    // "\escape\9", stays as it is, and the empty line adds nothing.
    Sandbox::WriteFile(sb.Path("proc/mounts"),
                       "/dev/vda1 / ext4 rw,relatime 0 0\n"
                       "/dev/md2 /volume1 btrfs rw 0 0\n"
                       "//srv/share /mnt/with\\040space cifs rw 0 0\n"
                       "tmpfs /tab\\011nl\\012back\\134slash tmpfs rw 0 0\n"
                       "none /not\\escape\\9 tmpfs rw 0 0\n"
                       "\n");
    EXPECT_EQ(5, FSPathEnum(0, l.Addr()));
    EXPECT_EQ((Strings{"/", "/volume1", "/mnt/with space", "/tab\tnl\nback\\slash", "/not\\escape\\9"}),
              l.Items());
}

// ---- the fixture itself ----

TEST(SandboxFixture, RemovesLockedTreesAndRestoresTheRoot) {
    // Declared first and so destroyed last: it is still there when the inner sandbox has been
    // removed.
    Sandbox outside;  // what a link points to must survive
    Sandbox::WriteFile(outside.Path("keep/file"), "x");
    // Set after the outer sandbox was made, so the inner one has to bring back this value and not
    // just unset the variable.
    setenv("VORN_SYSROOT", "/previous", 1);
    std::string root;
    {
        Sandbox sb;
        root = sb.Root();
        EXPECT_STREQ(root.c_str(), getenv("VORN_SYSROOT"));
        EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", Sandbox::ReadFile(sb.Path("etc/passwd")));
        Sandbox::WriteFile(sb.Path("ro/inner/file"), "x");
        Sandbox::MakeDirs(sb.Path("closed/deeper/deepest"));
        // A removal that followed this link would delete keep/file in the other sandbox.
        ASSERT_EQ(0, symlink(outside.Path("keep").c_str(), sb.Path("ro/inner/link").c_str()));
        // The inner directory is closed before its parent. The other way round, a mode of 0 on the
        // parent, as with "closed", would bar an ordinary user from reaching the child.
        ASSERT_EQ(0, chmod(sb.Path("ro/inner").c_str(), 0500));
        ASSERT_EQ(0, chmod(sb.Path("ro").c_str(), 0500));
        ASSERT_EQ(0, chmod(sb.Path("closed/deeper").c_str(), 0));
        ASSERT_EQ(0, chmod(sb.Path("closed").c_str(), 0));
    }
    EXPECT_FALSE(Sandbox::Exists(root));
    EXPECT_TRUE(Sandbox::Exists(outside.Path("keep/file")));
    EXPECT_STREQ("/previous", getenv("VORN_SYSROOT"));
}

// A tree whose paths are longer than the kernel takes (made from
// descriptors, as tests of long paths make them) goes with its sandbox.
TEST(SandboxFixture, RemovesTreesDeeperThanAnyPath) {
    std::string root;
    {
        Sandbox sb;
        root = sb.Root();
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // 250 bytes stay below the 255 a single name may have, so few levels make a long path.
        const std::string name(250, 'd');
        // Each level adds 251 bytes. With a PATH_MAX of 4096 the goal is 12288, reached after some
        // 49 levels.
        for (size_t len = root.size(); len < 3 * PATH_MAX; len += name.size() + 1) {
            ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
            const int f = openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            close(f);
            // The next level is opened relative to the current one, which is then closed. No call
            // gets a long path, and one directory descriptor is open between rounds.
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        ASSERT_EQ(0, fchmod(fd, 0500));  // the deepest one closed as well
        close(fd);
    }
    EXPECT_FALSE(Sandbox::Exists(root));
}

TEST(SandboxFixture, RunInChildReportsHowTheChildEnded) {
    // A normal return becomes the result. An exception that leaves the function gives 125, and
    // death by a signal gives -1.
    EXPECT_EQ(7, vorntest::RunInChild([] { return 7; }));
    EXPECT_EQ(125, vorntest::RunInChild([]() -> int { throw 1; }));
    EXPECT_EQ(-1, vorntest::RunInChild([] {
                  raise(SIGKILL);
                  return 0;
              }));
    std::string out;
    // Standard output and standard error arrive in the same string, in the order written, and the
    // extra variable is added to the child's environment.
    EXPECT_EQ(3, vorntest::RunCapture({"/bin/sh", "-c", "echo out; echo err >&2; echo $EXTRA; exit 3"}, &out,
                                      {"EXTRA=given"}));
    EXPECT_EQ("out\nerr\ngiven\n", out);
}

TEST(SandboxFixture, LogCaptureSeesSyslogLines) {
    vorntest::LogCapture log;
    syslog(LOG_ERR, "%s:%d captured", "here", 5);
    // Searched for, not compared, as a log line may carry more than the message.
    EXPECT_NE(std::string::npos, log.Text().find("here:5 captured")) << log.Text();
    // Reading must not use up the log: a second call gives the same text.
    EXPECT_EQ(log.Text(), log.Text());
}

}  // namespace
