// The seam in front of the library's system calls.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "internal/sys.h"

namespace vornrecycle {
namespace sys {

bool g_faultArmed = false;

namespace {

const char *const kNames[kCallCount] = {
    "openat", "mkdirat", "renameat2", "renameat", "linkat",  "unlinkat", "fchown",
    "fchmod", "write",   "fstatat",   "fork",     "kill",    "fdopendir", "sqlexec",
};

struct Rule {
    Call call;
    long nCall;  // 0: every call
};

std::vector<Rule> g_rules;
long g_counts[kCallCount];
int g_errno = EIO;

bool Lookup(const std::string &name, Call *pCall) {
    for (int i = 0; i < kCallCount; ++i) {
        if (name == kNames[i]) {
            *pCall = static_cast<Call>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

const char *CallName(Call c) {
    return c >= 0 && c < kCallCount ? kNames[c] : "?";
}

void FaultArm(const char *szSpec, int iErrno) {
    g_rules.clear();
    memset(g_counts, 0, sizeof(g_counts));
    g_errno = iErrno;
    const std::string spec = szSpec ? szSpec : "";
    size_t i = 0;
    while (i < spec.size()) {
        size_t j = spec.find(',', i);
        if (j == std::string::npos)
            j = spec.size();
        const std::string item = spec.substr(i, j - i);
        const size_t at = item.find('@');
        Rule rule{kOpenat, 0};
        if (Lookup(item.substr(0, at), &rule.call)) {
            if (at != std::string::npos)
                rule.nCall = strtol(item.c_str() + at + 1, nullptr, 10);
            if (at == std::string::npos || rule.nCall > 0)
                g_rules.push_back(rule);
        }
        i = j + 1;
    }
    g_faultArmed = true;
}

void FaultDisarm() {
    g_faultArmed = false;
    g_rules.clear();
    memset(g_counts, 0, sizeof(g_counts));
}

long FaultCalls(Call c) {
    return c >= 0 && c < kCallCount ? g_counts[c] : 0;
}

bool FaultHitSlow(Call c) {
    const long n = ++g_counts[c];
    for (const Rule &rule : g_rules) {
        if (rule.call == c && (rule.nCall == 0 || rule.nCall == n)) {
            errno = g_errno;
            return true;
        }
    }
    return false;
}

int Kill(pid_t pid, int iSignal) {
    if (Hit(kKill))
        return -1;
    return ::kill(pid, iSignal);
}

}  // namespace sys
}  // namespace vornrecycle
