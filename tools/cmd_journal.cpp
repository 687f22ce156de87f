// who and alarms: a path's history and the mass-deletion alarms, from the
// bins' deletion journals; and the look-up of a record's entry in its bin.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/recycle_dtime.h"
#include "internal/recycle_journal.h"
#include "internal/walk.h"
#include "journal_args.h"
#include "journal_view.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {

using vornrecycle::JournalKind;
using vornrecycle::JournalRecord;
using vornrecycle::UniqueFd;

// Only the number of the descriptor is kept, so whoever makes a probe keeps the bin open for as
// long as the probe is used.
BinProbe::BinProbe(int binFd) : binFd_(binFd) {}

// Splits binRel into a directory and a last name, reaches the directory from the bin's own
// descriptor and accepts the entry only when its inode is the recorded one. After a true result
// CmdWho reads the stamp through ParentFd() and Name(), so another call to Find must not come in
// between.
bool BinProbe::Find(const std::string &binRel, uint64_t inode, struct stat *pSt) {
    const size_t prefix = strlen(kBinPrefix);
    if (binRel.size() <= prefix || binRel.compare(0, prefix, kBinPrefix) != 0)
        return false;
    const size_t slash = binRel.rfind('/');
    // With a prefix of "#recycle/" (9 characters), "#recycle/a/b.txt" has its last slash at 10 and
    // gives the directory "a"; "#recycle/b.txt" has it at 8, inside the prefix, and gives ".", the
    // bin itself.
    const std::string dir = slash < prefix ? std::string(".") : binRel.substr(prefix, slash - prefix);
    // A doubled slash right after the prefix, as in "#recycle//b", leaves an empty directory part
    // and is refused.
    if (dir.empty())
        return false;
    // The directory of the last call stays open, so records of the same directory in a row cost
    // one open. A failed open or a foreign mount is remembered too, through dirOk_, and is not
    // tried again until another directory has been asked for.
    if (dir != dir_ || dir_.empty()) {
        dir_ = dir;
        dirFd_ = vornrecycle::OpenBeneath(binFd_, dir.c_str(), O_PATH | O_DIRECTORY, vornrecycle::Links::kNone);
        // A directory on another mount (a bind mount of the same volume
        // too) is not the bin's: the walk of the bin does not enter it.
        dirOk_ = dirFd_.valid() && !vornrecycle::IsOtherMount(binFd_, dirFd_.get());
    }
    if (!dirOk_)
        return false;
    // A path that ends in a slash gives an empty name; "." and ".." would name a directory rather
    // than an entry of this one.
    name_ = binRel.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        return false;
    // A link in the bin is looked at itself: its own inode is compared, not that of its target.
    if (fstatat(dirFd_.get(), name_.c_str(), pSt, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The name alone proves nothing, since another file may have taken the same path in the bin
    // since the record was written.
    return !S_ISDIR(pSt->st_mode) && static_cast<uint64_t>(pSt->st_ino) == inode;
}

// Returns 0 both for an entry without a stamp and for one whose stamp cannot be read; callers
// cannot tell the two apart.
time_t StampAt(int dirFd, const char *szName) {
    time_t t = 0;
    if (vornrecycle::DtimeGetAt(dirFd, szName, &t) != 0)
        return 0;
    return t;
}

const char *KindWords(JournalKind k) {
    switch (k) {
    case JournalKind::kDeleted: return "deleted";
    case JournalKind::kReplaced: return "replaced version";
    case JournalKind::kLeftForGood: return "deleted for good";
    case JournalKind::kLeftEmptied: return "emptied";
    case JournalKind::kLeftCleaned: return "cleaned";
    case JournalKind::kLeftRestored: return "restored";
    case JournalKind::kAlarm: return "alarm";
    }
    // Reached only by a value that none of the cases names; a new kind needs its own case above or
    // it is shown as "?".
    return "?";
}

namespace {

// "alice (uid 1001)", or "uid 1003" for a uid without a name.
std::string WhoText(uid_t uid) {
    // A name equal to the number in digits is taken to mean that the uid has no name, which avoids
    // "1003 (uid 1003)".
    const std::string name = JournalUserName(uid);
    const std::string num = std::to_string(static_cast<unsigned long>(uid));
    return name == num ? "uid " + num : LineText(name) + " (uid " + num + ")";
}

// Reads the journal of holder, saying what could not be read. 1 read, 0 no
// journal, -1 failed (said).
int ReadJournalOf(const std::string &holder, const std::string &label,
                  const std::function<bool(const JournalRecord &)> &fn) {
    uint64_t skipped = 0;
    if (vornrecycle::JournalReadShare(holder.c_str(), fn, &skipped) != 0) {
        // A missing journal is no error and prints nothing here. CmdWho adds a remark for 0, while
        // CmdAlarms counts only negative results.
        if (errno == ENOENT)
            return 0;
        Failure("cannot read the deletion journal of " + label + " (" + holder + "): " + strerror(errno));
        return -1;
    }
    if (skipped) {
        // Rows already printed go out first, so the warning keeps its place when both streams end
        // up in the same terminal or file. Damage does not fail the read: the result is still 1.
        fflush(stdout);
        fprintf(stderr, "vornrecycle: %llu damaged bytes of the deletion journal of %s were skipped\n",
                static_cast<unsigned long long>(skipped), label.c_str());
    }
    return 1;
}

// One stay in the bin: the record that put the file in, and the one that
// says it left (when there is one).
struct Stay {
    JournalRecord in;
    bool left = false;
    // Has meaning only when left is true.
    JournalRecord out;
};

}  // namespace

// Works in two passes: the journal is read once to pair each arrival with its departure, then the
// bin itself is asked about stays that have no departure. A file that is gone is still an answer
// and exits 0; a path the journal does not know exits 1.
int CmdWho(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("who", argc, argv, {}, &a, &status))
        return status;
    if (a.operands.size() != 2)
        return UsageError("who", a.operands.empty() ? "give the share name and a path" : "give one share and one path");
    std::string rel, why;
    if (!CleanRelativePath(a.operands[1], &rel, &why))
        return UsageError("who", why);
    ShareInfo share;
    if (!LookUpShare(a.operands[0], &share) || !ShareDirUsable(share))
        return 1;
    const std::string label = "share " + share.name;
    // The path as it was in the share, or as it is in the bin (with or
    // without the bin's name in front).
    const std::string asBin = InBin(rel, false) ? rel : kBinPrefix + rel;
    std::vector<Stay> stays;
    const int rc = ReadJournalOf(share.path, label, [&](const JournalRecord &r) {
        if (JournalKindEntered(r.kind)) {
            // Either match is enough: a file that got another name in the bin is still found by
            // its old path, and one given by its place in the bin is found by that.
            if (r.origRel == rel || r.binRel == asBin) {
                Stay s;
                s.in = r;
                stays.push_back(std::move(s));
            }
            return true;
        }
        if (!vornrecycle::JournalKindLeft(r.kind))
            return true;
        // The latest stay of that entry that has not left yet.
        for (auto it = stays.rbegin(); it != stays.rend(); ++it) {
            // Path and inode must both agree. If one pair came in twice and left once, the search
            // from the end marks the second stay, and the first stays open for the check on later
            // stays below. A departure that fits no collected stay is passed over.
            if (!it->left && it->in.binRel == r.binRel && it->in.inode == r.inode) {
                it->left = true;
                it->out = r;
                break;
            }
        }
        return true;
    });
    if (rc < 0)
        return 1;
    if (stays.empty()) {
        VORNCLI_ERR(ERR_NOT_FOUND);
        ClearError();
        fflush(stdout);
        fprintf(stderr, "vornrecycle: the deletion journal of %s has nothing for %s%s\n", label.c_str(),
                LineText(rel).c_str(), rc == 0 ? " (the share has no journal)" : "");
        return 1;
    }

    int err = 0;
    UniqueFd shareFd(open(share.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd binFd = shareFd.valid() ? vornrecycle::OpenDirAt(shareFd.get(), kBinName) : UniqueFd();
    // Saved at once, because the printing below may change errno before the reason is shown.
    // Without the bin the history is still listed; only the present state is unknown.
    if (!binFd.valid())
        err = errno;
    // Declared after binFd, so it is destroyed before the descriptor it borrows is closed.
    std::unique_ptr<BinProbe> probe(binFd.valid() ? new BinProbe(binFd.get()) : nullptr);

    printf("%s in %s: %zu time%s in the bin\n", LineText(rel).c_str(), label.c_str(), stays.size(),
           stays.size() == 1 ? "" : "s");
    for (size_t i = 0; i < stays.size(); ++i) {
        const Stay &s = stays[i];
        const JournalRecord &r = s.in;
        // A later stay at the same bin path with the same inode: the file
        // system gave the number out again, or the file came back with no
        // record of it leaving; this stay ended before that one.
        bool later = false;
        // Without this, two unfinished stays with the same path and inode could both be matched to
        // the single entry now in the bin.
        for (size_t j = i + 1; j < stays.size() && !later; ++j)
            later = stays[j].in.binRel == r.binRel && stays[j].in.inode == r.inode;
        std::string line = "  " + FormatTime(static_cast<time_t>(r.time)) + "  " + KindWords(r.kind) + " by " +
                           WhoText(r.uid);
        // With a pid but no program name this gives "program ? (pid 412)".
        if (!r.program.empty() || r.pid > 0) {
            line += ", program " + (r.program.empty() ? std::string("?") : vornrecycle::JournalEscape(r.program));
            if (r.pid > 0)
                line += " (pid " + std::to_string(r.pid) + ")";
        }
        printf("%s\n    %s -> %s, %s\n", line.c_str(), LineText(r.origRel).c_str(), LineText(r.binRel).c_str(),
               FormatSize(r.size).c_str());
        std::string now;
        // The order matters: a recorded departure outranks everything, then a later stay, and the
        // bin is looked at only when the journal leaves the question open.
        if (s.left) {
            now = "left the bin " + FormatTime(static_cast<time_t>(s.out.time)) + ": " + KindWords(s.out.kind) +
                  " (by " + WhoText(s.out.uid) + ")";
        } else if (later) {
            now = "gone from the bin, with no record of it leaving";
        } else if (!probe) {
            now = std::string("not known: the bin cannot be opened: ") + strerror(err);
        } else {
            struct stat st;
            // An inode number can be given out again, so the record's time is also held against
            // the entry's deletion stamp. Only regular files are asked for one; others pass 0, the
            // same value as a missing stamp.
            if (probe->Find(r.binRel, r.inode, &st) &&
                RecordOfThisStay(r.time, S_ISREG(st.st_mode) ? StampAt(probe->ParentFd(), probe->Name().c_str()) : 0))
                now = "in the bin at " + LineText(r.binRel);
            else
                now = "gone from the bin, with no record of it leaving";
        }
        printf("    now: %s\n", now.c_str());
    }
    fflush(stdout);
    return 0;
}

// Collects the places first and then reads their journals one after another. A journal that cannot
// be read does not stop the rest, but makes the exit code 1.
int CmdAlarms(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("alarms", argc, argv, {{"--since", true}}, &a, &status))
        return status;
    if (a.operands.size() > 1)
        return UsageError("alarms", "give one share at most");
    time_t since = 0;
    if (a.Has("--since")) {
        std::string why;
        if (!ParseJournalTime(a.Value("--since"), time(nullptr), &since, &why))
            return UsageError("alarms", "--since: " + why);
    }
    // What to read: (label, directory that holds the bin).
    std::vector<std::pair<std::string, std::string>> places;
    const bool all = a.operands.empty();
    // Without an operand the test ends at all, so operands[0] is not touched when there is none.
    const bool homes = all || strcasecmp(a.operands[0].c_str(), "home") == 0;
    if (all) {
        ClearError();
        PVSZLIST raw = VLIBCSzListAlloc(64);
        const int n = raw ? VORNShareEnum(&raw, 0) : -1;
        // Takes ownership only after the call, which was given the address of raw and could change
        // it. A null raw is fine: unique_ptr does not run its deleter on null.
        std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
        if (n < 0)
            return Failure("cannot list the shares");
        for (int i = 0; i < raw->nItem; ++i) {
            ShareInfo share;
            if (LookUpShare(VLIBCSzListGet(raw, i), &share))
                places.emplace_back(share.name, share.path);
        }
    } else if (!homes) {
        ShareInfo share;
        if (!LookUpShare(a.operands[0], &share))
            return 1;
        places.emplace_back(share.name, share.path);
    }
    if (homes) {
        ClearError();
        PVSZLIST raw = VLIBCSzListAlloc(64);
        const int n = raw ? VORNServiceHomeEnumRecyclePath(&raw) : -1;
        std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
        if (n < 0) {
            // Fatal only when the homes were asked for by name; otherwise the shares gathered so
            // far are still read.
            if (!all)
                return Failure("cannot list the bins of the homes");
        } else {
            for (int i = 0; i < raw->nItem; ++i) {
                std::string bin = VLIBCSzListGet(raw, i);
                // "/volume1/homes/alice/#recycle" gives the directory "/volume1/homes/alice" and
                // the label "home alice".
                const std::string home = bin.substr(0, bin.rfind('/'));
                places.emplace_back("home " + home.substr(home.rfind('/') + 1), home);
            }
        }
    }
    ClearError();
    StreamRows();
    int failures = 0;
    unsigned long long n = 0;
    for (const auto &place : places) {
        if (ReadJournalOf(place.second, place.first, [&](const JournalRecord &r) {
                if (r.kind != JournalKind::kAlarm || r.time < static_cast<int64_t>(since))
                    return true;
                // n counts over all places, so the heading is printed once, before the first
                // alarm, and not at all when there is none.
                if (n++ == 0)
                    printf("%-19s  %-16s %-16s %10s %8s  %s\n", "RAISED", "SHARE", "USER", "FILES", "WINDOW",
                           "BYTES");
                // An alarm record uses the common fields in its own way: size holds the bytes, pid
                // the window in seconds and inode the number of files.
                const unsigned long long bytes = r.size;
                const long window = static_cast<long>(r.pid);
                // 600 becomes "10 min", 90 stays "90 s", and 0 is shown as "0 s" rather than as
                // minutes.
                std::string win = window % 60 == 0 && window > 0 ? std::to_string(window / 60) + " min"
                                                                 : std::to_string(window) + " s";
                printf("%-19s  %-16s %-16s %10llu %8s  %s (%llu bytes)\n",
                       FormatTime(static_cast<time_t>(r.time)).c_str(), LineText(place.first).c_str(),
                       LineText(JournalUserName(r.uid)).c_str(), static_cast<unsigned long long>(r.inode),
                       win.c_str(), FormatSize(bytes).c_str(), bytes);
                return true;
            }) < 0)
            ++failures;
    }
    // Said only when every journal read went well, since a failed one might hold alarms. places[0]
    // exists in the last case: a single named share has put exactly one entry there.
    if (n == 0 && failures == 0)
        printf("no mass-deletion alarms in the journals of %s%s\n",
               all ? "any share" : homes ? "the homes" : ("share " + places[0].first).c_str(),
               a.Has("--since") ? (" since " + FormatTime(since)).c_str() : "");
    fflush(stdout);
    return failures ? 1 : 0;
}

}  // namespace vorncli
