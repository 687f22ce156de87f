// Fuzzes the policy record of the cleaner against a small bin: any flag
// word, age, order, budget, size bounds and extension list. After each
// clean: identity and descriptors are back, nothing outside the bin changed
// (what the bin's links lead to included), and what is left in the bin is
// what was there, unchanged.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "fuzz_sandbox.h"
#include "internal/policy_clean.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace {

using vornfuzz::Check;
using vornfuzz::Path;
using vornfuzz::Put;

struct BinFile {
    const char *rel;
    size_t size;
    long ageDays;  // negative: no stamp
};
const BinFile kBin[] = {
    {"a.txt", 10, 40}, {"docs/b.jpg", 1000, 5}, {"docs/deep/c.TXT", 100, 100}, {"d.tar.gz", 5000, -1},
    {"e", 0, 2}, {".hidden.TXT", 7, 400},
};

void MakeBin() {
    vornfuzz::Reset(Path("volume1/work"));
    Put(Path("volume1/work/keep.txt"), "share-keep");
    const time_t now = time(nullptr);
    for (const BinFile &f : kBin) {
        const std::string path = Path("volume1/work/#recycle/") + f.rel;
        std::string content = std::string(f.rel) + ":";
        content.resize(f.size > content.size() ? f.size : content.size(), 'z');
        Put(path, content);
        if (f.ageDays >= 0)
            VORNShareRecycleDtimeSet(path.c_str(), now - f.ageDays * 86400);
    }
    Check(symlink(Path("outside").c_str(), Path("volume1/work/#recycle/out").c_str()) == 0, "symlink");
    Check(symlink(Path("outside/keep.txt").c_str(), Path("volume1/work/#recycle/docs/k").c_str()) == 0, "symlink");
}

template <typename T>
T Take(const uint8_t *&p, size_t &n) {
    T v{};
    const size_t k = n < sizeof(T) ? n : sizeof(T);
    memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vornfuzz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    const uint8_t *p = data;
    size_t n = size;
    RecyclePolicy policy;
    memset(&policy, 0, sizeof(policy));
    policy.policy = Take<uint32_t>(p, n);
    policy.days = Take<int32_t>(p, n);
    policy.order = Take<int32_t>(p, n);
    policy.limit = Take<uint64_t>(p, n);
    policy.more = Take<uint64_t>(p, n);
    policy.less = Take<uint64_t>(p, n);
    const std::string exts(reinterpret_cast<const char *>(p), n);
    PVSZLIST list = nullptr;
    if (policy.policy & RECYCLE_POLICY_RESERVE_EXT) {
        list = VLIBCSzListAlloc(8);
        size_t start = 0;
        for (size_t i = 0; i <= exts.size(); ++i) {
            if (i == exts.size() || exts[i] == ',' || exts[i] == '\0') {
                if (i > start)
                    VLIBCSzListPush(&list, exts.substr(start, i - start).c_str());
                start = i + 1;
            }
        }
        policy.ext = list;
    }
    MakeBin();
    const std::map<std::string, std::string> before = vornfuzz::Files(vornfuzz::Root());
    vornrecycle::PolicyCleanOptions opts;
    opts.blTrace = false;
    const int rc = vornrecycle::PolicyClean("work", &policy, opts);
    Check(rc == 0 || rc == -1, "result neither 0 nor -1");
    VLIBCSzListFree(list);
    vornfuzz::CheckProcessState();
    const std::map<std::string, std::string> after = vornfuzz::Files(vornfuzz::Root());
    for (const auto &f : after) {
        // Logs, stamps and the bins' journals (a clean records what left).
        if (f.first.compare(0, 8, "var/log/") == 0 || f.first.find("@eaDir/") != std::string::npos ||
            f.first.compare(0, 21, "volume1/@vornrecycle/") == 0)
            continue;
        auto it = before.find(f.first);
        Check(it != before.end() && it->second == f.second, "new or changed", f.first);
    }
    for (const auto &f : before) {
        if (f.first.compare(0, 22, "volume1/work/#recycle/") == 0)
            continue;  // the bin's files and links may go; what a link leads to is checked as any file outside
        if (f.first.find("@eaDir/") != std::string::npos || f.first.compare(0, 8, "var/log/") == 0)
            continue;
        Check(after.count(f.first) > 0, "gone although not a file of the bin", f.first);
    }
    return 0;
}
