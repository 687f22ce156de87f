// Fuzzes the path handling of the movers: the share path (a few written
// forms of the share, of a link to it, of a directory that is none), the
// relative path (anything) and the case mode, for a file move and a tree
// move. After each call: the caller's identity and descriptors are back,
// nothing outside the share changed, and every file of the share is at its
// place or in the share's bin with its content, once.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "fuzz_sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace {

using vornfuzz::Check;
using vornfuzz::Path;
using vornfuzz::Put;

const char *const kFiles[][2] = {
    {"a.txt", "c-a"}, {"A.TXT", "c-A"}, {"docs/b.txt", "c-b"}, {"docs/deep/c.txt", "c-c"}, {"#recycle.txt", "c-r"},
};

std::string LongName() { return std::string(255, 'n'); }

void MakeShare() {
    vornfuzz::Reset(Path("volume1/work"));
    for (const auto &f : kFiles)
        Put(Path("volume1/work/") + f[0], f[1]);
    Put(Path("volume1/work/") + LongName() + "/" + LongName(), "c-long");
    Check(symlink(Path("outside").c_str(), Path("volume1/work/out").c_str()) == 0, "symlink");
    Check(symlink(Path("outside/keep.txt").c_str(), Path("volume1/work/docs/keep-link").c_str()) == 0, "symlink");
    unlink(Path("volume1/link-to-work").c_str());
    Check(symlink(Path("volume1/work").c_str(), Path("volume1/link-to-work").c_str()) == 0, "symlink");
}

std::string SharePath(unsigned variant, const std::string &suffix) {
    switch (variant) {
    case 0: return Path("volume1/work");
    case 1: return Path("volume1/work/");
    case 2: return vornfuzz::Root() + "//volume1//work";
    case 3: return Path("volume1/work/.");
    case 4: return Path("volume1/link-to-work");
    case 5: return Path("volume1/work/docs");
    case 6: return "volume1/work";  // relative
    default: {
        // A suffix below the share; ".." is not offered, so that the share
        // path itself stays in the sandbox whatever the suffix.
        if (suffix.find("..") != std::string::npos)
            return Path("volume1/work");
        return Path("volume1/work") + suffix;
    }
    }
}

// The share path below the sandbox root, without empty and "." components.
std::string BinOf(const std::string &share) {
    const std::string &root = vornfuzz::Root();
    if (share.compare(0, root.size(), root) != 0)
        return "";
    std::string out;
    size_t p = root.size();
    while (p < share.size()) {
        size_t q = share.find('/', p);
        if (q == std::string::npos)
            q = share.size();
        const std::string c = share.substr(p, q - p);
        if (!c.empty() && c != ".")
            out += c + "/";
        p = q + 1;
    }
    return out + "#recycle/";
}

bool StartsWith(const std::string &s, const std::string &prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

// Files of the share and of the other places: what may have changed. bin:
// the bin of the share path given (relative to the root); the files may be
// moved there, or into the bin of the share "work" when the path led there.
void CheckAfter(const std::map<std::string, std::string> &before, const std::string &bin) {
    const std::map<std::string, std::string> after = vornfuzz::Files(vornfuzz::Root());
    std::map<std::string, int> copies;
    for (const auto &f : after) {
        const std::string &rel = f.first;
        const bool inWork = rel.compare(0, 13, "volume1/work/") == 0;
        const bool inBin = StartsWith(rel, bin) || StartsWith(rel, "volume1/work/#recycle/");
        if (!inWork) {
            // Logs, and the bins' journals: the library's own.
            if (rel.compare(0, 8, "var/log/") == 0 || rel.compare(0, 8, "var/tmp/") == 0 ||
                rel.compare(0, 21, "volume1/@vornrecycle/") == 0)
                continue;
            auto it = before.find(rel);
            Check(it != before.end() && it->second == f.second, "changed outside the share", rel);
            continue;
        }
        if (inBin) {
            if (rel.find("/@eaDir/") != std::string::npos || rel == bin + "desktop.ini" ||
                rel == "volume1/work/#recycle/desktop.ini")
                continue;
        } else {
            if (rel.find("@eaDir/") != std::string::npos)
                continue;
            auto it = before.find(rel);
            Check(it != before.end() && it->second == f.second, "new or changed in the share", rel);
        }
        ++copies[f.second];
    }
    for (const auto &f : before) {
        if (f.first.compare(0, 8, "var/log/") == 0)
            continue;
        if (f.first.compare(0, 13, "volume1/work/") != 0) {
            Check(after.count(f.first) > 0, "gone outside the share", f.first);
            continue;
        }
        if (f.second.compare(0, 2, "->") == 0)
            continue;  // a link in the share may be unlinked: links are deleted, never moved
        Check(copies[f.second] == 1, "file lost or duplicated", f.first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vornfuzz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 5000)
        return 0;
    const unsigned flags = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string suffix;
    const size_t nul = rest.find('\0');
    if (nul != std::string::npos) {
        suffix = rest.substr(0, nul);
        rest = rest.substr(nul + 1);
        if (rest.find('\0') != std::string::npos)
            rest = rest.substr(0, rest.find('\0'));
    }
    // A marker expands to a long name, for paths near the limits.
    for (size_t p; (p = rest.find("@L")) != std::string::npos;)
        rest.replace(p, 2, LongName());
    MakeShare();
    const std::map<std::string, std::string> before = vornfuzz::Files(vornfuzz::Root());
    const std::string share = SharePath((flags >> 3) & 7, suffix);
    const int caseless = (flags & 1) ? 1 : (flags & 0x40) ? 2 : 0;
    const int adminOnly = (flags >> 1) & 1;
    VLIBCErrSetEx(0, "", 0);
    const int rc = (flags & 4) ? VORNRecycleRmDirWithSharePath(share.c_str(), rest.c_str(), caseless, adminOnly)
                               : VORNRecycleUnlinkFileWithSharePath(share.c_str(), rest.c_str(), caseless, adminOnly);
    Check(rc == 0 || rc == -1, "result neither 0 nor -1");
    Check(rc == 0 || VLIBCErrGet() != 0, "-1 without an error code");
    vornfuzz::CheckProcessState();
    CheckAfter(before, BinOf(share));
    return 0;
}
