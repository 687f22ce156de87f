// Shared by the parts of the vornrecycle tool.
#ifndef VORN_TOOL_CLI_H
#define VORN_TOOL_CLI_H

#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/unique.h"

namespace vorncli {

// Set by "vornrecycle -q|--quiet COMMAND": the library's lines stay off
// standard error, the cleaner's trace lines too.
extern bool g_quiet;

// Prints "<what> failed: NAME (0xCODE) at FILE:LINE" from the error record.
void PrintError(const std::string &what);
// Clears the error record, so that a call that only logs can be judged by it.
void ClearError();
bool ErrorRecorded();

// What every command uses, so that all of them speak alike:
// A usage error: one line "vornrecycle CMD: MESSAGE" and a pointer to
// "vornrecycle CMD --help" on standard error; returns 2.
int UsageError(const std::string &cmd, const std::string &message);
// For commands that print a row per entry of a bin as the walk finds it:
// standard output in large blocks when it is not a terminal (line by line
// on one). The messages on standard error (UsageError, Failure, SayUnread,
// ...) flush standard output first, so the two stay in order. Call before
// anything is printed.
void StreamRows();
// A failed call: "vornrecycle: MESSAGE" in plain words (name the share and
// the path), then the error record decoded; returns 1. Without root, a
// refusal that root would not meet says so. volumePath: a path on the
// volume the call worked on; when that volume has no space or no inodes
// left (or the call left ENOSPC), a line of its own says so, whatever -q.
int Failure(const std::string &message, const std::string &volumePath = std::string());
// " (see the lines above)" after a text whose details the library gave on
// standard error; empty under -q, where it gave none there.
std::string SeeLinesAbove();
// True when argv holds --help or -h (before any "--"); the command then
// prints its help text to standard output and exits 0.
bool WantsHelp(int argc, char **argv);

int RunDemo(int argc, char **argv);
// vornrecycle clean SHARE|home ... (cmd_clean.cpp)
int CmdClean(int argc, char **argv);
extern const char kCleanArgs[];
extern const char kCleanHelp[];

// Records code in the error record for a failure the tool itself found,
// with the tool's source file name and line.
void RecordError(int code, const char *szFile, int line);
#define VORNCLI_ERR(code) ::vorncli::RecordError((code), __FILE__, __LINE__)

// ---- the command table ----

// One subcommand: vornrecycle NAME ARGS. `help` is the text of
// "vornrecycle NAME --help" (what follows the usage line); main prints it, so
// a command's function never sees --help.
struct Command {
    const char *name;
    const char *args;     // "SHARE RELATIVE_PATH... [--permanent]"
    const char *summary;  // one line for "vornrecycle --help"
    const char *help;
    int (*run)(int argc, char **argv);
};

// The manual page and the bash completion made from a command table
// (docs.cpp); szGeneral is the text at the end of "vornrecycle --help".
void PrintManPage(FILE *out, const Command *pCommands, size_t nCommands, const char *szGeneral);
void PrintCompletion(FILE *out, const Command *pCommands, size_t nCommands);
// The options a command's argument line and help text name ("--to", "-i"),
// with --help: what the completion offers.
std::set<std::string> CommandOptions(const Command &c);

int CmdMkbin(int argc, char **argv);
int CmdDelete(int argc, char **argv);
int CmdDtime(int argc, char **argv);
int CmdList(int argc, char **argv);
int CmdRestore(int argc, char **argv);
int CmdWho(int argc, char **argv);     // cmd_journal.cpp
int CmdAlarms(int argc, char **argv);  // cmd_journal.cpp
int CmdUndo(int argc, char **argv);  // cmd_undo.cpp

// ---- options ----

struct Option {
    const char *name;  // "--to"
    bool takesValue;
};

// Options and operands of one command. "--" ends the options.
struct Args {
    std::map<std::string, std::string> opts;  // given options; "" for flags
    std::vector<std::string> operands;
    bool Has(const char *name) const { return opts.count(name) != 0; }
    std::string Value(const char *name) const;
};

// Parses argv against the options of cmd. On an unknown option or a missing
// value prints the usage error and returns false with *pStatus = 2.
bool ParseArgs(const std::string &cmd, int argc, char **argv, const std::vector<Option> &options, Args *pArgs,
               int *pStatus);

// ---- shares ----

// What the share file says about one share.
struct ShareInfo {
    std::string name;
    std::string path;
    bool recycleBin = false;
    bool adminOnly = false;
};

// Looks szName up in the share file; on failure prints the failure
// ("no such share: NAME") and returns false.
bool LookUpShare(const std::string &name, ShareInfo *pShare);

// Whether the share's directory can be opened as a directory (a link on
// the way to it is the administrator's and is followed). Else prints one
// failure line, "share NAME: its directory PATH is missing" (or is not a
// directory, or cannot be opened) and returns false.
bool ShareDirUsable(const ShareInfo &share);

// A relative path as the tool passes it on: "." and empty components
// dropped. False (with a reason) for an absolute path, "..", or nothing left.
bool CleanRelativePath(const std::string &in, std::string *pOut, std::string *pWhy);

// Whether a clean share-relative path lies in the bin: its first component
// is "#recycle" (ignoring case when caseless).
bool InBin(const std::string &rel, bool caseless);

constexpr char kBinName[] = "#recycle";
constexpr char kStampName[] = "VORN_DTIME";

// ---- readable values ----

// "2026-01-31 12:00:00" in local time.
std::string FormatTime(time_t t);
// "512 B", "1.5 KiB", "2.0 MiB"...
std::string FormatSize(unsigned long long bytes);
// Seconds since the epoch, "2026-01-31" (local midnight) or
// "2026-01-31T12:00:00" (local time). False when it is none of these.
bool ParseTime(const std::string &text, time_t *pTime);
// A JSON string literal. Bytes that are no UTF-8 come out as the code
// points of their values (\u00ff), so every line stays JSON.
std::string JsonString(const std::string &s);
// Text from a bin or a journal (paths, names) fit for one line of output:
// control characters, the bytes that are no UTF-8 and "\" written "\xHH",
// everything else as it is.
std::string LineText(const std::string &s);

// True when this process can take effective uid 0 (what the moving
// functions need).
bool CanBecomeRoot();

// vornrecycle mount / umount (cmd_mount.cpp).
int RunMount(int argc, char **argv);
int RunUmount(int argc, char **argv);
extern const char kMountHelp[];
extern const char kUmountHelp[];

// Commands of their own files; argv holds the arguments after the command.
int CmdSettings(int argc, char **argv);     // cmd_settings.cpp
int CmdEmpty(int argc, char **argv);        // cmd_empty.cpp
int CmdEmptyStatus(int argc, char **argv);  // cmd_empty.cpp
int CmdEmptyStop(int argc, char **argv);    // cmd_empty.cpp
extern const char kSettingsHelp[];
extern const char kEmptyHelp[];
extern const char kEmptyStatusHelp[];
extern const char kEmptyStopHelp[];

// ---- the tool's walks (bin_walk.cpp) ----
//
// Every walk of the tool below a bin or a share goes through the library's
// walker (internal/walk.h): no link followed, mount points (bind mounts of
// the same volume too) reported and never entered, bounded descriptors and
// memory whatever the depth, and what could not be read reported.

// How many directory descriptors one walk of the tool may hold: a share of
// what this process may still open (RLIMIT_NOFILE), between 4 and 32.
int WalkFdBudget();

// A key for a path below a bin whose plain order is that of a listing
// directory by directory: a directory's name, then its content, then the
// next name of its parent. (Each '/' becomes a NUL, which no name holds.)
std::string PathSortKey(const std::string &path);

// "cannot read BIN/PATH: REASON" on standard error, for an entry a walk
// could not inspect, open or return to.
void SayUnread(const std::string &base, const char *szPath, int iErrno);
// "N entries of the bins of WHAT could not be read: ..." on standard error.
void SayUnreadTotal(unsigned long long nUnread, const std::string &what, const char *szConsequence);

struct BinEntry {
    enum Kind { kFile, kLink, kOther, kDir, kMount, kAttrDir, kError } kind = kFile;
    std::string path;  // below the bin (shortened when blPathCut)
    bool blPathCut = false;
    unsigned long long size = 0;  // kFile and kLink: as lstat says
    int iErrno = 0;               // kError
};
// A file is a user's regular file or link; deletion stamps, attribute
// directories and the bin's desktop.ini are none. list, both dry runs and
// the emptying job's summary count alike.
struct BinTotals {
    unsigned long long nFiles = 0;  // regular files and links
    unsigned long long nBytes = 0;  // their sizes
    unsigned long long nOther = 0;  // FIFOs, sockets, device nodes
    unsigned long long nDirs = 0;
    unsigned long long nMounts = 0;  // kept: emptying never enters nor removes them
    unsigned long long nUnread = 0;  // entries that could not be read (each one a kError)
    void Add(const BinTotals &t) {
        nFiles += t.nFiles;
        nBytes += t.nBytes;
        nOther += t.nOther;
        nDirs += t.nDirs;
        nMounts += t.nMounts;
        nUnread += t.nUnread;
    }
};
using BinVisitor = std::function<void(const BinEntry &)>;
// Walks the bin at path bin (".../#recycle") as emptying sees it: visit (may
// be empty) sees every entry that emptying removes (a directory after what
// it holds; an attribute directory as one entry), every mount point it keeps
// and every entry that could not be read; the bin's desktop.ini is left out.
// -1 (errno) when the bin cannot be opened without a link on the way; else
// 0, also when entries could not be read (counted in nUnread).
int WalkBinForEmpty(const std::string &bin, const BinVisitor &visit, BinTotals *pTotals);

// ---- root acting for a file's owner in a bin (owner_check.cpp) ----
//
// A bin directory made by another user could have been handed a file (or
// hand one on), and root must not put a file where its owner could not.
// restore and deleting for good inside the bin refuse a file unless the
// file and every bin directory on its way belong to root or to the file's
// owner, and restore only into a directory the owner may write.

struct ChainDir {
    std::string path;  // "#recycle", "#recycle/docs", ...
    uid_t uid;
};
// The directory rel (relative, "" for the bin itself) beneath the bin binFd,
// opened a component at a time with no link followed; *pChain gets the
// owner of the bin and of each directory on the way. Invalid (errno) when a
// component cannot be opened.
vornrecycle::UniqueFd OpenBinChain(int binFd, const std::string &rel, std::vector<ChainDir> *pChain);
// "" when every directory of chain belongs to root or to owner; else which
// one does not, in words.
std::string UntrustedOnTheWay(const std::vector<ChainDir> &chain, uid_t owner);
// Whether uid may make entries in the directory dirFd (write and search):
// asked of the kernel by a child process that takes uid's identity (its
// group and groups from the system's user database; none for a user it does
// not know), so mode bits, ACLs and read-only mounts all count. 1 yes, 0 no,
// -1 when it could not be asked (the caller is neither root nor uid). Root
// (uid 0) may always.
int OwnerMayWrite(int dirFd, uid_t uid);

// ---- progress (progress.cpp) ----

// Seconds on the monotonic clock, and the seconds since such a reading.
double Clock();
double Elapsed(double since);

// A live line "LABEL: N files, SIZE, T s" on a terminal: on standard error
// when it is one, else on standard output when that is one; nothing at all
// without a terminal (or when not enabled). Set redraws at most ten times a
// second. While the relay runs, what is written to standard error (the
// library's lines) passes through a pipe and appears above the line.
// Set and Print may be called from the relay's thread.
class Progress {
public:
    Progress(const std::string &label, bool blEnabled);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    bool Active() const { return termFd_ >= 0; }
    void Set(unsigned long long files, unsigned long long bytes);
    // Prints text (whole lines) to `to` above the progress line.
    void Print(FILE *to, const std::string &text);
    // onLine, when given, sees each line (without its newline) on the relay's
    // thread, also without a terminal; blEcho false swallows the lines.
    void StartRelay(std::function<void(const std::string &)> onLine = {}, bool blEcho = true);
    void StopRelay();
    // Stops the relay and clears the line; nothing is drawn after it.
    void Finish();

private:
    void DrawLocked();
    void ClearLocked();
    int OutFd() const;
    std::string label_;
    double start_;
    int termFd_ = -1;
    int savedErr_ = -1;
    bool shown_ = false;
    bool finished_ = false;
    double lastDraw_ = 0;
    unsigned long long files_ = 0, bytes_ = 0;
    std::mutex mu_;
    std::thread relay_;
};

}  // namespace vorncli

#endif
