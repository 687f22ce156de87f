// The effective identity of the process, saved and put back.
#ifndef VORN_RECYCLE_IDENTITY_H
#define VORN_RECYCLE_IDENTITY_H

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace vornrecycle {

// Saves the caller's effective user, effective group and supplementary
// groups, becomes root on request, and on Restore() (or destruction) puts
// back exactly what it changed, in reverse order. Not nested, not for
// concurrent use: the identity is the whole process's.
class IdentityGuard {
public:
    IdentityGuard() = default;
    IdentityGuard(const IdentityGuard &) = delete;
    IdentityGuard &operator=(const IdentityGuard &) = delete;
    ~IdentityGuard() { (void)Restore(); }

    // 0, or -1 with errno when the group list cannot be read; throws
    // std::bad_alloc when the list cannot be held.
    int Save() {
        uid_ = geteuid();
        gid_ = getegid();
        const int n = getgroups(0, nullptr);
        if (n < 0)
            return -1;
        groups_.resize(static_cast<size_t>(n));
        if (n > 0 && getgroups(n, groups_.data()) != n)
            return -1;
        saved_ = true;
        return 0;
    }

    // Takes effective user id 0; the group and the group list stay the
    // caller's.
    int BecomeRoot() {
        if (uid_ == 0)
            return 0;  // already root: nothing to change, nothing to restore
        if (seteuid(0) != 0)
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
        if (seteuid(uid_) != 0)
            return -1;
        root_ = false;
        return 0;
    }

    bool IsRoot() const { return root_ || uid_ == 0; }

    // Puts the caller's identity back: 0, or -1 when a step failed (every
    // step is still attempted). Only what differs from the saved identity is
    // set, so a caller that was never switched is not touched.
    int Restore() {
        if (!saved_ || !root_)
            return 0;
        root_ = false;
        int rc = 0;
        if (getegid() != gid_ && setegid(gid_) != 0)
            rc = -1;
        if (GroupsChanged() && setgroups(groups_.size(), groups_.data()) != 0)
            rc = -1;
        if (seteuid(uid_) != 0)
            rc = -1;
        return rc;
    }

    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }

private:
    bool GroupsChanged() const {
        const int n = getgroups(0, nullptr);
        if (n < 0 || static_cast<size_t>(n) != groups_.size())
            return true;
        std::vector<gid_t> now(static_cast<size_t>(n));
        if (n > 0 && getgroups(n, now.data()) != n)
            return true;
        return now != groups_;
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
    bool saved_ = false;
    bool root_ = false;
};

}  // namespace vornrecycle

#endif
