// The movers' path rules.
#include "internal/recycle_path.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace vornrecycle {

RelPath NormaliseRelative(const char *szRel, std::string *pOut) {
    pOut->clear();
    // A leading '/' is an empty first component: the share path and the
    // relative path are joined with a '/', so "/docs/a" names "docs/a".
    bool attrDir = false;
    for (const char *p = szRel; *p;) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char *end = strchrnul(p, '/');
        const std::string comp(p, static_cast<size_t>(end - p));
        p = end;
        if (comp == ".")
            continue;
        if (comp == "..")
            return RelPath::kEscapes;
        if (IsAttrDirName(comp.c_str()))
            attrDir = true;
        if (!pOut->empty())
            *pOut += '/';
        *pOut += comp;
    }
    if (attrDir)
        return RelPath::kAttrDir;
    return pOut->empty() ? RelPath::kEmpty : RelPath::kOk;
}

bool IsAttrDirName(const char *szName) {
    return strcasecmp(szName, kAttrDirName) == 0;
}

bool NameEqual(const char *a, const char *b, int blCaseless) {
    return blCaseless == 1 ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

bool InBin(const std::string &rel, int blCaseless) {
    const std::string first = rel.substr(0, rel.find('/'));
    return NameEqual(first.c_str(), kBinName, blCaseless);
}

void SplitLast(const std::string &rel, std::string *pDir, std::string *pName) {
    const size_t slash = rel.rfind('/');
    if (slash == std::string::npos) {
        pDir->clear();
        *pName = rel;
    } else {
        *pDir = rel.substr(0, slash);
        *pName = rel.substr(slash + 1);
    }
}

namespace {

// The longest prefix of s[0, len) of at most cbMax bytes that does not end
// inside a UTF-8 character.
size_t CutAt(const char *s, size_t len, size_t cbMax) {
    if (len <= cbMax)
        return len;
    size_t n = cbMax;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

}  // namespace

std::string NumberedName(const char *szName, int n) {
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "_%d", n);
    const size_t cbSuffix = strlen(suffix);
    const size_t len = strlen(szName);
    const char *dot = strrchr(szName, '.');
    if (dot && dot[1] != '\0') {
        const size_t stem = static_cast<size_t>(dot - szName);
        const size_t ext = len - stem;  // with its dot
        if (ext + cbSuffix <= kNameMax) {
            const size_t keep = CutAt(szName, stem, kNameMax - ext - cbSuffix);
            return std::string(szName, keep) + suffix + dot;
        }
        // An extension too long to keep whole: number the name as a whole.
    }
    const size_t keep = CutAt(szName, len, kNameMax - cbSuffix);
    return std::string(szName, keep) + suffix;
}

}  // namespace vornrecycle
