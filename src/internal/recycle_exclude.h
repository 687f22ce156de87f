// What a share throws away instead of keeping in its bin: the keys
// recyclebin_exclude (name patterns), recyclebin_exclude_below (a size) and
// recyclebin_exclude_young (seconds) of its record, and
// recyclebin_keep_truncated. All are off when missing.
#ifndef VORN_RECYCLE_EXCLUDE_H
#define VORN_RECYCLE_EXCLUDE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vornrecycle {

struct ExcludeRules {
    // Patterns as fnmatch(3) reads them; "*" never crosses a "/". A pattern
    // without "/" is matched against the last name at any depth; one with a
    // "/" against the relative path's tail that starts at a name (so
    // ".git/index.lock" matches "src/app/.git/index.lock"); a leading "/"
    // anchors it at the share's top.
    std::vector<std::string> patterns;
    off_t belowSize = 0;        // files smaller than this go for good; 0: off
    unsigned youngSeconds = 0;  // created through the front and deleted sooner: for good; 0: off
    bool keepTruncated = false; // the front keeps a copy before a truncation

    bool Any() const { return !patterns.empty() || belowSize > 0 || youngSeconds > 0; }
    // Whether the deletion of the regular file rel (normalised, below the
    // share) of size cb is for good rather than into the bin.
    bool ForGood(const std::string &rel, off_t cb) const;
    bool Matches(const std::string &rel) const;
};

// Reads the rules of share szShareName from its record. 0, or -1 recorded
// (a value that cannot be read records ERR_BAD_PARAMETERS and names the key
// in the log). pWhy, when given, gets a line for the administrator that
// names the share and the key. *pRules is written only on success.
int ExcludeRulesLoad(const char *szShareName, ExcludeRules *pRules, std::string *pWhy = nullptr);

// The value forms of the keys. A size: decimal bytes, or with one of the
// suffixes K, M, G (1024-based); seconds: decimal. Empty is 0 (off). False
// for anything else.
bool ParseExcludeSize(const std::string &text, off_t *pSize);
bool ParseExcludeSeconds(const std::string &text, unsigned *pSeconds);
// recyclebin_exclude's patterns: split at commas, blanks around each
// trimmed, empty ones dropped.
std::vector<std::string> SplitExcludePatterns(const std::string &text);

}  // namespace vornrecycle

#endif
