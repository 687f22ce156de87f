// undo: puts back what entered a share's bin in a span of time, each path as
// it was when the span began.
//
// The share's deletion journal is read as a stream, oldest record first. The
// first record of a path in the span names the version it had then; that
// file is restored as restore does it (the owner's rights checks, no link
// followed, nothing replaced), provided the bin still holds it under the
// recorded inode. Later records of a path already handled are passed over;
// the paths handled are kept in memory (a set that grows with the number of
// paths undone, some tens of bytes each beyond the path itself).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "cli.h"
#include "journal_args.h"
#include "restore.h"
#include "vornrecycle.h"

namespace vorncli {
namespace {

bool HasAttrComponent(const std::string &rel) {
    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type end = rel.find('/', pos);
        if (rel.compare(pos, end == std::string::npos ? std::string::npos : end - pos, VORN_EA_DIR) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        pos = end + 1;
    }
}

// The record's paths as restore takes them: the original one below the
// share, the one below the bin. False for a record whose paths are not
// plain relative paths of a file (nothing a mover writes).
bool RecordPaths(const vornrecycle::JournalRecord &r, std::string *pOrig, std::string *pBin) {
    std::string clean, why;
    if (!CleanRelativePath(r.origRel, &clean, &why) || clean != r.origRel || InBin(clean, true) ||
        HasAttrComponent(clean))
        return false;
    if (!CleanRelativePath(r.binRel, pBin, &why) || *pBin != r.binRel || !InBin(*pBin, true) ||
        HasAttrComponent(*pBin))
        return false;
    const std::string::size_type slash = pBin->find('/');
    if (slash == std::string::npos)
        return false;
    *pBin = pBin->substr(slash + 1);
    *pOrig = clean;
    return true;
}

}  // namespace

int CmdUndo(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("undo", argc, argv,
                   {{"--by", true},
                    {"--since", true},
                    {"--until", true},
                    {"--path", true},
                    {"--replace-current", false},
                    {"--dry-run", false}},
                   &a, &status))
        return status;
    if (a.operands.size() != 1)
        return UsageError("undo", a.operands.empty() ? "give the share name" : "give one share name only");
    JournalFilter filter;
    if (!ParseJournalFilter("undo", a, &filter, &status))
        return status;
    if (filter.hasSince && filter.hasUntil && filter.until < filter.since)
        return UsageError("undo", "--until is before --since");
    const bool dryRun = a.Has("--dry-run");
    const bool replace = a.Has("--replace-current");
    ShareInfo share;
    if (!LookUpShare(a.operands[0], &share))
        return 1;
    if (geteuid() != 0) {
        VORNCLI_ERR(ERR_PERMISSION_DENIED);
        return Failure("undo needs root: the deletion journal of share " + share.name + " is root's");
    }
    if (replace && !share.recycleBin)
        return Failure("the recycle bin of share " + share.name +
                       " is off (recyclebin=no): --replace-current could not keep the files in the way; nothing done");
    Place place;
    if (!OpenShare(share, &place))
        return 1;

    OwnerWriteCache owners;
    RestoreDirs dirs;
    RestoreHow how;
    how.binDirRights = true;
    how.dryRun = dryRun;
    how.quietGone = true;
    how.escapePaths = true;
    how.pOwnerCache = &owners;
    how.pDirs = &dirs;
    how.inTheWayHint = "give --replace-current to move it into the bin first";
    if (replace) {
        how.inTheWayHint = "a directory in the way is not moved into the bin";
        // What is in the way goes into the bin through the library's own
        // move: stamped, numbered and journaled like any deletion.
        how.moveAside = [&](const std::string &rel) {
            ClearError();
            if (VORNRecycleUnlinkFileWithSharePath(share.path.c_str(), rel.c_str(), 0, share.adminOnly ? 1 : 0) != 0) {
                (void)Failure("cannot move " + EscapeControls(rel) + " (in the way) into the bin of share " +
                              share.name + "; nothing was restored there");
                return false;
            }
            printf("moved into the bin: %s (it was in the way)\n", EscapeControls(rel).c_str());
            return true;
        };
    }

    StreamRows();
    Progress progress(dryRun ? "undo (dry run)" : "undo", true);
    std::unordered_set<std::string> handled, gone;
    long nRestored = 0, nInTheWay = 0, nFailed = 0, nBad = 0;
    unsigned long long bytes = 0;
    bool incomplete = false;
    uint64_t skipped = 0;
    ClearError();
    const int rc = vornrecycle::JournalReadShare(
        place.path.c_str(),
        [&](const vornrecycle::JournalRecord &r) {
            if (!vornrecycle::JournalKindEntered(r.kind))
                return true;
            if (!filter.Matches(r) || handled.count(r.origRel))
                return true;
            std::string orig, binRel;
            if (!RecordPaths(r, &orig, &binRel)) {
                ++nBad;
                return true;
            }
            how.inode = r.inode;
            bool part = false;
            const Outcome o = RestoreOne(place, binRel, orig, &part, how);
            incomplete = incomplete || part;
            if (o == Outcome::kGone) {
                gone.insert(orig);  // a later version in the span may still be there
                return true;
            }
            gone.erase(orig);
            handled.insert(orig);
            switch (o) {
            case Outcome::kRestored:
                ++nRestored;
                bytes += r.size;
                break;
            case Outcome::kInTheWay: ++nInTheWay; break;
            default: ++nFailed; break;
            }
            progress.Set(static_cast<unsigned long long>(nRestored), bytes);
            return true;
        },
        &skipped);
    const int err = errno;
    progress.Finish();
    place.Flush();
    if (rc != 0) {
        VORNCLI_ERR(ERR_READ_FAILED);
        if (err == ENOENT)
            return Failure("share " + share.name + " has no deletion journal: nothing to undo");
        return Failure("cannot read the deletion journal of share " + share.name + ": " + strerror(err));
    }
    for (const std::string &p : gone)
        fprintf(stderr, "vornrecycle: gone: %s (no version of it from then is in the bin any more)\n",
                EscapeControls(p).c_str());
    const long nGone = static_cast<long>(gone.size());
    if (nRestored + nInTheWay + nGone + nFailed == 0 && nBad == 0) {
        VORNCLI_ERR(ERR_NOT_FOUND);
        return Failure("nothing to undo in share " + share.name + ": no file entered its bin as asked");
    }
    printf("%s%ld %s, %ld in the way, %ld gone", dryRun ? "dry run: " : "", nRestored,
           dryRun ? "would be restored" : "restored", nInTheWay, nGone);
    if (nFailed)
        printf(", %ld failed", nFailed);
    printf(" (share %s)\n", share.name.c_str());
    fflush(stdout);
    if (nBad)
        fprintf(stderr, "vornrecycle: %ld record%s of the journal named no plain path and %s passed over\n", nBad,
                nBad == 1 ? "" : "s", nBad == 1 ? "was" : "were");
    if (skipped)
        fprintf(stderr,
                "vornrecycle: %llu damaged byte%s of the journal were skipped: files deleted then are not undone\n",
                static_cast<unsigned long long>(skipped), skipped == 1 ? "" : "s");
    return nInTheWay || nGone || nFailed || nBad || skipped || incomplete ? 1 : 0;
}

}  // namespace vorncli
