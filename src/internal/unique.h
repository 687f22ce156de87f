// Owners of descriptors, directory handles and platform objects.
#ifndef VORN_RECYCLE_UNIQUE_H
#define VORN_RECYCLE_UNIQUE_H

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <memory>

#include "vlibc.h"
#include "vornsvc.h"

namespace vornrecycle {

// A file descriptor; reset() and the destructor keep errno.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR *dir) const {
        int saved = errno;
        closedir(dir);
        errno = saved;
    }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct SzListFree {
    void operator()(PVSZLIST list) const { VLIBCSzListFree(list); }
};
// Functions that take the list's address may move it: pass &ptr via ListSlot.
using UniqueSzList = std::unique_ptr<VSZLIST, SzListFree>;

struct SzHashFree {
    void operator()(PVSZHASH hash) const { VLIBCSzHashFree(hash); }
};
using UniqueSzHash = std::unique_ptr<VSZHASH, SzHashFree>;

struct AclFree {
    void operator()(PVORNACL acl) const { VORNACLFree(acl); }
};
using UniqueAcl = std::unique_ptr<VORNACL, AclFree>;

struct ShareFree {
    void operator()(PVORNSHARE share) const { VORNShareFree(share); }
};
using UniqueShare = std::unique_ptr<VORNSHARE, ShareFree>;

// Lends the raw pointer of an owner to a function that may replace it
// (realloc), and takes the new value back when the statement ends.
template <typename T, typename D>
class OutPtr {
public:
    explicit OutPtr(std::unique_ptr<T, D> &owner) : owner_(owner), raw_(owner.get()) {}
    ~OutPtr() {
        if (raw_ != owner_.get()) {
            (void)owner_.release();
            owner_.reset(raw_);
        }
    }
    OutPtr(const OutPtr &) = delete;
    OutPtr &operator=(const OutPtr &) = delete;
    operator T **() { return &raw_; }

private:
    std::unique_ptr<T, D> &owner_;
    T *raw_;
};

template <typename T, typename D>
OutPtr<T, D> Out(std::unique_ptr<T, D> &owner) {
    return OutPtr<T, D>(owner);
}

}  // namespace vornrecycle

#endif
