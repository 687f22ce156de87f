// vornrecycle clean: cleans the bin of a share, or of every home, by age or
// by a byte budget, through the cleaner's inner entry so that each row's
// outcome can be counted and a dry run offered.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/policy_clean.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vorncli {

const char kCleanArgs[] =
    "SHARE|home (--days N | --keep SIZE --order newest|smallest) [--reserve-larger SIZE]\n"
    "        [--reserve-smaller SIZE] [--reserve-ext EXT,...] [--quiet] [--dry-run | --plain]";

// The statuses named at the end are the return values of UsageError (2) and Failure (1); keep the
// text in step with them and with the parser in CmdClean.
const char kCleanHelp[] =
    "Cleans the recycle bin of SHARE (\"home\": the bin of every user home).\n"
    "  --days N              delete the files that entered the bin more than N days ago\n"
    "  --keep SIZE           keep files while their bytes, with the reserved ones, fit SIZE;\n"
    "                        SIZE is a byte count with an optional K, M, G or T suffix\n"
    "  --order newest|smallest  which files the budget keeps first\n"
    "  --reserve-larger SIZE   never delete files larger than SIZE\n"
    "  --reserve-smaller SIZE  never delete files smaller than SIZE\n"
    "  --reserve-ext LIST      never delete files with these extensions (jpg,png)\n"
    "  --quiet               hide the cleaner's \"[Line N]\" trace lines\n"
    "  --dry-run             list what would be deleted, kept and reserved; delete nothing\n"
    "  --plain               call the library's exported cleaner as file services do; the\n"
    "                        summary counts what its trace lines say\n"
    "\n"
    "On a terminal a live line shows the files handled so far, their bytes and\n"
    "the time taken. Ends with one summary line. Exit status: 0 done, 1 failed,\n"
    "2 usage error.\n";

namespace {

// "10", "4K", "1.5G" is not taken: whole numbers with an optional suffix.
bool ParseSize(const std::string &text, uint64_t *pValue) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
    // the first character has to be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    // Catches digits that exceed 64 bits before any suffix is applied.
    if (errno != 0)
        return false;
    int shift = 0;
    if (*end) {
        switch (*end) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        case 'T': case 't': shift = 40; break;
        default: return false;
        }
        // One suffix letter at most: "4K" gives 4 << 10 = 4096, while "4KB" is refused.
        if (end[1] != '\0')
            return false;
    }
    // Refuses a value whose top bits the shift would drop: 16777215T still fits, 16777216T would
    // be 2^64. *pValue is set only on success.
    if (shift && v > (UINT64_MAX >> shift))
        return false;
    *pValue = static_cast<uint64_t>(v) << shift;
    return true;
}

// A count of files with the sum of their sizes, one for each group of outcomes.
struct Tally {
    uint64_t nFiles = 0;
    uint64_t nBytes = 0;
    void Add(uint64_t cb) {
        ++nFiles;
        nBytes += cb;
    }
};

// What OnRow gathers during one run. In a dry run deleted holds the files that would be deleted,
// and failed takes refused rows as well. pProgress is borrowed and must be set before the first
// row arrives.
struct Summary {
    bool blDryRun = false;
    Tally deleted, kept, reserved, failed;
    Progress *pProgress = nullptr;
};

// Without a default case, compilers that check switches over enums can point out an outcome added
// later. "?" is left for a value outside the enum.
const char *OutcomeWord(vornrecycle::RowOutcome o) {
    switch (o) {
    case vornrecycle::RowOutcome::kDeleted: return "deleted";
    case vornrecycle::RowOutcome::kWouldDelete: return "would delete";
    case vornrecycle::RowOutcome::kKept: return "keep";
    case vornrecycle::RowOutcome::kReserved: return "reserved";
    case vornrecycle::RowOutcome::kRefused: return "refused";
    case vornrecycle::RowOutcome::kFailed: return "failed";
    }
    return "?";
}

// Called back by the cleaner with a row's outcome; pArg must be the Summary that CmdClean puts
// into the options. The tallies are plain integers without a lock, so calls must not overlap.
void OnRow(const vornrecycle::RowReport &r, void *pArg) {
    Summary &s = *static_cast<Summary *>(pArg);
    switch (r.outcome) {
    case vornrecycle::RowOutcome::kDeleted:
    case vornrecycle::RowOutcome::kWouldDelete: s.deleted.Add(r.size); break;
    case vornrecycle::RowOutcome::kKept: s.kept.Add(r.size); break;
    case vornrecycle::RowOutcome::kReserved: s.reserved.Add(r.size); break;
    case vornrecycle::RowOutcome::kRefused:
    case vornrecycle::RowOutcome::kFailed: s.failed.Add(r.size); break;
    }
    if (s.blDryRun) {
        char line[64];
        // Only the number goes through the fixed buffer, and 20 digits at most fit easily; the
        // path is joined as a string and may have any length.
        snprintf(line, sizeof(line), " (%llu bytes)\n", static_cast<unsigned long long>(r.size));
        s.pProgress->Print(stdout, std::string(OutcomeWord(r.outcome)) + " " + r.szPath + line);
    }
    const Tally &t = s.deleted;
    // The live line counts every row handled, whatever its outcome, so it also moves while files
    // are only being kept.
    s.pProgress->Set(t.nFiles + s.kept.nFiles + s.reserved.nFiles + s.failed.nFiles,
                     t.nBytes + s.kept.nBytes + s.reserved.nBytes + s.failed.nBytes);
}

// Frees the extension list on every way out.
struct ExtList {
    // Owns the list, while policy.ext merely points to it, so this object must outlive the
    // cleaner's use of the policy.
    PVSZLIST p = nullptr;
    ~ExtList() {
        if (p)
            VLIBCSzListFree(p);
    }
};

// The cleaner's lines that tell what it did: a file looked at, a file
// deleted.
struct TraceCount {
    std::atomic<unsigned long long> nSeen{0}, nDeleted{0}, nBytes{0};
    void Line(const std::string &line) {
        if (line.compare(0, 6, "[Line ") != 0)
            return;
        const std::string::size_type msg = line.find("] ");
        if (msg == std::string::npos)
            return;
        const std::string text = line.substr(msg + 2);
        // The compared lengths, here 10 and 17, are those of the literals and must change with
        // them. A file counts as looked at even when its time could not be read.
        if (text.compare(0, 10, "get dtime=") == 0 || text.compare(0, 17, "cannot get dtime,") == 0) {
            ++nSeen;
        } else if (text.compare(0, 12, "Delete file=") == 0) {
            ++nDeleted;
            // Searched from the right because the file name may itself contain ", size=". In
            // "Delete file=a, size=1, size=20, nSizeUse=5" the last ", size=" before nSizeUse is
            // used, adding 20. If either mark is missing the file is counted without bytes.
            const std::string::size_type use = text.rfind(", nSizeUse=");
            const std::string::size_type size = use == std::string::npos ? use : text.rfind(", size=", use);
            if (size != std::string::npos)
                nBytes += strtoull(text.c_str() + size + 7, nullptr, 10);
        }
    }
};

// clean --plain: the library's exported cleaner as a file service calls it.
// What it did is counted from its trace lines, read through a pipe on
// standard error; --quiet swallows them after counting.
int PlainClean(const std::string &share, const RecyclePolicy &policy, bool quiet) {
    // Declared before progress and so destroyed after it, since the relay's callback holds
    // references to both.
    TraceCount count;
    Progress progress("clean " + share, true);
    // Has to start before the cleaner runs, or its first trace lines would go uncounted.
    progress.StartRelay(
        [&](const std::string &line) {
            count.Line(line);
            progress.Set(count.nSeen, count.nBytes);
        },
        !quiet);
    const double t0 = Clock();
    ClearError();
    const int rc = VORNShareRecycleCleanByPolicy(share.c_str(), &policy);
    // Ends the relay before the totals are read, because its callback is what feeds them.
    progress.Finish();
    printf("clean %s: deleted %llu files (%llu bytes) of %llu files looked at, %.3f s\n", share.c_str(),
           count.nDeleted.load(), count.nBytes.load(), count.nSeen.load(), Elapsed(t0));
    // Drops the record the cleaner left, so Failure prints the message without an "error record"
    // line.
    ClearError();
    if (rc != 0)
        return Failure("cleaning " + share + " failed (see the messages above)");
    return 0;
}

}  // namespace

// Parses its own arguments instead of using ParseArgs: a value is always the next argument, and
// "--days=10" is an unknown option. All combinations are checked before anything is cleaned.
// Returns 0, 1 or 2 as the help text says.
int CmdClean(int argc, char **argv) {
    static const char kCmd[] = "clean";
    RecyclePolicy policy;
    // Starts every field at 0, so the options can OR their bits into policy.policy and whatever
    // was not given stays 0.
    memset(&policy, 0, sizeof(policy));
    ExtList ext;
    std::string share;
    bool haveDays = false, haveKeep = false, haveOrder = false, quiet = false, dryRun = false, plain = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances the loop's own index, captured by reference, so the value is not read again as
        // an option or share. It returns false when the option is the last argument.
        auto value = [&](std::string *pOut) {
            if (i + 1 >= argc)
                return false;
            *pOut = argv[++i];
            return true;
        };
        std::string v;
        uint64_t size = 0;
        if (a == "--days") {
            if (!value(&v))
                return UsageError(kCmd, "--days needs a number of days");
            char *end = nullptr;
            errno = 0;
            const long days = strtol(v.c_str(), &end, 10);
            // 24855 * 86400 is 2147472000, just under 2^31; one day more would pass it. The empty
            // string needs its own test because strtol returns 0 for it with *end at the
            // terminator. 0 days is accepted.
            if (errno || !*v.c_str() || *end || days < 0 || days > 24855)  // 24855 days fit 32-bit seconds
                return UsageError(kCmd, "bad number of days: " + v);
            policy.days = static_cast<int32_t>(days);
            haveDays = true;
        } else if (a == "--keep") {
            if (!value(&v) || !ParseSize(v, &size))
                return UsageError(kCmd, "--keep needs a size such as 500M");
            policy.limit = size;
            haveKeep = true;
        } else if (a == "--order") {
            if (!value(&v) || (v != "newest" && v != "smallest"))
                return UsageError(kCmd, "--order is newest or smallest");
            // The zeroed policy leaves 0 for no order given; the later check for --keep without
            // --order keeps a budget run from starting with it.
            policy.order = v == "newest" ? 1 : 2;
            haveOrder = true;
        } else if (a == "--reserve-larger") {
            if (!value(&v) || !ParseSize(v, &size))
                return UsageError(kCmd, "--reserve-larger needs a size");
            // The bit records that a limit was given, apart from its value, so a size of 0 differs
            // from no option. The reserve bits add up and may be combined.
            policy.policy |= RECYCLE_POLICY_RESERVE_MORE;
            policy.more = size;
        } else if (a == "--reserve-smaller") {
            if (!value(&v) || !ParseSize(v, &size))
                return UsageError(kCmd, "--reserve-smaller needs a size");
            policy.policy |= RECYCLE_POLICY_RESERVE_LESS;
            policy.less = size;
        } else if (a == "--reserve-ext") {
            if (!value(&v) || v.empty())
                return UsageError(kCmd, "--reserve-ext needs a list such as jpg,png");
            // Allocated once: a second --reserve-ext adds to the same list instead of replacing
            // it.
            if (!ext.p && !(ext.p = VLIBCSzListAlloc(16)))
                return Failure("cannot allocate the extension list");
            size_t pos = 0;
            // "jpg,.png," gives jpg and png: one leading dot is dropped and empty items are
            // skipped. With <= the text after the last comma is handled too.
            while (pos <= v.size()) {
                size_t comma = v.find(',', pos);
                if (comma == std::string::npos)
                    comma = v.size();
                std::string item = v.substr(pos, comma - pos);
                if (!item.empty() && item[0] == '.')
                    item.erase(0, 1);
                if (!item.empty() && VLIBCSzListPush(&ext.p, item.c_str()) < 0)
                    return Failure("cannot allocate the extension list");
                pos = comma + 1;
            }
            policy.policy |= RECYCLE_POLICY_RESERVE_EXT;
            // Set after the pushes, which take the address of ext.p and so may change the pointer.
            policy.ext = ext.p;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--dry-run") {
            dryRun = true;
        } else if (a == "--plain") {
            // A lone "-" passes as a share name. "--" does not end the options here but is refused
            // as unknown.
            plain = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError(kCmd, "unknown option " + a);
        } else if (share.empty()) {
            share = a;
        } else {
            return UsageError(kCmd, "one share only");
        }
    }
    // Joined after the loop, so the tool-wide setting and this command's option have the same
    // effect.
    quiet = quiet || g_quiet;
    if (share.empty())
        return UsageError(kCmd, "name a share, or home");
    // Equal flags mean neither or both were given; after this exactly one of them is set.
    if (haveDays == haveKeep)
        return UsageError(kCmd, "give either --days or --keep");
    if (haveKeep && !haveOrder)
        return UsageError(kCmd, "--keep needs --order newest|smallest");
    if (haveDays && haveOrder)
        return UsageError(kCmd, "--order goes with --keep");
    if (plain && dryRun)
        return UsageError(kCmd, "--plain deletes: it does not go with --dry-run");
    // The mode bit is added to whatever reserve bits the options have set; the checks above make
    // sure there is just one mode.
    policy.policy |= haveDays ? RECYCLE_POLICY_AGE : RECYCLE_POLICY_BUDGET_A;
    // "home", in any letter case, stands for every user home and has no single share to look up.
    // For other names the two checks print their own message, so only the status is returned.
    if (strcasecmp(share.c_str(), "home") != 0) {
        ShareInfo info;
        if (!LookUpShare(share, &info) || !ShareDirUsable(info))
            return 1;
    }

    if (plain)
        return PlainClean(share, policy, quiet);

    // On a terminal a live line counts the files handled; the library's
    // lines on standard error pass above it.
    Progress progress("clean " + share, true);
    // No callback here: the counts come from OnRow, not from the text of the trace lines.
    progress.StartRelay();
    Summary summary;
    summary.blDryRun = dryRun;
    summary.pProgress = &progress;
    vornrecycle::PolicyCleanOptions opts;
    opts.blDryRun = dryRun;
    opts.blTrace = !quiet;
    opts.onRow = OnRow;
    // Passed as a bare pointer that OnRow casts back to Summary, so its type must match, and both
    // summary and progress must live until PolicyClean returns.
    opts.pArg = &summary;
    struct timespec t0, t1;
    // The monotonic clock keeps the measured time right when the system time is set during the
    // run.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    // Starts the run without a record left by the steps before it.
    ClearError();
    const int rc = vornrecycle::PolicyClean(share.c_str(), &policy, opts);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Ends the live line before the summary is printed.
    progress.Finish();
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2.
    const double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    fflush(stdout);
    // Printed even when the run failed, so the user sees how far it got. Failed files are given as
    // a number only, though their bytes are tallied.
    printf("clean %s: %s %llu files (%llu bytes), kept %llu files (%llu bytes), reserved %llu files (%llu bytes), "
           "failed %llu, %.3f s\n",
           share.c_str(), dryRun ? "would delete" : "deleted",
           static_cast<unsigned long long>(summary.deleted.nFiles),
           static_cast<unsigned long long>(summary.deleted.nBytes), static_cast<unsigned long long>(summary.kept.nFiles),
           static_cast<unsigned long long>(summary.kept.nBytes),
           static_cast<unsigned long long>(summary.reserved.nFiles),
           static_cast<unsigned long long>(summary.reserved.nBytes),
           static_cast<unsigned long long>(summary.failed.nFiles), seconds);
    ClearError();  // the scan leaves the stamp reader's records; they are not the cleaner's
    if (rc != 0)
        return Failure("cleaning " + share + " failed (see the messages above)");
    // Single files can fail while PolicyClean itself returns 0; the exit status has to be 1 in
    // that case too.
    if (summary.failed.nFiles != 0)
        return Failure("some files of " + share + " were not deleted (see the messages above)");
    return 0;
}

}  // namespace vorncli
