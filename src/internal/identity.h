// The identity of the calling thread, saved and put back.
#ifndef VORN_RECYCLE_IDENTITY_H
#define VORN_RECYCLE_IDENTITY_H

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "internal/sys.h"

namespace vornrecycle {

// Makes a child just forked root in full: no supplementary groups, every
// group id and user id 0 (a fork copies the forking thread's identity, which
// may be a caller's). Only async-signal-safe calls, for the time between
// fork and exec. 0, or -1 when one of them failed.
inline int BecomeRootWhollyInChild() {
    if (sys::Setgroups(0, nullptr) != 0 || sys::Setresgid(0, 0, 0) != 0 || sys::Setresuid(0, 0, 0) != 0)
        return -1;
    return 0;
}

// Saves the calling thread's user ids, group ids and supplementary groups,
// becomes root on request, and on Restore() (or destruction) puts back
// exactly what it saved, in reverse order. Every change goes through the
// per-thread calls of the seam: the other threads of the process keep their
// own identities throughout. Becoming root needs a real or saved user id of
// 0 in this thread. Not nested: one guard per call on a thread.
class IdentityGuard {
public:
    IdentityGuard() = default;
    IdentityGuard(const IdentityGuard &) = delete;
    IdentityGuard &operator=(const IdentityGuard &) = delete;
    ~IdentityGuard() { (void)Restore(); }

    // 0, or -1 with errno when the ids or the group list cannot be read;
    // throws std::bad_alloc when the list cannot be held.
    int Save() {
        if (getresuid(&ruid_, &uid_, &suid_) != 0 || getresgid(&rgid_, &gid_, &sgid_) != 0)
            return -1;
        const int n = sys::Getgroups(0, nullptr);
        if (n < 0)
            return -1;
        groups_.resize(static_cast<size_t>(n));
        if (n > 0 && sys::Getgroups(n, groups_.data()) != n)
            return -1;
        saved_ = true;
        return 0;
    }

    // Takes effective user id 0 for this thread; the group and the group
    // list stay the caller's.
    int BecomeRoot() {
        if (uid_ == 0)
            return 0;  // already root: nothing to change, nothing to restore
        if (sys::Setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
            return -1;
        root_ = true;
        return 0;
    }

    // Gives up root for the caller's effective user again, between the files
    // of one call (the group and the group list were never changed). 0, or
    // -1 when the switch failed: the caller must then stop working.
    int DropRoot() {
        if (!root_)
            return 0;
        if (sys::Setresuid(static_cast<uid_t>(-1), uid_, static_cast<uid_t>(-1)) != 0)
            return -1;
        root_ = false;
        return 0;
    }

    bool IsRoot() const { return root_ || uid_ == 0; }

    // Puts the thread's saved identity back: group ids, then groups, then
    // user ids (while still root for the first two). 0, or -1 when a step
    // failed (every step is still attempted). Only what differs from the
    // saved identity is set, so a caller that was never switched is not
    // touched.
    int Restore() {
        if (!saved_ || !root_)
            return 0;
        root_ = false;
        int rc = 0;
        if (GidsChanged() && sys::Setresgid(rgid_, gid_, sgid_) != 0)
            rc = -1;
        if (GroupsChanged() && sys::Setgroups(groups_.size(), groups_.data()) != 0)
            rc = -1;
        if (sys::Setresuid(ruid_, uid_, suid_) != 0)
            rc = -1;
        return rc;
    }

    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }

private:
    bool GidsChanged() const {
        gid_t r, e, s;
        return getresgid(&r, &e, &s) != 0 || r != rgid_ || e != gid_ || s != sgid_;
    }
    bool GroupsChanged() const {
        const int n = sys::Getgroups(0, nullptr);
        if (n < 0 || static_cast<size_t>(n) != groups_.size())
            return true;
        std::vector<gid_t> now(static_cast<size_t>(n));
        if (n > 0 && sys::Getgroups(n, now.data()) != n)
            return true;
        return now != groups_;
    }

    uid_t ruid_ = 0, uid_ = 0, suid_ = 0;  // uid_: the effective user id
    gid_t rgid_ = 0, gid_ = 0, sgid_ = 0;  // gid_: the effective group id
    std::vector<gid_t> groups_;
    bool saved_ = false;
    bool root_ = false;
};


// The identity of a serving thread, for a daemon whose threads act for many
// callers: the thread runs as root (real and saved user id 0) and takes on a
// caller's effective user, group and groups for a request, with the
// per-thread calls of the seam, so that the other threads keep theirs. The
// thread's current identity is remembered, so a request of the caller the
// thread served last switches nothing. Construct one per thread, while the
// thread is still root.
class ThreadIdentity {
public:
    // Reads the thread's (root) group and groups to go back to. 0 or -1.
    int Init() {
        gid_t r, s;
        if (getresgid(&r, &daemonGid_, &s) != 0)
            return -1;
        const int n = sys::Getgroups(0, nullptr);
        if (n < 0)
            return -1;
        daemonGroups_.resize(static_cast<size_t>(n));
        if (n > 0 && sys::Getgroups(n, daemonGroups_.data()) != n)
            return -1;
        return 0;
    }

    // Takes the caller's identity. 0, or -1 with errno: then the thread is
    // the daemon again, or, when even that failed, IsBroken() is true and
    // the thread must serve nothing more.
    int Become(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
        if (!daemon_ && uid_ == uid && gid_ == gid && groups_ == groups)
            return 0;
        if (BecomeDaemon() != 0)
            return -1;
        if (sys::Setgroups(groups.size(), groups.data()) != 0 ||
            sys::Setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0 ||
            sys::Setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
            const int err = errno;
            daemon_ = false;  // whatever was set is undone in full
            (void)BecomeDaemon();
            errno = err;
            return -1;
        }
        daemon_ = false;
        uid_ = uid;
        gid_ = gid;
        groups_ = groups;
        return 0;
    }

    // Root again, with the daemon's group and groups. 0 or -1 (IsBroken()).
    int BecomeDaemon() {
        if (daemon_)
            return 0;
        if (sys::Setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0 ||
            sys::Setresgid(static_cast<gid_t>(-1), daemonGid_, static_cast<gid_t>(-1)) != 0 ||
            sys::Setgroups(daemonGroups_.size(), daemonGroups_.data()) != 0) {
            broken_ = true;
            return -1;
        }
        daemon_ = true;
        return 0;
    }

    bool IsDaemon() const { return daemon_; }
    bool IsCaller(uid_t uid, gid_t gid) const { return !daemon_ && uid_ == uid && gid_ == gid; }
    bool IsBroken() const { return broken_; }

private:
    gid_t daemonGid_ = 0;
    std::vector<gid_t> daemonGroups_;
    bool daemon_ = true;
    bool broken_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
};

}  // namespace vornrecycle

#endif
