// The seam in front of the library's system calls.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/sys.h"

namespace vornrecycle {
namespace sys {

// Injects failures and delays into named system calls, following rules parsed from a text spec.
// FaultArm replaces the rules, zeroes the counters and raises the armed flag last. FaultHitSlow
// then counts each call and matches it against the rules, while FaultDisarm undoes all of this.
// Only the counters are atomic: the rules and the errno have no lock, so arm and disarm while no
// other thread is making calls.
bool g_faultArmed = false;

namespace {

// Indexed by Call, so the order must follow the enum: Lookup casts the index straight back.
const char *const kNames[kCallCount] = {
    "openat", "mkdirat", "renameat2", "renameat", "linkat",  "unlinkat", "fchown",
    "fchmod", "write",   "fstatat",   "fork",     "kill",    "fdopendir", "sqlexec", "getdents", "sqlstep",
};

struct Rule {
    Call call;
    long nCall;     // 0: every call
    long nDelayUs;  // > 0: the call is only slowed down by that much
};

std::vector<Rule> g_rules;
// Atomic: the home-bin emptying removes in a second thread while it moves.
std::atomic<long> g_counts[kCallCount];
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

// For example, "renameat2@3,write~5000" fails the third renameat2 with iErrno and slows every
// write by 5 ms. Items with an unknown name are dropped.
void FaultArm(const char *szSpec, int iErrno) {
    g_rules.clear();
    for (std::atomic<long> &n : g_counts)
        n.store(0, std::memory_order_relaxed);
    g_errno = iErrno;
    const std::string spec = szSpec ? szSpec : "";
    size_t i = 0;
    while (i < spec.size()) {
        size_t j = spec.find(',', i);
        if (j == std::string::npos)
            j = spec.size();
        const std::string item = spec.substr(i, j - i);
        const size_t at = item.find('@');
        const size_t tilde = item.find('~');
        Rule rule{kOpenat, 0, 0};
        if (tilde != std::string::npos) {
            rule.nDelayUs = strtol(item.c_str() + tilde + 1, nullptr, 10);
            if (rule.nDelayUs > 0 && Lookup(item.substr(0, tilde), &rule.call))
                g_rules.push_back(rule);
        } else if (Lookup(item.substr(0, at), &rule.call)) {
            if (at != std::string::npos)
                rule.nCall = strtol(item.c_str() + at + 1, nullptr, 10);
            // "@0" or a non-number is dropped, since a stored 0 would fail every call.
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
    for (std::atomic<long> &n : g_counts)
        n.store(0, std::memory_order_relaxed);
}

long FaultCalls(Call c) {
    return c >= 0 && c < kCallCount ? g_counts[c].load(std::memory_order_relaxed) : 0;
}

bool FaultHitSlow(Call c) {
    // Counted from 1, whether or not a rule matches.
    const long n = g_counts[c].fetch_add(1, std::memory_order_relaxed) + 1;
    for (const Rule &rule : g_rules) {
        if (rule.call == c && rule.nDelayUs > 0) {
            struct timespec ts = {rule.nDelayUs / 1000000, (rule.nDelayUs % 1000000) * 1000};
            // nanosleep leaves the remaining time in ts, so an interrupted delay resumes.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            // A delay rule has nCall 0 and would otherwise count as a failure below; later rules
            // may still fail this call.
            continue;
        }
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
