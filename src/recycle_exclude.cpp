// A share's exclusion rules: which deletions are for good instead of into
// the bin, read from the share's record.
//
// Matches runs on every deletion through the mount: it allocates nothing
// and tries each pattern against one string only (the last name, the tail
// with as many names as the pattern has, or the whole path).
#include "internal/recycle_exclude.h"

#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "internal/recycle_log.h"
#include "vlibc.h"
#include "vornsvc.h"

namespace vornrecycle {

namespace {

const char kKeyExclude[] = "recyclebin_exclude";
const char kKeyBelow[] = "recyclebin_exclude_below";
const char kKeyYoung[] = "recyclebin_exclude_young";
const char kKeyKeepTruncated[] = "recyclebin_keep_truncated";

// Where the part of rel that a pattern with nSlashes slashes (not anchored)
// is matched against starts: after the (nSlashes + 1)-th slash from the end,
// or at 0 when rel has exactly nSlashes. Null when rel has fewer.
const char *TailWithSlashes(const char *szRel, size_t cbRel, size_t nSlashes) {
    size_t seen = 0;
    for (size_t i = cbRel; i > 0; --i) {
        if (szRel[i - 1] == '/') {
            if (seen == nSlashes)
                return szRel + i;
            ++seen;
        }
    }
    return seen == nSlashes ? szRel : nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ExcludeRules::Matches(const std::string &rel) const {
    if (patterns.empty())
        return false;
    const char *szRel = rel.c_str();
    size_t cbRel = rel.size();
    while (cbRel > 0 && *szRel == '/') {  // a caller's leading slash names the same path
        ++szRel;
        --cbRel;
    }
    if (cbRel == 0)
        return false;
    for (const std::string &pattern : patterns) {
        const char *szPattern = pattern.c_str();
        if (*szPattern == '/') {
            if (fnmatch(szPattern + 1, szRel, FNM_PATHNAME) == 0)
                return true;
            continue;
        }
        // With FNM_PATHNAME a slash is matched by a slash only: the pattern
        // can match only the tail with as many slashes as it has.
        size_t nSlashes = 0;
        for (const char *p = szPattern; *p; ++p)
            nSlashes += *p == '/';
        const char *szTail = TailWithSlashes(szRel, cbRel, nSlashes);
        if (szTail && fnmatch(szPattern, szTail, FNM_PATHNAME) == 0)
            return true;
    }
    return false;
}

bool ExcludeRules::ForGood(const std::string &rel, off_t cb) const {
    if (belowSize > 0 && cb < belowSize)
        return true;
    return Matches(rel);
}

/*
** A size as the share file writes it: decimal bytes, optionally followed by
** K, M or G (either case; 1024-based). Empty is 0 (off). False for anything
** else: a sign, a fraction, another suffix, a value beyond off_t.
*/
bool ParseExcludeSize(const std::string &text, off_t *pSize) {
    if (text.empty()) {
        *pSize = 0;
        return true;
    }
    size_t i = 0;
    uint64_t v = 0;
    const uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (v > (kMax - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (i == 0)
        return false;
    if (i < text.size()) {
        if (i + 1 != text.size())
            return false;
        unsigned shift;
        switch (text[i]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return false;
        }
        if (v > (kMax >> shift))
            return false;
        v <<= shift;
    }
    *pSize = static_cast<off_t>(v);
    return true;
}

// Seconds: decimal digits that fit an unsigned. Empty is 0 (off).
bool ParseExcludeSeconds(const std::string &text, unsigned *pSeconds) {
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT_MAX)
            return false;
    }
    *pSeconds = static_cast<unsigned>(v);
    return true;
}

// The comma-separated patterns of text, each without the blanks around it;
// empty ones are dropped.
std::vector<std::string> SplitExcludePatterns(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        size_t b = pos, e = comma;
        while (b < e && IsBlank(text[b]))
            ++b;
        while (e > b && IsBlank(text[e - 1]))
            --e;
        if (e > b)
            out.emplace_back(text, b, e - b);
        pos = comma + 1;
    }
    return out;
}

namespace {

// Reads one key: 1 found (*pValue), 0 missing, -1 recorded by the platform.
int ReadKey(const char *szShareName, const char *szKey, std::vector<char> *pBuf, std::string *pValue) {
    const int r = VORNShareKeyGet(szShareName, szKey, pBuf->data(), static_cast<int>(pBuf->size()));
    if (r < 0)
        return -1;
    if (r == 1)
        return 0;
    *pValue = pBuf->data();
    return 1;
}

}  // namespace

int ExcludeRulesLoad(const char *szShareName, ExcludeRules *pRules, std::string *pWhy) {
    if (!szShareName || !pRules) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        ExcludeRules rules;
        std::vector<char> buf(65536);
        std::string value;
        auto bad = [&](const char *szKey, const char *szWhat) {
            const std::string why = "share " + std::string(szShareName) + ": " + szKey + "=" + value + " is not " +
                                    szWhat;
            RECYCLE_LOG("bad value of a share key, %s", why.c_str());
            RECYCLE_ERR(ERR_BAD_PARAMETERS);
            if (pWhy)
                *pWhy = why;
            return -1;
        };
        auto fail = [&](const char *szKey) {
            if (pWhy)
                *pWhy = "share " + std::string(szShareName) + ": cannot read " + szKey;
            return -1;
        };
        int r = ReadKey(szShareName, kKeyExclude, &buf, &value);
        if (r < 0)
            return fail(kKeyExclude);
        if (r > 0)
            rules.patterns = SplitExcludePatterns(value);
        r = ReadKey(szShareName, kKeyBelow, &buf, &value);
        if (r < 0)
            return fail(kKeyBelow);
        if (r > 0 && !ParseExcludeSize(value, &rules.belowSize))
            return bad(kKeyBelow, "a size (bytes, or a number with K, M or G)");
        r = ReadKey(szShareName, kKeyYoung, &buf, &value);
        if (r < 0)
            return fail(kKeyYoung);
        if (r > 0 && !ParseExcludeSeconds(value, &rules.youngSeconds))
            return bad(kKeyYoung, "a number of seconds");
        r = ReadKey(szShareName, kKeyKeepTruncated, &buf, &value);
        if (r < 0)
            return fail(kKeyKeepTruncated);
        if (r > 0) {
            if (strcasecmp(value.c_str(), "yes") == 0)
                rules.keepTruncated = true;
            else if (!value.empty() && strcasecmp(value.c_str(), "no") != 0)
                return bad(kKeyKeepTruncated, "yes or no");
        }
        *pRules = std::move(rules);
        return 0;
    } catch (const std::bad_alloc &) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        if (pWhy)
            pWhy->clear();
        return -1;
    }
}

}  // namespace vornrecycle
