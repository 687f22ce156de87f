// The file services of the sandbox platform: attributes, ACLs, the index
// log and the two kernel extension calls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace {

using vorntest::Sandbox;

// Checks the platform's file services by their answers and by what they leave on disk. Each test
// builds a small tree below sb.Path(), makes its calls, compares the return value, errno and
// VLIBCErrGet() with what is wanted, and then looks at the files through Snapshot, ReadFile or
// inode numbers. A fixture's own SetUp runs the base one first, because the paths it builds come
// from sb. Errno and the last error are shared state that a later call may overwrite, so tests
// read them straight after the call or pass the call to ExpectFailure. FaultScope blocks make one
// named service fail for as long as the block lasts.
class PlatformFsTest : public vorntest::SandboxTest {};

// Lets unique_ptr release an ACL through VORNACLFree, the partner of VORNACLAlloc and VORNACLGet,
// where its default would be delete. A unique_ptr holding null does not run its deleter, so a null
// result may be stored in an AclPtr and tested afterwards.
struct AclDeleter {
    void operator()(PVORNACL p) const { VORNACLFree(p); }
};
using AclPtr = std::unique_ptr<VORNACL, AclDeleter>;

// Uses lstat, so for a link it gives the number of the link and not of its target. A missing path
// gives 0, which cannot equal the negative errno that Lookup returns for a miss.
ino_t Ino(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in a directory tree with file contents, to show it was not touched.
std::string Snapshot(const std::string &dir) {
    // A regular file is written as name=content, a directory as name/{...}, and anything else,
    // links included, as its bare name, each closed by a semicolon. A directory g.txt holding
    // attributes A and B gives "g.txt/{A=1;B=2;};". Modes, times and link targets are not
    // recorded, so a change in those alone does not show.
    std::string out;
    DIR *d = opendir(dir.c_str());
    // An unreadable or missing directory yields the error text in angle brackets, so it cannot be
    // mistaken for an empty one, which yields an empty string.
    if (!d)
        return "<" + std::string(strerror(errno)) + ">";
    // readdir promises no order. The set sorts the names byte by byte, which makes two snapshots
    // comparable as strings and puts upper case before lower case.
    std::set<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    closedir(d);
    for (const std::string &n : names) {
        const std::string p = dir + "/" + n;
        struct stat st;
        // With lstat a link to a directory is not a directory, so the recursion stays inside the
        // tree even where a test has planted a link leading out of it.
        lstat(p.c_str(), &st);
        out += n;
        if (S_ISDIR(st.st_mode))
            out += "/{" + Snapshot(p) + "}";
        else if (S_ISREG(st.st_mode))
            out += "=" + Sandbox::ReadFile(p);
        out += ";";
    }
    return out;
}

// The service call is normally written as the rc argument, so it has finished before the body
// reads errno and the last error. The checks are EXPECTs: a mismatch is recorded and the calling
// test carries on.
void ExpectFailure(int rc, int code, int err) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, err) << strerror(errno);
    EXPECT_EQ(VLIBCErrGet(), code) << VLIBCErrName(VLIBCErrGet());
}

// Returns 0 only if the whole text went in; a failed open and a short write both give -1. O_TRUNC
// drops any earlier value, so a shorter text leaves no tail of the old one.
int WriteAttr(const std::string &path, const char *name, const std::string &text) {
    int fd = VORNEAOpen(0, path.c_str(), name, O_WRONLY | O_CREAT | O_TRUNC, 0);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// ---- extended attributes ----

class PlatEaTest : public vorntest::SandboxTest {
protected:
    // The outside directory sits next to volume1 and holds one known file, so an untouched copy
    // has the snapshot "keep=secret;". Tests aim their planted links at it and compare that text
    // afterwards.
    void SetUp() override {
        SandboxTest::SetUp();
        dir = sb.Path("volume1/work");
        file = dir + "/f.txt";
        outside = sb.Path("outside");
        Sandbox::WriteFile(file, "data");
        Sandbox::WriteFile(outside + "/keep", "secret");
    }
    std::string dir, file, outside;
};

TEST_F(PlatEaTest, OpenCreatesTheAttributeBesideTheFile) {
    // The wanted modes depend on the process mask, so it is fixed first: 0666 without 022 is 0644
    // for the attribute, and 0777 without 022 is 0755 for its directory. The mask belongs to the
    // whole process and is put back once the attribute exists.
    const mode_t oldMask = umask(022);
    ASSERT_EQ(WriteAttr(file, "A", "value"), 0);
    umask(oldMask);
    const std::string attr = dir + "/@eaDir/f.txt/A";
    EXPECT_EQ(Sandbox::ReadFile(attr), "value");
    struct stat st;
    ASSERT_EQ(stat(attr.c_str(), &st), 0);
    // Masking with 07777 keeps the set-id and sticky bits in the comparison, so an attribute that
    // carried one of them would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir + "/@eaDir/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    int fd = VORNEAOpen(0, file.c_str(), "A", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The caller passed O_RDONLY alone, so close-on-exec has to come from the service itself.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    char buf[16] = {};
    // The buffer has room for 16 bytes and "value" has five: the attribute holds exactly the text,
    // without a terminator.
    EXPECT_EQ(read(fd, buf, sizeof buf), 5);
    close(fd);

    // Without O_CREAT nothing is made for a file that has no attributes.
    Sandbox::WriteFile(dir + "/g.txt", "");
    // Two kinds of absence must give the same answer: g.txt has no attribute directory at all,
    // while f.txt has one that lacks B.
    ExpectFailure(VORNEAOpen(0, (dir + "/g.txt").c_str(), "A", O_RDONLY, 0), ERR_OPEN_FAILED, ENOENT);
    ExpectFailure(VORNEAOpen(0, file.c_str(), "B", O_RDONLY, 0), ERR_OPEN_FAILED, ENOENT);
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir/g.txt"));
}

TEST_F(PlatEaTest, OpenRefusesNamesThatAreNotOneComponent) {
    // None of these names a single entry inside the attribute directory: the empty name, a path of
    // two parts, the directory itself, its parent, and an absolute path.
    for (const char *name : {"", "a/b", ".", "..", "/A"}) {
        SCOPED_TRACE(name);
        ExpectFailure(VORNEAOpen(0, file.c_str(), name, O_WRONLY | O_CREAT, 0), ERR_BAD_PARAMETERS, EINVAL);
    }
    ExpectFailure(VORNEAOpen(0, file.c_str(), nullptr, O_RDONLY, 0), ERR_BAD_PARAMETERS, EINVAL);
    // The root has no last component, so there is no name to look for under an @eaDir.
    ExpectFailure(VORNEAOpen(0, "/", "A", O_RDONLY, 0), ERR_BAD_PARAMETERS, EINVAL);
    // The loop passed O_CREAT each time, so a missing @eaDir shows that the name is judged before
    // any directory is made.
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir"));
}

// A user who can write the directory plants links at @eaDir and below: no
// call may reach through them.
TEST_F(PlatEaTest, LinksAtOrBelowTheAttributeDirectoryAreNeverFollowed) {
    struct Case {
        const char *what;
        const char *link;    // below the directory
        const char *target;  // below outside
        bool renameMoves;    // the attribute directory is moved, link and all
        bool removeOk;       // only the link is removed
    };
    // The dangling row points at outside/new, which does not exist. Anything made through that
    // link would appear in the snapshot taken at the end of the round, just as a truncated keep
    // would.
    const Case cases[] = {
        {"@eaDir is a link", "@eaDir", "", false, false},
        {"@eaDir dangles", "@eaDir", "/new", false, false},
        {"@eaDir/N is a link", "@eaDir/f.txt", "", false, true},
        {"@eaDir/N/A is a link", "@eaDir/f.txt/A", "/keep", true, true},
    };
    const std::string before = Snapshot(outside);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round works in its own numbered directory, so a link left behind by a refused call
        // cannot influence the next case.
        const std::string d = sb.Path("volume1/case" + std::to_string(++n));
        const std::string f = d + "/f.txt";
        const std::string other = d + "/other";
        Sandbox::WriteFile(f, "");
        Sandbox::MakeDirs(other);
        const std::string link = d + "/" + c.link;
        // Only the parents of the link are made, because symlink needs its own name free. For
        // "@eaDir" that is the case directory; for "@eaDir/f.txt/A" it is a real @eaDir/f.txt.
        Sandbox::MakeDirs(link.substr(0, link.rfind('/')));
        ASSERT_EQ(symlink((outside + c.target).c_str(), link.c_str()), 0);

        for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDONLY}) {
            int fd = VORNEAOpen(0, f.c_str(), "A", flags, 0);
            // Errno is saved at once, since the expectations and the close that follow may change
            // it.
            const int err = errno;
            EXPECT_EQ(fd, -1);
            if (fd >= 0)
                close(fd);
            EXPECT_EQ(VLIBCErrGet(), ERR_OPEN_FAILED);
            // Linux can refuse a link with either value, ELOOP for O_NOFOLLOW alone or ENOTDIR
            // when O_DIRECTORY is asked for as well, so the test does not tie itself to one of
            // them.
            EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << strerror(err);
        }

        // The test never creates other/g.txt. The call goes by the two names and moves what lies
        // under @eaDir for the first one, so the target file need not exist.
        int rc = VORNEARename(f.c_str(), (other + "/g.txt").c_str(), -1, nullptr);
        const int err = errno;
        if (c.renameMoves) {
            EXPECT_EQ(rc, 0);
            struct stat st;
            EXPECT_EQ(lstat((other + "/@eaDir/g.txt/A").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            // The link travelled inside the moved directory, so the removal runs at the new name.
            // It must take the link and not keep behind it, and leave an @eaDir that is empty but
            // present: a missing one would give error text, not an empty string.
            rc = VORNEARemove((other + "/g.txt").c_str(), 0, nullptr);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Snapshot(other + "/@eaDir"), "");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_RENAME_FAILED);
            EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << strerror(err);
            EXPECT_FALSE(Sandbox::Exists(other + "/@eaDir/g.txt"));
            // After a refused move the link is still at the source, so the removal is tried there.
            // A link at the entry's name can itself be unlinked, but a link at @eaDir would have
            // to be passed through to reach the entry, and that is refused with the link left in
            // place.
            rc = VORNEARemove(f.c_str(), 0, nullptr);
            if (c.removeOk) {
                EXPECT_EQ(rc, 0);
                EXPECT_FALSE(Sandbox::Exists(link));
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(VLIBCErrGet(), ERR_REMOVE_FAILED);
                EXPECT_TRUE(Sandbox::Exists(link));
            }
        }
        EXPECT_EQ(Snapshot(outside), before);
    }
}

// Only a regular file of one link is opened for its content: a FIFO would
// block the opener (O_RDONLY) or its reader, and O_TRUNC would empty
// whatever a hard link leads to before any check.
TEST_F(PlatEaTest, OpenRefusesWhatIsNotAPlainFile) {
    const std::string attr = dir + "/@eaDir/f.txt/A";
    const std::string keep = outside + "/keep";
    // The wanted errno also selects what is planted: ENXIO makes the FIFO, EMLINK the hard link,
    // and the remaining value the directory. A new row needs a new branch where the object is made
    // as well.
    static const struct {
        const char *what;
        int err;
    } cases[] = {{"fifo", ENXIO}, {"hard link", EMLINK}, {"directory", EISDIR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox::MakeDirs(dir + "/@eaDir/f.txt");
        const int made = c.err == ENXIO    ? mkfifo(attr.c_str(), 0666)
                         : c.err == EMLINK ? link(keep.c_str(), attr.c_str())
                                           : mkdir(attr.c_str(), 0755);
        ASSERT_EQ(made, 0) << strerror(errno);
        // The opens run in a child so that the alarm ends only that process if one of them blocks
        // on the FIFO; the test process itself goes on.
        EXPECT_EQ(vorntest::RunInChild([&] {
                      alarm(10);  // a blocked open fails the test instead of hanging it
                      for (int flags : {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC}) {
                          SCOPED_TRACE(flags);
                          // The same errno is wanted for reading, for reading and writing, and for
                          // writing with O_CREAT and O_TRUNC, so the answer depends on what is at
                          // the name and not on how it is opened.
                          const int fd = VORNEAOpen(0, file.c_str(), "A", flags, 0);
                          ExpectFailure(fd, ERR_OPEN_FAILED, c.err);
                          if (fd >= 0)
                              close(fd);
                      }
                      return 0;
                  }),
                  0);
        // In the hard link round the attribute and keep are one inode, so a truncating open that
        // got through would have emptied "secret" here.
        EXPECT_EQ(Sandbox::ReadFile(keep), "secret");
        // The name has to be free for the next round's object and, after the last one, for the
        // ordinary attribute written below. Only a directory needs rmdir.
        ASSERT_EQ(c.err == EISDIR ? rmdir(attr.c_str()) : unlink(attr.c_str()), 0);
    }
    // A plain one is truncated and rewritten.
    ASSERT_EQ(WriteAttr(file, "A", "a long first value"), 0);
    // The second text is shorter on purpose: without truncation the attribute would read "v2long
    // first value".
    ASSERT_EQ(WriteAttr(file, "A", "v2"), 0);
    EXPECT_EQ(Sandbox::ReadFile(attr), "v2");
}

// The target's side: a link at its @eaDir stops the move.
TEST_F(PlatEaTest, RenameDoesNotFollowALinkAtTheTarget) {
    ASSERT_EQ(WriteAttr(file, "A", "1"), 0);
    const std::string bin = sb.Path("volume1/bin");
    Sandbox::MakeDirs(bin);
    // Had the move gone through this link, the attributes would have landed in outside/f.txt,
    // where the snapshot below would list them.
    ASSERT_EQ(symlink(outside.c_str(), (bin + "/@eaDir").c_str()), 0);
    EXPECT_EQ(VORNEARename(file.c_str(), (bin + "/f.txt").c_str(), -1, nullptr), -1);
    const int err = errno;
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << strerror(err);
    EXPECT_EQ(VLIBCErrGet(), ERR_RENAME_FAILED);
    EXPECT_EQ(Snapshot(outside), "keep=secret;");
    // A refused move leaves the source complete: the attribute can still be read under its old
    // name.
    EXPECT_EQ(Sandbox::ReadFile(dir + "/@eaDir/f.txt/A"), "1");
}

TEST_F(PlatEaTest, RenameMovesTheAttributeDirectory) {
    ASSERT_EQ(WriteAttr(file, "A", "1"), 0);
    ASSERT_EQ(WriteAttr(file, "B", "2"), 0);
    const std::string to = sb.Path("volume1/bin/g.txt");
    Sandbox::MakeDirs(sb.Path("volume1/bin"));

    unsigned char result[8];
    // Filling the buffer with 0xff first means that the eight zero bytes checked below must have
    // been written by the call.
    memset(result, 0xff, sizeof result);
    ASSERT_EQ(VORNEARename(file.c_str(), to.c_str(), -1, result), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(result), 8), std::string(8, '\0'));
    // The directory now bears the target's name, and both attributes came along with it.
    EXPECT_EQ(Snapshot(sb.Path("volume1/bin/@eaDir")), "g.txt/{A=1;B=2;};");
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir/f.txt"));

    // A file without attributes has nothing to move, wherever it goes.
    Sandbox::MakeDirs(sb.Path("volume1/empty"));
    EXPECT_EQ(VORNEARename(file.c_str(), sb.Path("volume1/empty/x").c_str(), -1, nullptr), 0);
    // Neither the source nor its parent directory exists, yet this is a success. The target
    // already has an attribute directory, but with nothing to move that is not a conflict.
    EXPECT_EQ(VORNEARename(sb.Path("volume1/none/x").c_str(), to.c_str(), -1, nullptr), 0);
    EXPECT_FALSE(Sandbox::Exists(sb.Path("volume1/empty/@eaDir")));
}

// The form at held directories refuses what the path form refuses: a link
// at either side's @eaDir, or at the entry's name in the source's, stops the
// move and leaves everything outside as it was; a real attribute directory
// moves, and never over another one.
TEST_F(PlatEaTest, RenameAtRefusesLinksAsThePathFormDoes) {
    struct Case {
        const char *what;
        const char *link;  // below the source (or, with atTarget, the target) directory
        const char *target;
        bool atTarget;
        // Only zero or not zero is looked at: it separates the moved case from the refused ones,
        // whose errno may be ELOOP or ENOTDIR.
        int errWanted;  // 0: moved
    };
    const Case cases[] = {
        {"source @eaDir is a link", "@eaDir", "", false, ELOOP},
        {"source @eaDir dangles", "@eaDir", "/new", false, ELOOP},
        {"source @eaDir/N is a link", "@eaDir/f.txt", "", false, ELOOP},
        {"target @eaDir is a link", "@eaDir", "", true, ELOOP},
        {"target @eaDir dangles", "@eaDir", "/new", true, ELOOP},
        {"source @eaDir/N/A is a link", "@eaDir/f.txt/A", "/keep", false, 0},
    };
    const std::string before = Snapshot(outside);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = sb.Path("volume1/at" + std::to_string(++n));
        const std::string to = d + "/bin";
        Sandbox::WriteFile(d + "/f.txt", "");
        Sandbox::MakeDirs(to);
        // A link below @eaDir needs a real @eaDir to sit in, whereas a link at @eaDir itself needs
        // that name to be free.
        if (!c.atTarget && strcmp(c.link, "@eaDir") != 0)
            Sandbox::MakeDirs(d + "/@eaDir");
        // The source must have something to move in these rows. Without attributes the call would
        // succeed with nothing to do and never meet the link at the target.
        if (c.atTarget) {
            ASSERT_EQ(WriteAttr(d + "/f.txt", "A", "1"), 0);
        }
        if (!c.atTarget && strcmp(c.link, "@eaDir/f.txt/A") == 0)
            Sandbox::MakeDirs(d + "/@eaDir/f.txt");
        const std::string link = (c.atTarget ? to : d) + "/" + c.link;
        ASSERT_EQ(symlink((outside + c.target).c_str(), link.c_str()), 0);

        // One side is held with O_PATH and the other with O_RDONLY, so both kinds of directory
        // descriptor are shown to serve.
        const int fromFd = open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int toFd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fromFd, 0);
        ASSERT_GE(toFd, 0);
        const int rc = VORNEARenameAt(fromFd, "f.txt", toFd, "g.txt", nullptr);
        const int err = errno;
        if (c.errWanted == 0) {
            EXPECT_EQ(rc, 0);
            struct stat st;
            EXPECT_EQ(lstat((to + "/@eaDir/g.txt/A").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_RENAME_FAILED);
            EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << strerror(err);
            // This is checked only for links at the source, because in the target rows @eaDir is
            // the planted link and is there by design.
            if (!c.atTarget) {
                EXPECT_FALSE(Sandbox::Exists(to + "/@eaDir")) << "nothing made for a refused move";
            }
            // The path form gives the same answer.
            EXPECT_EQ(VORNEARename((d + "/f.txt").c_str(), (to + "/g.txt").c_str(), -1, nullptr), -1);
            EXPECT_EQ(errno, err);
        }
        close(fromFd);
        close(toFd);
        EXPECT_EQ(Snapshot(outside), before);
    }
}

TEST_F(PlatEaTest, RenameAtMovesOnceNeverReplacesAndTakesOneName) {
    ASSERT_EQ(WriteAttr(file, "A", "1"), 0);
    ASSERT_EQ(WriteAttr(file, "B", "2"), 0);
    const std::string bin = sb.Path("volume1/bin");
    Sandbox::MakeDirs(bin);
    const int fromFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int toFd = open(bin.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fromFd, 0);
    ASSERT_GE(toFd, 0);

    // Each bad name is tried on the source side and on the target side, with a good name opposite,
    // so one check cannot cover for the other.
    for (const char *bad : {"", "a/b", ".", ".."}) {
        SCOPED_TRACE(bad);
        ExpectFailure(VORNEARenameAt(fromFd, bad, toFd, "g.txt", nullptr), ERR_BAD_PARAMETERS, EINVAL);
        ExpectFailure(VORNEARenameAt(fromFd, "f.txt", toFd, bad, nullptr), ERR_BAD_PARAMETERS, EINVAL);
    }
    // A descriptor of -1, as a failed open returns, is reported as a bad parameter with EINVAL and
    // not as EBADF from a later system call.
    ExpectFailure(VORNEARenameAt(-1, "f.txt", toFd, "g.txt", nullptr), ERR_BAD_PARAMETERS, EINVAL);
    {
        // Counted and failed as the path form.
        vorntest::FaultScope fault("VORNEARename");
        // The switch carries the path form's name and still stops this call. The block ends before
        // the real move, which must succeed, and the refusal has left the attributes where they
        // were.
        ExpectFailure(VORNEARenameAt(fromFd, "f.txt", toFd, "g.txt", nullptr), ERR_RENAME_FAILED, EIO);
    }

    unsigned char result[8];
    memset(result, 0xff, sizeof result);
    ASSERT_EQ(VORNEARenameAt(fromFd, "f.txt", toFd, "g.txt", result), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(result), 8), std::string(8, '\0'));
    EXPECT_EQ(Snapshot(bin + "/@eaDir"), "g.txt/{A=1;B=2;};");
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir/f.txt"));
    // Nothing left to move: nothing made at the target.
    EXPECT_EQ(VORNEARenameAt(fromFd, "f.txt", toFd, "h.txt", nullptr), 0);
    EXPECT_FALSE(Sandbox::Exists(bin + "/@eaDir/h.txt"));

    // The earlier move took the source's attribute directory away, so this write makes a new one.
    // With g.txt already occupied the move must give EEXIST, and each side keeps its own values.
    ASSERT_EQ(WriteAttr(file, "A", "new"), 0);
    ExpectFailure(VORNEARenameAt(fromFd, "f.txt", toFd, "g.txt", nullptr), ERR_RENAME_FAILED, EEXIST);
    EXPECT_EQ(Snapshot(bin + "/@eaDir"), "g.txt/{A=1;B=2;};");
    EXPECT_EQ(Sandbox::ReadFile(dir + "/@eaDir/f.txt/A"), "new");
    close(fromFd);
    close(toFd);
}

TEST_F(PlatEaTest, RenameNeverReplacesAnExistingAttributeDirectory) {
    ASSERT_EQ(WriteAttr(file, "A", "new"), 0);
    const std::string to = sb.Path("volume1/bin/f.txt");
    Sandbox::WriteFile(to, "");
    ASSERT_EQ(WriteAttr(to, "A", "old"), 0);
    // The two values differ, "new" at the source and "old" at the target, so the reads below would
    // reveal a replacement, a merge or a half-done move.
    ExpectFailure(VORNEARename(file.c_str(), to.c_str(), -1, nullptr), ERR_RENAME_FAILED, EEXIST);
    EXPECT_EQ(Sandbox::ReadFile(sb.Path("volume1/bin/@eaDir/f.txt/A")), "old");
    EXPECT_EQ(Sandbox::ReadFile(dir + "/@eaDir/f.txt/A"), "new");
}

TEST_F(PlatEaTest, RemoveTakesTheWholeAttributeDirectoryAndNothingElse) {
    ASSERT_EQ(WriteAttr(file, "A", "1"), 0);
    Sandbox::WriteFile(dir + "/@eaDir/f.txt/sub/deep/x", "2");
    // The link lies two levels down, where a recursive removal passes. It must be unlinked as an
    // entry; descending into it would delete keep.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/@eaDir/f.txt/sub/out").c_str()), 0);
    Sandbox::WriteFile(dir + "/g.txt", "");
    // The neighbour g.txt shares the same @eaDir, so the removal may take only the entry named
    // f.txt and not the common directory.
    ASSERT_EQ(WriteAttr(dir + "/g.txt", "A", "3"), 0);

    ASSERT_EQ(VORNEARemove(file.c_str(), 0, nullptr), 0);
    EXPECT_EQ(Snapshot(dir + "/@eaDir"), "g.txt/{A=3;};");
    EXPECT_EQ(Snapshot(outside), "keep=secret;");
    // Nothing to remove is no failure.
    EXPECT_EQ(VORNEARemove(file.c_str(), 0, nullptr), 0);
    // Even a missing parent directory counts as nothing to remove, not as a failure.
    EXPECT_EQ(VORNEARemove(sb.Path("volume1/none/x").c_str(), 0, nullptr), 0);
}

// Depth is no limit: an attribute directory 300 levels deep goes whole,
// and the remover still holds no descriptor afterwards.
TEST_F(PlatEaTest, RemoveTakesAnAttributeDirectoryThreeHundredLevelsDeep) {
    ASSERT_EQ(WriteAttr(file, "A", "1"), 0);
    {
        const int fd = open((dir + "/@eaDir/f.txt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // From here cur owns the descriptor, so fd is not closed separately. Each level opens its
        // child before closing the parent, which keeps at most two descriptors of the chain open
        // at any depth.
        int cur = fd;
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(mkdirat(cur, "d", 0755), 0);
            const int next = openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(cur);
            cur = next;
            ASSERT_GE(cur, 0);
        }
        close(cur);
    }
    ASSERT_EQ(VORNEARemove(file.c_str(), 0, nullptr), 0);
    EXPECT_FALSE(Sandbox::Exists(dir + "/@eaDir/f.txt"));
}

// The stamp-only directory is removed in a few calls; every other shape at
// the name (a link to a directory holding a stamp, a stamp that is a
// directory, more entries) is still taken whole or refused as before, and
// nothing outside is touched.
TEST_F(PlatEaTest, RemoveOfAStampDirectoryInEveryShape) {
    // The outside directory gets a stamp of its own, so through a link it looks much like an
    // attribute directory with a stamp in it. A remover that followed the link would delete this
    // file, and the snapshot would lack it.
    Sandbox::WriteFile(outside + "/VORN_DTIME", "1");
    const std::string ea = dir + "/@eaDir/f.txt";
    struct Case {
        const char *what;
        // The shapes are stored as functions because each may be built only after the previous one
        // has been cleared away. They capture the paths by reference, which holds since the paths
        // outlive the array.
        std::function<void()> make;
        bool blGone;  // the name at @eaDir is gone afterwards
    } cases[] = {
        {"stamp only", [&] { Sandbox::WriteFile(ea + "/VORN_DTIME", "1"); }, true},
        {"empty", [&] { Sandbox::MakeDirs(ea); }, true},
        {"stamp and more", [&] {
             Sandbox::WriteFile(ea + "/VORN_DTIME", "1");
             Sandbox::WriteFile(ea + "/A", "2");
         }, true},
        {"stamp a directory", [&] { Sandbox::WriteFile(ea + "/VORN_DTIME/x", "1"); }, true},
        {"stamp a link out", [&] {
             Sandbox::MakeDirs(ea);
             ASSERT_EQ(symlink((outside + "/VORN_DTIME").c_str(), (ea + "/VORN_DTIME").c_str()), 0);
         }, true},
        {"name a link out", [&] {
             // The @eaDir here is a real directory and only the entry below it is a link. Plain
             // mkdir fails if the name exists, so this row depends on the loop having cleared
             // @eaDir first.
             ASSERT_EQ(mkdir((dir + "/@eaDir").c_str(), 0755), 0);
             ASSERT_EQ(symlink(outside.c_str(), ea.c_str()), 0);
         }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A removal may leave @eaDir itself behind, so it is cleared for each shape. remove_all
        // deletes links without following them and accepts a missing path.
        std::filesystem::remove_all(dir + "/@eaDir");
        c.make();
        EXPECT_EQ(VORNEARemove(file.c_str(), 0, nullptr), 0);
        struct stat st;
        // With lstat a link left at the name counts as still there, even one that dangles. The
        // negation makes blGone true demand that lstat fails.
        EXPECT_EQ(lstat(ea.c_str(), &st) == 0, !c.blGone);
        EXPECT_EQ(Snapshot(outside), "VORN_DTIME=1;keep=secret;");
    }
}

// ---- ACLs ----

class PlatAclTest : public vorntest::SandboxTest {
protected:
    // The file lies four levels below the volume, which gives the permission check several
    // directories to climb. volume2 exists as well, so a test can tell an unlisted volume from a
    // missing one.
    void SetUp() override {
        SandboxTest::SetUp();
        vol = sb.Path("volume1");
        file = vol + "/share/dir/sub/file";
        Sandbox::WriteFile(file, "x");
        Sandbox::MakeDirs(sb.Path("volume2/share"));
    }

    // An ACL with one entry per (type, id, mask).
    static AclPtr Make(unsigned int flags, const std::vector<std::vector<unsigned>> &entries) {
        // The entry count comes from the allocation, and only type, id and mask are filled in; the
        // other fields stay as VORNACLAlloc left them. Each inner vector must hold three values,
        // since the indexes are not checked.
        AclPtr acl(VORNACLAlloc(static_cast<int>(entries.size())));
        acl->uFlags = flags;
        for (size_t i = 0; i < entries.size(); ++i) {
            acl->rgEntry[i].iType = static_cast<int>(entries[i][0]);
            acl->rgEntry[i].uId = entries[i][1];
            acl->rgEntry[i].uMask = entries[i][2];
        }
        return acl;
    }

    std::string vol, file;
};

TEST_F(PlatAclTest, SupportFollowsTheVolumeList) {
    // Lack of support is an answer, 0, and not the -1 of an error, even when there is no list to
    // read.
    EXPECT_EQ(VORNACLIsSupport(file.c_str(), -1, 0), 0);  // no list at all
    sb.SetAclVolumes({"/volume1"});
    EXPECT_EQ(VORNACLIsSupport(file.c_str(), -1, 0), 1);
    EXPECT_EQ(VORNACLIsSupport(vol.c_str(), -1, 0), 1);
    // The path is judged by where it leads: the doubled slash and the ".." still end inside
    // volume1.
    EXPECT_EQ(VORNACLIsSupport((vol + "//share/../share").c_str(), -1, 0), 1);
    EXPECT_EQ(VORNACLIsSupport(sb.Path("volume2/share").c_str(), -1, 0), 0);
    EXPECT_EQ(VORNACLIsSupport(sb.Root().c_str(), -1, 0), 0);
    // The list names volumes relative to the platform root, while callers pass full paths. This
    // string equals a list entry plus a share but lies outside the root, so it gets 0.
    EXPECT_EQ(VORNACLIsSupport("/volume1/share", -1, 0), 0);  // outside the root

    // Written by hand to show the format: a line starting with # does not count, and blanks around
    // a name and its trailing slash are ignored. That turns volume1 off and volume2 on.
    Sandbox::WriteFile(sb.Path("etc/vornacl.conf"), "# /volume1\n  /volume2/  \n");
    EXPECT_EQ(VORNACLIsSupport(file.c_str(), -1, 0), 0);
    EXPECT_EQ(VORNACLIsSupport(sb.Path("volume2/share").c_str(), -1, 0), 1);
}

// The volume list is kept between checks: a write to it is seen by the next
// check, and a change the watch on its directory cannot see (the platform
// root's link turned to another tree) within a tenth of a second.
TEST_F(PlatAclTest, VolumeListChangesAreSeen) {
    sb.SetAclVolumes({"/volume1"});
    EXPECT_EQ(VORNACLIsSupport(file.c_str(), -1, 0), 1);
    sb.SetAclVolumes({"/volume2"});
    EXPECT_EQ(VORNACLIsSupport(file.c_str(), -1, 0), 0);
    // A child's checks leave the parent's notice of a change alone.
    sb.SetAclVolumes({"/volume1"});
    // The parent's last answer was 0, from the list naming volume2. If the child's check used up
    // the notice of the rewrite, the parent would repeat that 0 in the next line instead of giving
    // 1.
    EXPECT_EQ(vorntest::RunInChild([&] { return VORNACLIsSupport(file.c_str(), -1, 0); }), 1);
    EXPECT_EQ(VORNACLIsSupport(file.c_str(), -1, 0), 1);

    const std::string other = sb.Path("other-root");
    Sandbox::WriteFile(other + "/etc/vornacl.conf", "/volume2\n");
    // The second root has the same directories under volume1, so the path through the link still
    // leads into a volume after the switch, and only the list makes the answer differ.
    Sandbox::MakeDirs(other + "/volume1/share/dir/sub");
    const std::string link = sb.Path("root-link"), next = sb.Path("root-link.new");
    ASSERT_EQ(symlink(sb.Root().c_str(), link.c_str()), 0);
    const char *saved = getenv("VORN_SYSROOT");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards that pointer is only compared with null, to tell a variable that was unset from
    // one to restore.
    const std::string savedRoot = saved ? saved : "";
    setenv("VORN_SYSROOT", link.c_str(), 1);
    const std::string viaLink = link + "/volume1/share/dir/sub/file";
    // This check loads the first root's list through the link, so there is a kept answer that can
    // become stale.
    EXPECT_EQ(VORNACLIsSupport(viaLink.c_str(), -1, 0), 1);
    ASSERT_EQ(symlink(other.c_str(), next.c_str()), 0);
    // Renaming a prepared link over the old one switches roots in one step, without a moment in
    // which the link is missing.
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
    // The sleep of 150 ms is longer than the tenth of a second within which such a change must be
    // noticed.
    usleep(150 * 1000);
    EXPECT_EQ(VORNACLIsSupport(viaLink.c_str(), -1, 0), 0);
    EXPECT_EQ(VORNACLIsSupport((link + "/volume2/share").c_str(), -1, 0), 1);
    if (saved)
        setenv("VORN_SYSROOT", savedRoot.c_str(), 1);
    else
        unsetenv("VORN_SYSROOT");
}

TEST_F(PlatAclTest, SetAndGetRoundTrip) {
    AclPtr empty(VORNACLAlloc(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->nEntry, 0);
    EXPECT_EQ(empty->uFlags, 0u);

    AclPtr acl(VORNACLAlloc(2));
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->nEntry, 2);
    EXPECT_EQ(acl->rgEntry[1].uMask, 0u);
    acl->uFlags = 3;
    // The fields get differing values, among them -1 and 0xffff, so a field that was swapped, cut
    // short or given the wrong sign would show in the text or after reading back.
    acl->rgEntry[0] = VORNACLENTRY{VORN_ACL_ENTRY_GROUP, 101, 0x1ff, 7, 1, 0};
    acl->rgEntry[1] = VORNACLENTRY{VORN_ACL_ENTRY_EVERYONE, 0, VORN_ACL_PERM_DELETE, 0xffff, -1, 9};

    // These lines show the order of the refusals: without a listed volume the call reports no
    // support, and only with support does a missing file give the stat error.
    ExpectFailure(VORNACLSet(file.c_str(), -1, acl.get()), ERR_NOT_SUPPORTED, EOPNOTSUPP);
    sb.SetAclVolumes({"/volume1"});
    ExpectFailure(VORNACLSet((file + ".none").c_str(), -1, acl.get()), ERR_STAT_FAILED, ENOENT);
    // Support is on and the file exists, but no ACL has been stored, and that reads as null.
    EXPECT_EQ(VORNACLGet(file.c_str()), nullptr);

    ASSERT_EQ(VORNACLSet(file.c_str(), -1, acl.get()), 0);
    // The ACL is stored as an attribute of the file: one line of flags, then one line per entry in
    // order. The mask is written in hexadecimal and the other numbers in decimal, so -1 stays
    // readable.
    EXPECT_EQ(Sandbox::ReadFile(vol + "/share/dir/sub/@eaDir/file/VORN_ACL"),
              "flags=3\n"
              "type=4 id=101 mask=0x1ff flags=7 inherit=1 reserved=0\n"
              "type=8 id=0 mask=0x200 flags=65535 inherit=-1 reserved=9\n");
    AclPtr back(VORNACLGet(file.c_str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uFlags, 3u);
    ASSERT_EQ(back->nEntry, 2);
    EXPECT_EQ(memcmp(back->rgEntry, acl->rgEntry, 2 * sizeof(VORNACLENTRY)), 0);

    // A shorter object replaces the whole text; one without entries reads back.
    ASSERT_EQ(VORNACLSet(file.c_str(), -1, empty.get()), 0);
    back.reset(VORNACLGet(file.c_str()));
    // An ACL without entries is an object with a count of 0 and not null, which would mean that
    // there is none.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nEntry, 0);

    // The first line is well formed, but the entry's id is no number and its other fields are
    // absent. The whole ACL is refused; the good part is not returned.
    Sandbox::WriteFile(vol + "/share/dir/sub/@eaDir/file/VORN_ACL", "flags=1\ntype=4 id=x\n");
    EXPECT_EQ(VORNACLGet(file.c_str()), nullptr);
}

TEST_F(PlatAclTest, PermCheckWalksUpToTheFirstAclWithEntries) {
    const unsigned kDel = VORN_ACL_PERM_DELETE;
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), -1);  // no support
    EXPECT_EQ(VLIBCErrGet(), ERR_NOT_SUPPORTED);
    sb.SetAclVolumes({"/volume1"});
    // With support on, finding no ACL anywhere up to the volume is still -1. The three answers are
    // therefore -1 for no decision, 0 for denied and 1 for granted.
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), -1);  // no ACL on the way up

    ASSERT_EQ(VORNACLSet(vol.c_str(), -1, Make(0, {{VORN_ACL_ENTRY_EVERYONE, 0, kDel | 1}}).get()), 0);
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), 1);
    // All the requested bits must be granted: the volume's entry gives delete and 1, so asking for
    // delete and 2 together is denied.
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel | 2), 0);

    // An empty inheriting ACL defers to its parent; any other decides.
    const std::string mid = vol + "/share/dir";
    // These three steps change only the ACL at share/dir, between the file and the volume. Empty
    // and inheriting, it passes the question up and delete is granted; empty without the flag, it
    // decides and grants nothing; with an entry it decides too, flag or not, so delete is denied
    // although the volume would grant it.
    ASSERT_EQ(VORNACLSet(mid.c_str(), -1, Make(VORN_ACL_FLAG_INHERIT, {}).get()), 0);
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), 1);
    ASSERT_EQ(VORNACLSet(mid.c_str(), -1, Make(0, {}).get()), 0);
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), 0);
    ASSERT_EQ(VORNACLSet(mid.c_str(), -1, Make(VORN_ACL_FLAG_INHERIT, {{VORN_ACL_ENTRY_EVERYONE, 0, 1}}).get()), 0);
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), 0);
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), 1), 1);
    // The file's own ACL comes first; a file not yet there takes its parent's.
    ASSERT_EQ(VORNACLSet(file.c_str(), -1, Make(0, {{VORN_ACL_ENTRY_EVERYONE, 0, kDel}}).get()), 0);
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), 1);
    // The file named new does not exist and sub has no ACL, so the walk reaches share/dir, whose
    // entry grants only 1. The grant on the neighbouring file has no effect here.
    EXPECT_EQ(VORNACLPermCheck((mid + "/sub/new").c_str(), kDel), 0);
}

TEST_F(PlatAclTest, GroupEntriesMatchTheEffectiveAndSupplementaryGroups) {
    VORN_SKIP_UNLESS_ROOT();
    sb.SetAclVolumes({"/volume1"});
    const std::string mid = vol + "/share/dir";
    const unsigned kDel = VORN_ACL_PERM_DELETE;
    // The ACL is set by the parent while it is root; the child then takes on the groups and asks.
    // A process's exit status cannot be negative, so 10 is added: 9 is an error, 10 denied and 11
    // granted, while 100 means the identity could not be changed.
    auto check = [&](gid_t gid, std::vector<gid_t> groups, unsigned aclGroup) {
        EXPECT_EQ(VORNACLSet(mid.c_str(), -1, Make(0, {{VORN_ACL_ENTRY_GROUP, aclGroup, kDel}}).get()), 0);
        return vorntest::RunInChild([&] {
            // The user id has to change last, because setgroups and setegid need the privilege
            // that seteuid gives up.
            if (setgroups(groups.size(), groups.data()) != 0 || setegid(gid) != 0 || seteuid(54321) != 0)
                return 100;
            return VORNACLPermCheck(file.c_str(), kDel) + 10;  // 9, 10, 11
        });
    };
    // The group matches first as the effective one, then as a supplementary one, and then not at
    // all. The last must be 10, a real denial, and not the 9 of an error.
    EXPECT_EQ(check(5000, {}, 5000), 11);
    EXPECT_EQ(check(5000, {6000}, 6000), 11);
    EXPECT_EQ(check(5000, {6000}, 7000), 10);
    // Root matches every entry.
    EXPECT_EQ(VORNACLPermCheck(file.c_str(), kDel), 1);
}

// ---- index log and bin notification ----

TEST_F(PlatformFsTest, IndexRequestsAreLoggedOneLineEach) {
    EXPECT_EQ(VORNIndex("/v/new", "/v/old", 3), 0);
    // A tab, a newline and a backslash in a path are written as two characters each. Otherwise a
    // path could add a field or a line, and one request would no longer be one line of four
    // fields.
    EXPECT_EQ(VLIBVornFileIndexAdd("/v/a\tb", "/v/c\nd\\e", 1), 0);
    // The calls take the new path first, but the log puts the old one first: the call's name, the
    // number, the old path, the new path.
    EXPECT_EQ(Sandbox::ReadFile(sb.Path("var/log/vornindex.log")),
              "VORNIndex\t3\t/v/old\t/v/new\n"
              "VLIBVornFileIndexAdd\t1\t/v/c\\nd\\\\e\t/v/a\\tb\n");
}

TEST_F(PlatformFsTest, BinNotifyLogsExistingPathsOnly) {
    const std::string dir = sb.Path("volume1/#recycle");
    Sandbox::MakeDirs(dir);
    EXPECT_EQ(VORNSysBinNotify(dir.c_str(), VORN_BIN_CMD_DIR), 0);
    ExpectFailure(VORNSysBinNotify((dir + "/none").c_str(), VORN_BIN_CMD_FILE), ERR_SYSTEM_FAILED, ENOENT);
    // Comparing the whole file shows that the refused path added no line. The command is logged as
    // a decimal number, 516 for the directory command.
    EXPECT_EQ(Sandbox::ReadFile(sb.Path("var/log/vornkernel.log")), "516\t" + dir + "\n");
}

TEST_F(PlatformFsTest, BinNotifyAtLogsTheEntryByItsRealPath) {
    const std::string share = sb.Path("volume1/share");
    Sandbox::MakeDirs(share + "/#recycle");
    ASSERT_EQ(symlink("/nowhere", (share + "/dangling").c_str()), 0);
    const int fd = open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(VORNSysBinNotifyAt(fd, "#recycle", VORN_BIN_CMD_DIR), 0);
    EXPECT_EQ(VORNSysBinNotifyAt(fd, "dangling", VORN_BIN_CMD_FILE), 0);  // the link itself is there
    ExpectFailure(VORNSysBinNotifyAt(fd, "none", VORN_BIN_CMD_FILE), ERR_SYSTEM_FAILED, ENOENT);
    // The form at a descriptor takes a single name, so a path with a slash is refused as a
    // parameter before it matters whether the entry exists.
    ExpectFailure(VORNSysBinNotifyAt(fd, "#recycle/x", VORN_BIN_CMD_FILE), ERR_BAD_PARAMETERS, EINVAL);
    {
        vorntest::FaultScope fault("VORNSysBinNotify");
        ExpectFailure(VORNSysBinNotifyAt(fd, "#recycle", VORN_BIN_CMD_DIR), ERR_SYSTEM_FAILED, EIO);
    }
    close(fd);
    // Only the two successful calls left a line. Each shows the full path although the caller gave
    // just a descriptor and a name, and the dangling link is logged under its own name, not as
    // /nowhere.
    EXPECT_EQ(Sandbox::ReadFile(sb.Path("var/log/vornkernel.log")),
              "516\t" + share + "/#recycle\n" + std::to_string(VORN_BIN_CMD_FILE) + "\t" + share + "/dangling\n");
}

// ---- caseless stat ----

class PlatCaselessTest : public vorntest::SandboxTest {
protected:
    // Three spellings of one name sit side by side so that ties can be tested. In byte order they
    // are BOTH, bOTH, both, since upper-case letters come before lower-case ones. Both links are
    // relative, so they resolve from top.
    void SetUp() override {
        SandboxTest::SetUp();
        top = sb.Path("volume1/Dir");
        Sandbox::WriteFile(top + "/Sub/File.txt", "f");
        Sandbox::WriteFile(top + "/both", "lower");
        Sandbox::WriteFile(top + "/BOTH", "upper");
        Sandbox::WriteFile(top + "/bOTH", "mixed");
        ASSERT_EQ(symlink("Sub/File.txt", (top + "/Link").c_str()), 0);
        ASSERT_EQ(symlink("Sub", (top + "/LinkDir").c_str()), 0);
    }

    // 0 and the inode found, or -errno.
    static long long Lookup(const std::string &path) {
        // Puts the result into one number, so that a table needs only one expected column: an
        // inode number for a hit, a negative errno for a miss. Errno is read directly after the
        // call that set it.
        struct stat st;
        if (VORNSysCaselessStat(path.c_str(), &st) != 0)
            return -errno;
        return static_cast<long long>(st.st_ino);
    }

    std::string top;
};

TEST_F(PlatCaselessTest, ResolvesEachComponentExactFirstThenIgnoringCase) {
    const std::string v = sb.Path("volume1");
    const long long kFile = static_cast<long long>(Ino(top + "/Sub/File.txt"));
    struct Case {
        std::string path;
        long long want;
    } cases[] = {
        {top + "/Sub/File.txt", kFile},
        {top + "/Sub/file.TXT", kFile},
        {v + "/DIR/Sub/File.txt", kFile},
        {v + "/dir/sUB/FILE.txt", kFile},
        {top + "/linkdir/FILE.TXT", kFile},  // links in the middle are followed
        {top + "/both", static_cast<long long>(Ino(top + "/both"))},
        {top + "/BOTH", static_cast<long long>(Ino(top + "/BOTH"))},
        {top + "/Both", static_cast<long long>(Ino(top + "/BOTH"))},  // the byte-wise smallest
        {top + "/link", static_cast<long long>(Ino(top + "/Link"))},  // the link itself
        {top + "/Sub/", static_cast<long long>(Ino(top + "/Sub"))},
        {top + "/sub/", static_cast<long long>(Ino(top + "/Sub"))},
        {top + "/nothing", -ENOENT},
        {v + "/nope/Sub", -ENOENT},
        {top + "/Sub/File.txt/x", -ENOTDIR},
        {top + "/sub/file.txt/x", -ENOTDIR},
        {"", -ENOENT},
    };
    // The rows ending in /x pass through a regular file and must give ENOTDIR, also when that file
    // was found only by ignoring case. A component that matches nothing gives ENOENT wherever it
    // stands.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Lookup(c.path), c.want);
    }
    struct stat st;
    ASSERT_EQ(VORNSysCaselessStat((top + "/LINK").c_str(), &st), 0);
    // The inode alone would not show the type: a link in last place is reported as a link, while
    // linkdir in the middle of a path is followed.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ExpectFailure(VORNSysCaselessStat((top + "/missing").c_str(), &st), ERR_STAT_FAILED, ENOENT);
}

TEST_F(PlatCaselessTest, CachedListingsFollowChanges) {
    const std::string d = top + "/Sub";
    // This miss gives the service an occasion to keep a listing without the name. Each step below
    // changes the directory in a different way, by creation, rename, move, hard link and removal,
    // and the next lookup must already know.
    EXPECT_EQ(Lookup(d + "/foo"), -ENOENT);
    Sandbox::WriteFile(d + "/FOO", "");
    EXPECT_EQ(Lookup(d + "/foo"), static_cast<long long>(Ino(d + "/FOO")));
    ASSERT_EQ(rename((d + "/FOO").c_str(), (d + "/fOo").c_str()), 0);
    EXPECT_EQ(Lookup(d + "/foo"), static_cast<long long>(Ino(d + "/fOo")));
    ASSERT_EQ(rename((d + "/fOo").c_str(), (top + "/moved").c_str()), 0);
    EXPECT_EQ(Lookup(d + "/foo"), -ENOENT);
    ASSERT_EQ(link((top + "/moved").c_str(), (d + "/Foo").c_str()), 0);
    // The name arrived as a second link to an existing file, so the wanted inode is that of
    // top/moved.
    EXPECT_EQ(Lookup(d + "/FOO"), static_cast<long long>(Ino(top + "/moved")));
    ASSERT_EQ(unlink((d + "/Foo").c_str()), 0);
    EXPECT_EQ(Lookup(d + "/FOO"), -ENOENT);

    // The directory renamed, and a new one at its old name.
    ASSERT_EQ(rename(d.c_str(), (top + "/Old").c_str()), 0);
    // The directory keeps its contents under its new name, while the old name is about to be given
    // to an empty one. A listing remembered by path would find File.txt there, which the next miss
    // rules out.
    EXPECT_EQ(Lookup(top + "/old/file.txt"), static_cast<long long>(Ino(top + "/Old/File.txt")));
    Sandbox::MakeDirs(d);
    EXPECT_EQ(Lookup(d + "/file.txt"), -ENOENT);
    Sandbox::WriteFile(d + "/FILE.TXT", "");
    EXPECT_EQ(Lookup(top + "/SUB/file.txt"), static_cast<long long>(Ino(d + "/FILE.TXT")));
    // Removed and made again (the inode number may well come back).
    ASSERT_EQ(unlink((d + "/FILE.TXT").c_str()), 0);
    ASSERT_EQ(rmdir(d.c_str()), 0);
    Sandbox::WriteFile(d + "/Other", "");
    // A listing remembered by inode number alone could still offer FILE.TXT from the removed
    // directory if the number is used again.
    EXPECT_EQ(Lookup(d + "/file.txt"), -ENOENT);
    EXPECT_EQ(Lookup(d + "/other"), static_cast<long long>(Ino(d + "/Other")));
}

TEST_F(PlatCaselessTest, ManyDirectoriesStayExactPastTheCacheBound) {
    std::vector<std::string> dirs;
    for (int i = 0; i < 300; ++i) {
        dirs.push_back(sb.Path("volume1/many/d" + std::to_string(i)));
        Sandbox::WriteFile(dirs.back() + "/Name", "");
    }
    // The file is called Name and is asked for as "name" and later "NAME". Neither spelling
    // exists, so an exact lookup cannot give the answer and the folded listing has to.
    for (const std::string &d : dirs)
        ASSERT_GT(Lookup(d + "/name"), 0) << d;
    for (size_t i = 0; i < dirs.size(); i += 2)
        ASSERT_EQ(unlink((dirs[i] + "/Name").c_str()), 0);
    // The files with even indexes were removed after the first pass, so only odd ones may be
    // found. A stale listing would show up as an extra hit, a lost one as a missing hit.
    for (size_t i = 0; i < dirs.size(); ++i)
        EXPECT_EQ(Lookup(dirs[i] + "/NAME") > 0, i % 2 == 1) << dirs[i];
}

// The cache keeps hashes of the folded names: a listing that grows through
// several resizes and loses names again (removed slots) stays exact, and
// names with one fold are counted, not merged.
TEST_F(PlatCaselessTest, LargeListingStaysExactThroughGrowthAndRemoval) {
    const std::string d = sb.Path("volume1/large");
    Sandbox::MakeDirs(d);
    EXPECT_EQ(Lookup(d + "/n0"), -ENOENT);  // cached while still empty
    constexpr int kNames = 3000;
    for (int i = 0; i < kNames; ++i)
        Sandbox::WriteFile(d + "/N" + std::to_string(i), "");
    Sandbox::WriteFile(d + "/n0", "");  // a second name with the fold of N0
    for (int i = 0; i < kNames; i += 7)
        ASSERT_GT(Lookup(d + "/n" + std::to_string(i)), 0) << i;
    // The names run from N0 to N2999, so n3000 was never made and must miss even in a large
    // listing.
    EXPECT_EQ(Lookup(d + "/n" + std::to_string(kNames)), -ENOENT);
    for (int i = 0; i < kNames; i += 2)
        ASSERT_EQ(unlink((d + "/N" + std::to_string(i)).c_str()), 0);
    // N0 went in the loop above, but n0 has the same fold. Had the two been merged into one
    // record, the first removal would have lost both.
    EXPECT_GT(Lookup(d + "/N0"), 0);  // n0 is still there
    ASSERT_EQ(unlink((d + "/n0").c_str()), 0);
    // Only odd numbers survive: n3 is found, n6 is not, and n0 misses because its second spelling
    // has just been removed too.
    for (int i = 0; i < kNames; i += 3)
        EXPECT_EQ(Lookup(d + "/n" + std::to_string(i)) > 0, i % 2 == 1) << i;
}

// A forked child shares the parent's inotify queue: it must not eat the
// events that keep the parent's listings exact.
TEST_F(PlatCaselessTest, ForkedChildLeavesTheParentsCacheExact) {
    const std::string d = top + "/Sub";
    // The parent keeps its listing of Sub before the fork, with File.txt in it and x absent. Both
    // facts are then made untrue by the child.
    EXPECT_EQ(Lookup(d + "/x"), -ENOENT);
    int rc = vorntest::RunInChild([&] {
        Sandbox::WriteFile(d + "/X", "");
        // The child's own lookups must be right as well, and they are what might drain the shared
        // queue. The codes 1 and 2 tell which of its two steps went wrong.
        if (Lookup(d + "/x") <= 0)
            return 1;
        if (unlink((d + "/File.txt").c_str()) != 0 || Lookup(d + "/file.txt") != -ENOENT)
            return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Lookup(d + "/x"), static_cast<long long>(Ino(d + "/X")));
    EXPECT_EQ(Lookup(d + "/file.txt"), -ENOENT);
}

// The form at a held directory: the same answers as the path form for one
// name, and each change made between two calls seen by the next, whether
// the kept listing can tell (a watched directory) or not (a queue that
// overflowed, a directory pushed out of the bounded cache).
class PlatCaselessAtTest : public PlatCaselessTest {
protected:
    // Encodes the result as Lookup does, so the answers of the two forms can be compared directly,
    // errors included.
    static long long LookupAt(int dirFd, const char *szName) {
        struct stat st;
        if (VORNSysCaselessStatAt(dirFd, szName, &st) != 0)
            return -errno;
        return static_cast<long long>(st.st_ino);
    }
};

TEST_F(PlatCaselessAtTest, AnswersAsThePathFormForOneName) {
    const int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const char *name : {"both", "BOTH", "Both", "bOTH", "link", "LINK", "sub", "SUB", "nothing", "."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LookupAt(fd, name), Lookup(top + "/" + name));
        EXPECT_EQ(LookupAt(fd, name), Lookup(top + "/" + name));  // again, from the kept listing
    }
    struct stat st;
    ASSERT_EQ(VORNSysCaselessStatAt(fd, "LINK", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // never followed
    ExpectFailure(VORNSysCaselessStatAt(fd, "missing", &st), ERR_STAT_FAILED, ENOENT);
    // Here the two forms differ: a path with a slash is valid for the path form but not for this
    // one, and an empty name is a bad parameter here where the path form reports ENOENT.
    ExpectFailure(VORNSysCaselessStatAt(fd, "Sub/File.txt", &st), ERR_BAD_PARAMETERS, EINVAL);
    ExpectFailure(VORNSysCaselessStatAt(fd, "", &st), ERR_BAD_PARAMETERS, EINVAL);
    {
        vorntest::FaultScope fault("VORNSysCaselessStat");
        ExpectFailure(VORNSysCaselessStatAt(fd, "both", &st), ERR_STAT_FAILED, EIO);
    }
    // The descriptor is valid but belongs to a regular file, so the failure is ENOTDIR and not a
    // parameter error.
    const int fileFd = open((top + "/both").c_str(), O_RDONLY | O_CLOEXEC);
    ExpectFailure(VORNSysCaselessStatAt(fileFd, "x", &st), ERR_STAT_FAILED, ENOTDIR);
    close(fileFd);
    close(fd);
}

TEST_F(PlatCaselessAtTest, FoldingNameMadeBetweenCallsIsSeen) {
    const std::string d = top + "/Sub";
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LookupAt(fd, "foo"), -ENOENT);  // the listing is kept from here on
    EXPECT_EQ(LookupAt(fd, "foo"), -ENOENT);
    // Made by this process, by another one, renamed in, renamed away.
    Sandbox::WriteFile(d + "/FOO", "");
    EXPECT_EQ(LookupAt(fd, "foo"), static_cast<long long>(Ino(d + "/FOO")));
    // The change is made by another process, so the parent cannot learn of it from its own calls
    // and has to notice it in the directory.
    ASSERT_EQ(vorntest::RunInChild([&] { return rename((d + "/FOO").c_str(), (top + "/away").c_str()); }), 0);
    EXPECT_EQ(LookupAt(fd, "foo"), -ENOENT);
    ASSERT_EQ(vorntest::RunInChild([&] {
                  // O_EXCL makes sure that the child really creates the entry. The result of
                  // close, 0 on success, becomes the child's answer, and 1 means that the open
                  // failed.
                  const int f = open((d + "/fOO").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                  return f >= 0 ? close(f) : 1;
              }),
              0);
    EXPECT_EQ(LookupAt(fd, "foo"), static_cast<long long>(Ino(d + "/fOO")));
    ASSERT_EQ(rename((top + "/away").c_str(), (d + "/Foo").c_str()), 0);
    // Both fOO and Foo are present now and neither is spelled FOO. Foo wins because F sorts before
    // f.
    EXPECT_EQ(LookupAt(fd, "FOO"), static_cast<long long>(Ino(d + "/Foo")));  // the byte-wise smallest
    // The held directory renamed elsewhere is still the one answered for.
    ASSERT_EQ(rename(d.c_str(), (top + "/Moved").c_str()), 0);
    Sandbox::WriteFile(top + "/Moved/BAR", "");
    // The path in d no longer exists at this point, so the answer can only come from the held
    // descriptor.
    EXPECT_EQ(LookupAt(fd, "bar"), static_cast<long long>(Ino(top + "/Moved/BAR")));
    close(fd);
}

TEST_F(PlatCaselessAtTest, ChangesAreSeenWhereTheListingCannotTell) {
    // Past the bound on kept directories: the first ones are dropped.
    std::vector<int> fds;
    std::vector<std::string> dirs;
    for (int i = 0; i < 200; ++i) {
        dirs.push_back(sb.Path("volume1/many/d" + std::to_string(i)));
        Sandbox::MakeDirs(dirs.back());
        fds.push_back(open(dirs.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0);
        // Every directory first gets a miss, which gives it an empty kept listing. The files
        // written afterwards turn a third of those misses into hits, whether the listing is still
        // kept or has been dropped.
        ASSERT_EQ(LookupAt(fds.back(), "name"), -ENOENT);
    }
    for (size_t i = 0; i < dirs.size(); i += 3)
        Sandbox::WriteFile(dirs[i] + "/NAME", "");
    for (size_t i = 0; i < dirs.size(); ++i)
        EXPECT_EQ(LookupAt(fds[i], "name") > 0, i % 3 == 0) << dirs[i];
    for (int fd : fds)
        close(fd);

    // The event queue overflows: a name made after that has no event at all.
    int maxQueued = 16384;
    if (FILE *f = fopen("/proc/sys/fs/inotify/max_queued_events", "re")) {
        if (fscanf(f, "%d", &maxQueued) != 1)
            maxQueued = 16384;
        fclose(f);
    }
    if (maxQueued > 200000)
        GTEST_SKIP() << "inotify queue of " << maxQueued << " events: too long to fill here";
    // One directory is used to fill the event queue and the other receives the change whose event
    // is lost. Both are looked up first, so both have a kept listing that can become stale.
    const std::string quiet = sb.Path("volume1/quiet"), busy = sb.Path("volume1/busy");
    Sandbox::MakeDirs(quiet);
    Sandbox::MakeDirs(busy);
    const int quietFd = open(quiet.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int busyFd = open(busy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(LookupAt(quietFd, "late"), -ENOENT);
    ASSERT_EQ(LookupAt(busyFd, "x"), -ENOENT);
    // No lookup runs inside the loop, so nothing empties the queue. It makes one file more than
    // the limit, each bringing at least one event, so the kernel runs out of room and drops what
    // follows.
    for (int i = 0; i <= maxQueued; ++i) {
        const int f = openat(busyFd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        close(f);
    }
    Sandbox::WriteFile(quiet + "/LATE", "");
    // The event for LATE was dropped, so a listing that relied on events alone would still report
    // a miss.
    EXPECT_EQ(LookupAt(quietFd, "late"), static_cast<long long>(Ino(quiet + "/LATE")));
    // The busy directory lost events too, and the final miss on "other" shows that the quiet one
    // still answers correctly after the overflow.
    EXPECT_EQ(LookupAt(busyFd, "F7"), static_cast<long long>(Ino(busy + "/f7")));
    EXPECT_EQ(LookupAt(quietFd, "other"), -ENOENT);
    close(quietFd);
    close(busyFd);
}

// ---- the fault switch ----

TEST_F(PlatformFsTest, EachCallFailsThroughTheFaultSwitch) {
    const std::string file = sb.Path("volume1/work/f");
    Sandbox::WriteFile(file, "");
    sb.SetAclVolumes({"/volume1"});
    AclPtr acl(VORNACLAlloc(0));
    ASSERT_TRUE(acl);
    // An ACL is stored beforehand, so without the fault VORNACLGet would succeed and its null
    // below can be put down to the switch.
    ASSERT_EQ(VORNACLSet(file.c_str(), -1, acl.get()), 0);
    const std::string to = sb.Path("volume1/work/g");
    const char *f = file.c_str();
    struct Case {
        const char *name;
        std::function<int()> call;
        int code;
    };
    // Each call is wrapped so that it runs only once its own fault is in place. The two services
    // that return a pointer are mapped to 0 or -1, which lets ExpectFailure treat them all alike.
    const std::vector<Case> cases = {
        {"VORNEAOpen", [&] { return VORNEAOpen(0, f, "A", O_RDWR | O_CREAT, 0); }, ERR_OPEN_FAILED},
        {"VORNEARename", [&] { return VORNEARename(f, to.c_str(), -1, nullptr); }, ERR_RENAME_FAILED},
        {"VORNEARemove", [&] { return VORNEARemove(f, 0, nullptr); }, ERR_REMOVE_FAILED},
        {"VORNACLIsSupport", [&] { return VORNACLIsSupport(f, -1, 0); }, ERR_SYSTEM_FAILED},
        {"VORNACLSet", [&] { return VORNACLSet(f, -1, acl.get()); }, ERR_SYSTEM_FAILED},
        {"VORNACLPermCheck", [&] { return VORNACLPermCheck(f, 1); }, ERR_SYSTEM_FAILED},
        {"VORNACLAlloc", [&] { return VORNACLAlloc(1) ? 0 : -1; }, ERR_OUT_OF_MEMORY},
        {"VORNACLGet", [&] { return VORNACLGet(f) ? 0 : -1; }, ERR_SYSTEM_FAILED},
        {"VORNIndex", [&] { return VORNIndex(f, f, 1); }, ERR_SYSTEM_FAILED},
        {"VLIBVornFileIndexAdd", [&] { return VLIBVornFileIndexAdd(f, f, 1); }, ERR_SYSTEM_FAILED},
        {"VORNSysBinNotify", [&] { return VORNSysBinNotify(f, VORN_BIN_CMD_FILE); }, ERR_SYSTEM_FAILED},
        {"VORNSysCaselessStat",
         [&] {
             struct stat st;
             return VORNSysCaselessStat(f, &st);
         },
         ERR_STAT_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The scope lasts for one round of the loop, so just the service named in that row is made
        // to fail.
        vorntest::FaultScope fault(c.name);
        // A failed allocation reports ENOMEM, as malloc would; the other services report EIO.
        const int errnoWanted = strcmp(c.name, "VORNACLAlloc") == 0 ? ENOMEM : EIO;
        ExpectFailure(c.call(), c.code, errnoWanted);
    }
    // A call failed by the switch must have no effect: no attribute in spite of O_CREAT, and log
    // files that were not even created.
    EXPECT_FALSE(Sandbox::Exists(sb.Path("volume1/work/@eaDir/f/A")));
    EXPECT_FALSE(Sandbox::Exists(sb.Path("var/log/vornindex.log")));
    EXPECT_FALSE(Sandbox::Exists(sb.Path("var/log/vornkernel.log")));
}

}  // namespace
