// The one walker (see internal/walk.h).
//
// The walk keeps one frame per level of the current chain: the directory's
// device, inode and mount, the listing offset after the entry it handles, and
// where its name ends in the one path buffer. Only the deepest frames hold a
// descriptor (and a listing buffer): when a new directory needs one and the
// walker holds WalkOptions::nMaxFds already, the shallowest held frame below
// the current one lets its descriptor go. Coming back up to such a frame, the
// walker opens ".." of the child it holds, checks that it is the directory
// the frame describes (device and inode), seeks the listing to where it was
// and reads on: entries handled before are behind that offset. When ".." is
// another directory, the chain is opened again from the root by the names in
// the path buffer, level by level with the same check.
//
// This source is also built into the platform (VORN_WALK_PLATFORM), whose
// attribute remover must not depend on the library: there it is compiled
// under a namespace of its own (so that neither library's definitions stand
// in for the other's at run time), and its seam is never armed.
#ifdef VORN_WALK_PLATFORM
#define vornrecycle vornplat_walk
#endif
#include "internal/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/sys.h"

// Older headers lack the mount id; the kernel says through stx_mask whether
// it filled it.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#define VORN_STATX_NO_MNT_FIELD 1
#endif

namespace vornrecycle {

#ifdef VORN_WALK_PLATFORM
// The platform's copy has no fault seam: nothing there arms it.
namespace sys {
bool g_faultArmed = false;
bool FaultHitSlow(Call) {
    return false;
}
}  // namespace sys
#endif

namespace {

constexpr size_t kPathShown = 4096;     // the longest szPath handed out, with its NUL
constexpr size_t kListBuf = 32 * 1024;  // getdents64 buffer of a held frame
constexpr int kMaxPasses = 4;           // listings of one directory with WalkStep::kRepeat

constexpr char kAttrDirName[] = "@eaDir";
constexpr char kFolderFileName[] = "desktop.ini";

std::atomic<bool> g_noStatxMountId{false};  // tests: take the handle's mount id

struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool IsDots(const char *sz) {
    return sz[0] == '.' && (sz[1] == '\0' || (sz[1] == '.' && sz[2] == '\0'));
}

// The mount id from name_to_handle_at, where statx gives none.
bool HandleMountId(int fd, uint64_t *pId) {
    struct {
        struct file_handle h;
        unsigned char bytes[MAX_HANDLE_SZ];
    } fh;
    fh.h.handle_bytes = MAX_HANDLE_SZ;
    int mnt = -1;
    if (name_to_handle_at(fd, "", &fh.h, &mnt, AT_EMPTY_PATH) != 0 && errno != EOVERFLOW)
        return false;
    if (mnt < 0)
        return false;
    *pId = static_cast<uint64_t>(mnt);
    return true;
}

// Status of the directory fd with its mount id (*pblMnt false when the
// kernel gives none either way). 0 or -1 with errno.
int StatDir(int fd, struct stat *pSt, uint64_t *pMnt, bool *pblMnt) {
    *pblMnt = false;
    struct statx sx;
    if (sys::Statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & (STATX_TYPE | STATX_INO)) == (STATX_TYPE | STATX_INO)) {
        memset(pSt, 0, sizeof(*pSt));
        pSt->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        pSt->st_ino = sx.stx_ino;
        pSt->st_mode = sx.stx_mode;
        pSt->st_nlink = sx.stx_nlink;
        pSt->st_uid = sx.stx_uid;
        pSt->st_gid = sx.stx_gid;
        pSt->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        pSt->st_size = static_cast<off_t>(sx.stx_size);
        pSt->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
        pSt->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
        pSt->st_atim.tv_sec = sx.stx_atime.tv_sec;
        pSt->st_atim.tv_nsec = sx.stx_atime.tv_nsec;
        pSt->st_mtim.tv_sec = sx.stx_mtime.tv_sec;
        pSt->st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
        pSt->st_ctim.tv_sec = sx.stx_ctime.tv_sec;
        pSt->st_ctim.tv_nsec = sx.stx_ctime.tv_nsec;
        if ((sx.stx_mask & STATX_MNT_ID) && !g_noStatxMountId.load(std::memory_order_relaxed)) {
#ifdef VORN_STATX_NO_MNT_FIELD
            // The field follows stx_dev_minor in the kernel's layout.
            static_assert(sizeof(struct statx) >= 0x98, "struct statx too small");
            memcpy(pMnt, reinterpret_cast<const char *>(&sx) + 0x90, sizeof(*pMnt));
#else
            *pMnt = sx.stx_mnt_id;
#endif
            *pblMnt = true;
            return 0;
        }
    } else if (sys::Fstat(fd, pSt) != 0) {
        return -1;
    }
    *pblMnt = HandleMountId(fd, pMnt);
    return 0;
}

struct Frame {
    int fd = -1;        // -1 once released
    int buf = -1;       // listing buffer, -1 none
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t mnt = 0;
    bool hasMnt = false;
    unsigned char pass = 0;
    int failErr = 0;     // the listing failed: reported instead of kDirPost
    off64_t next = 0;    // listing offset after the entry handled last
    size_t pathLen = 0;  // path_ up to the end of this directory's name
    size_t nameLen = 0;  // this directory's name at the end of that
};

struct ListBuf {
    std::unique_ptr<char[]> data;
    size_t pos = 0, len = 0;
    bool used = false;
};

class Walker {
public:
    Walker(const WalkOptions &opts, const WalkVisitor &visit) : opts_(opts), visit_(visit) {
        maxFds_ = opts.nMaxFds < 4 ? 4 : opts.nMaxFds;
    }
    ~Walker() {
        for (Frame &f : frames_)
            CloseFrame(&f);
    }
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    int Run(int rootFd, WalkResult *pResult);

private:
    enum class Go { kOn, kStop };

    const char *Shown(bool *pblCut) const {
        if (path_.size() < kPathShown) {
            *pblCut = false;
            return path_.c_str();
        }
        *pblCut = true;
        const char *p = path_.c_str() + path_.size() - (kPathShown - 1);
        const char *slash = strchr(p, '/');
        return slash ? slash + 1 : p;
    }

    Go Report(WalkKind kind, int parentFd, const char *szName, int dirFd, const struct stat *pSt, int nDepth,
              int iErr, int nPass, WalkStep *pStep) {
        WalkItem item;
        item.kind = kind;
        item.parentFd = parentFd;
        item.szName = szName;
        item.dirFd = dirFd;
        item.pSt = pSt;
        item.szPath = Shown(&item.blPathCut);
        item.nDepth = nDepth;
        item.iErrno = iErr;
        item.nPass = nPass;
        if (kind == WalkKind::kError)
            ++result_.nFailed;
        else if (kind != WalkKind::kDirPost)
            ++result_.nEntries;
        if (kind == WalkKind::kMount)
            ++result_.nMounts;
        const WalkStep step = visit_(item);
        if (pStep)
            *pStep = step;
        if (step == WalkStep::kStop) {
            result_.blStopped = true;
            return Go::kStop;
        }
        return Go::kOn;
    }

    void AppendName(const char *szName) {
        if (!path_.empty())
            path_ += '/';
        path_ += szName;
    }

    void CloseFrame(Frame *f) {
        if (f->fd >= 0) {
            const int saved = errno;
            ::close(f->fd);
            errno = saved;
            f->fd = -1;
            --held_;
        }
        if (f->buf >= 0) {
            bufs_[static_cast<size_t>(f->buf)].used = false;
            f->buf = -1;
        }
    }

    int TakeBuf() {
        for (size_t i = 0; i < bufs_.size(); ++i) {
            if (!bufs_[i].used) {
                bufs_[i].used = true;
                bufs_[i].pos = bufs_[i].len = 0;
                return static_cast<int>(i);
            }
        }
        bufs_.emplace_back();
        bufs_.back().data.reset(new char[kListBuf]);
        bufs_.back().used = true;
        return static_cast<int>(bufs_.size() - 1);
    }

    // Makes room for one more descriptor: the shallowest held frame below
    // the current one lets its descriptor go (the root's stays).
    void MakeRoom() {
        while (held_ + 2 > maxFds_ && lowestHeld_ + 1 < frames_.size()) {
            CloseFrame(&frames_[lowestHeld_]);
            ++lowestHeld_;
        }
    }

    // Opens a directory for the top frame's walk. The process may allow
    // fewer descriptors than nMaxFds (its limit, or what the caller holds
    // besides): on EMFILE or ENFILE the shallowest held frame below the top
    // lets its descriptor go and the open is tried again, until only the
    // root and the top are held; the walk then keeps to what it held when
    // the limit was met, one left for climbing back.
    int OpenDir(int dirFd, const char *szName, int flags) {
        for (;;) {
            const int fd = sys::Openat(dirFd, szName, flags);
            if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || lowestHeld_ + 1 >= frames_.size())
                return fd;
            if (held_ < maxFds_)
                maxFds_ = held_ < 4 ? 4 : held_;
            CloseFrame(&frames_[lowestHeld_]);
            ++lowestHeld_;
        }
    }

    // The next entry of the top frame; null at the end or on a failure
    // (f->failErr set).
    const Dirent64 *Next(Frame *f) {
        if (f->buf < 0)
            f->buf = TakeBuf();
        ListBuf &b = bufs_[static_cast<size_t>(f->buf)];
        for (;;) {
            if (b.pos >= b.len) {
                const ssize_t n = sys::Getdents(f->fd, b.data.get(), kListBuf);
                if (n < 0) {
                    f->failErr = errno;
                    return nullptr;
                }
                if (n == 0)
                    return nullptr;
                b.pos = 0;
                b.len = static_cast<size_t>(n);
            }
            const Dirent64 *e = reinterpret_cast<const Dirent64 *>(b.data.get() + b.pos);
            b.pos += e->d_reclen;
            f->next = e->d_off;
            if (!IsDots(e->d_name))
                return e;
        }
    }

    Go Entry(size_t iFrame, const Dirent64 *e);
    Go Pop();
    Go Refind(size_t i);

    const WalkOptions &opts_;
    const WalkVisitor &visit_;
    int maxFds_;
    int held_ = 0;
    size_t lowestHeld_ = 1;  // frames [1, lowestHeld_) hold no descriptor
    std::vector<Frame> frames_;
    std::vector<ListBuf> bufs_;
    std::string path_;
    WalkResult result_;
};

WalkKind KindOf(mode_t mode) {
    if (S_ISREG(mode))
        return WalkKind::kFile;
    if (S_ISLNK(mode))
        return WalkKind::kLink;
    if (S_ISDIR(mode))
        return WalkKind::kDir;
    return WalkKind::kOther;
}

mode_t ModeOfType(unsigned char dType) {
    switch (dType) {
    case DT_REG:
        return S_IFREG;
    case DT_LNK:
        return S_IFLNK;
    case DT_FIFO:
        return S_IFIFO;
    case DT_SOCK:
        return S_IFSOCK;
    case DT_CHR:
        return S_IFCHR;
    case DT_BLK:
        return S_IFBLK;
    default:
        return 0;
    }
}

Walker::Go Walker::Entry(size_t iFrame, const Dirent64 *e) {
    const char *name = e->d_name;
    const int depth = static_cast<int>(iFrame) + 1;
    const int parentFd = frames_[iFrame].fd;
    WalkKind special = WalkKind::kError;  // kError: not a name with a rule of its own
    if (opts_.blAttrDirAnyCase ? strcasecmp(name, kAttrDirName) == 0 : strcmp(name, kAttrDirName) == 0) {
        if (opts_.attrDirs == AttrDirs::kSkip)
            return Go::kOn;
        if (opts_.attrDirs == AttrDirs::kReport)
            special = WalkKind::kAttrDir;
    } else if (depth == 1 && strcmp(name, kFolderFileName) == 0) {
        if (opts_.folderFile == FolderFile::kSkip)
            return Go::kOn;
        if (opts_.folderFile == FolderFile::kReport)
            special = WalkKind::kFolderFile;
    }
    const size_t len = path_.size();
    AppendName(name);
    struct Restore {
        std::string &path;
        size_t len;
        bool keep = false;
        ~Restore() {
            if (!keep)
                path.resize(len);
        }
    } restore{path_, len};

    struct stat st;
    const mode_t typeMode = ModeOfType(e->d_type);
    if (special == WalkKind::kError && !opts_.blStatEntries && typeMode != 0) {
        // Enough for a walk that only removes: no status call per file.
        memset(&st, 0, sizeof(st));
        st.st_mode = typeMode;
        st.st_ino = static_cast<ino_t>(e->d_ino);
        return Report(KindOf(typeMode), parentFd, name, -1, &st, depth, 0, 0, nullptr);
    }
    if (special == WalkKind::kError && opts_.blNamesOnly && e->d_type == DT_DIR) {
        // Names and kinds only: the directory is neither opened nor entered.
        memset(&st, 0, sizeof(st));
        st.st_mode = S_IFDIR;
        st.st_ino = static_cast<ino_t>(e->d_ino);
        return Report(WalkKind::kDir, parentFd, name, -1, &st, depth, 0, 0, nullptr);
    }
    // Two tries: an entry that turns from a directory into something else
    // between the status and the open is inspected again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A directory by the listing is opened at once: the open refuses
        // anything else, and the descriptor's status is the one that counts.
        if (attempt == 0 && special == WalkKind::kError && e->d_type == DT_DIR) {
            st.st_mode = S_IFDIR;
        } else if (sys::Fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return Go::kOn;  // gone meanwhile
            return Report(WalkKind::kError, parentFd, name, -1, nullptr, depth, errno, 0, nullptr);
        }
        if (special != WalkKind::kError)
            return Report(special, parentFd, name, -1, &st, depth, 0, 0, nullptr);
        if (!S_ISDIR(st.st_mode))
            return Report(KindOf(st.st_mode), parentFd, name, -1, &st, depth, 0, 0, nullptr);
        MakeRoom();
        const int childFd = OpenDir(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (childFd < 0) {
            if (errno == ENOENT)
                return Go::kOn;
            if ((errno == ENOTDIR || errno == ELOOP) && attempt == 0)
                continue;
            return Report(WalkKind::kError, parentFd, name, -1, nullptr, depth, errno, 0, nullptr);
        }
        ++held_;
        Frame child;
        child.fd = childFd;
        uint64_t mnt = 0;
        bool hasMnt = false;
        if (StatDir(childFd, &st, &mnt, &hasMnt) != 0) {
            const int err = errno;
            CloseFrame(&child);
            return Report(WalkKind::kError, parentFd, name, -1, nullptr, depth, err, 0, nullptr);
        }
        const Frame &parent = frames_[iFrame];
        if (st.st_dev != parent.dev || (hasMnt && parent.hasMnt && mnt != parent.mnt)) {
            const Go go = Report(WalkKind::kMount, parentFd, name, childFd, &st, depth, 0, 0, nullptr);
            CloseFrame(&child);
            return go;
        }
        WalkStep step = WalkStep::kContinue;
        const Go go = Report(WalkKind::kDir, parentFd, name, childFd, &st, depth, 0, 0, &step);
        if (go == Go::kStop || step == WalkStep::kSkip) {
            CloseFrame(&child);
            return go;
        }
        child.dev = st.st_dev;
        child.ino = st.st_ino;
        child.mnt = mnt;
        child.hasMnt = hasMnt;
        child.pathLen = path_.size();
        child.nameLen = strlen(name);
        frames_.push_back(child);
        restore.keep = true;
        return Go::kOn;
    }
    return Go::kOn;
}

// ".." of the top frame i is not the frame below it (the top was renamed
// away meanwhile), or could not be opened. The chain is found again from the
// root by the names in the path, each level checked by device and inode; the
// subtree of the first level that is not what it was (at worst the top
// itself) fails with ESTALE, and the walk goes on in its parent.
Walker::Go Walker::Refind(size_t i) {
    UniqueFd held;  // the last level found, below the root
    size_t k = 1;
    for (; k < i; ++k) {
        const Frame &f = frames_[k];
        const std::string name = path_.substr(f.pathLen - f.nameLen, f.nameLen);
        UniqueFd fd(sys::Openat(k == 1 ? frames_[0].fd : held.get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        struct stat st;
        if (!fd.valid() || sys::Fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino)
            break;
        held = std::move(fd);
    }
    Frame &parent = frames_[k - 1];
    if (k > 1) {
        if (lseek64(held.get(), parent.next, SEEK_SET) < 0) {
            held.reset();
            return Refind(k - 1 > 1 ? k - 1 : 1);
        }
        parent.fd = held.release();
        ++held_;
    }
    while (frames_.size() > k + 1) {
        CloseFrame(&frames_.back());
        frames_.pop_back();
    }
    Frame &lost = frames_[k];
    CloseFrame(&lost);
    path_.resize(lost.pathLen);
    const std::string name = path_.substr(lost.pathLen - lost.nameLen);
    const Go go =
        Report(WalkKind::kError, parent.fd, name.c_str(), -1, nullptr, static_cast<int>(k), ESTALE, 0, nullptr);
    frames_.pop_back();
    path_.resize(frames_[k - 1].pathLen);
    lowestHeld_ = k - 1 > 0 ? k - 1 : 1;
    return go;
}

// The top frame's listing is done (or failed): back to its parent.
Walker::Go Walker::Pop() {
    const size_t i = frames_.size() - 1;
    if (i == 0) {
        Frame &root = frames_[0];
        Go go = Go::kOn;
        if (root.failErr)
            go = Report(WalkKind::kError, -1, ".", -1, nullptr, 0, root.failErr, 0, nullptr);
        CloseFrame(&root);
        frames_.pop_back();
        return go;
    }
    Frame *f = &frames_[i];
    Frame *parent = &frames_[i - 1];
    if (parent->fd < 0) {
        const int upFd = sys::Openat(f->fd, "..", O_RDONLY | O_DIRECTORY);
        if (upFd < 0)
            return Refind(i);
        struct stat up;
        if (sys::Fstat(upFd, &up) != 0 || up.st_dev != parent->dev || up.st_ino != parent->ino ||
            lseek64(upFd, parent->next, SEEK_SET) < 0) {
            ::close(upFd);
            return Refind(i);
        }
        parent->fd = upFd;
        ++held_;
        lowestHeld_ = i - 1;
        if (lowestHeld_ == 0)
            lowestHeld_ = 1;
    }
    const char *name = path_.c_str() + (f->pathLen - f->nameLen);
    const int depth = static_cast<int>(i);
    if (f->failErr) {
        const Go go = Report(WalkKind::kError, parent->fd, name, f->fd, nullptr, depth, f->failErr, 0, nullptr);
        f = &frames_[i];
        CloseFrame(f);
        path_.resize(frames_[i - 1].pathLen);
        frames_.pop_back();
        return go;
    }
    if (opts_.blPostOrder) {
        struct stat st;
        if (sys::Fstat(f->fd, &st) != 0) {
            const int err = errno;
            CloseFrame(f);
            const Go go = Report(WalkKind::kError, parent->fd, name, -1, nullptr, depth, err, 0, nullptr);
            path_.resize(frames_[i - 1].pathLen);
            frames_.pop_back();
            return go;
        }
        WalkStep step = WalkStep::kContinue;
        const Go go = Report(WalkKind::kDirPost, parent->fd, name, f->fd, &st, depth, 0, f->pass, &step);
        f = &frames_[i];
        if (go == Go::kStop)
            return go;
        if (step == WalkStep::kRepeat && f->pass + 1 < kMaxPasses) {
            // Read it again from its start.
            ++f->pass;
            if (f->buf >= 0)
                bufs_[static_cast<size_t>(f->buf)].pos = bufs_[static_cast<size_t>(f->buf)].len = 0;
            if (lseek64(f->fd, 0, SEEK_SET) == 0)
                return Go::kOn;
            f->failErr = errno;
            return Pop();
        }
    }
    CloseFrame(f);
    path_.resize(frames_[i - 1].pathLen);
    frames_.pop_back();
    return Go::kOn;
}

int Walker::Run(int rootFd, WalkResult *pResult) {
    Frame root;
    root.fd = sys::Openat(rootFd, ".", O_RDONLY | O_DIRECTORY);
    struct stat st;
    int err = 0;
    if (root.fd < 0) {
        err = errno;
    } else {
        ++held_;
        if (StatDir(root.fd, &st, &root.mnt, &root.hasMnt) != 0) {
            err = errno;
            CloseFrame(&root);
        }
    }
    if (err) {
        (void)Report(WalkKind::kError, -1, ".", -1, nullptr, 0, err, 0, nullptr);
    } else {
        root.dev = st.st_dev;
        root.ino = st.st_ino;
        frames_.push_back(root);
    }
    while (!frames_.empty()) {
        const size_t i = frames_.size() - 1;
        const Dirent64 *e = frames_[i].failErr ? nullptr : Next(&frames_[i]);
        Go go = e ? Entry(i, e) : Pop();
        if (go == Go::kStop)
            break;
    }
    for (Frame &f : frames_)
        CloseFrame(&f);
    frames_.clear();
    if (pResult)
        *pResult = result_;
    if (result_.nFailed || result_.blStopped) {
        errno = result_.blStopped ? ECANCELED : EIO;
        return -1;
    }
    return 0;
}

// Removes below a directory through the walker: files and links are
// unlinked from their inspected parent, a directory is removed once its
// content is gone and only while its name still leads to it, mount points
// are neither entered nor removed. Fails an entry and goes on.
class Remover {
public:
    explicit Remover(RemoveStats *pStats) : stats_(pStats) {}

    // The content of dirFd, but the entries of its own that keep holds back.
    bool Below(int dirFd, bool (*keep)(const char *)) {
        WalkOptions opts;
        opts.attrDirs = AttrDirs::kWalk;
        opts.blPostOrder = true;
        opts.blStatEntries = stats_ && stats_->onFile;
        const long failedBefore = nFailed_;
        // Removing while reading may let a listing skip an entry on some file
        // systems: the top is read again until a pass removes nothing there.
        for (int pass = 0; pass < kMaxTopPasses; ++pass) {
            const long removedBefore = nRemovedTop_;
            (void)Walk(dirFd, opts, [&](const WalkItem &it) { return Item(it, keep); });
            if (nFailed_ != failedBefore || nRemovedTop_ == removedBefore)
                break;
        }
        return nFailed_ == failedBefore;
    }

    // szName of parentFd and all below it.
    bool Tree(int parentFd, const char *szName) {
        struct stat st;
        if (sys::Fstatat(parentFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || Fail(errno);
        if (!S_ISDIR(st.st_mode)) {
            if (!Unlink(parentFd, szName))
                return false;
            if (stats_ && stats_->onFile && S_ISREG(st.st_mode))
                stats_->onFile(szName, st);
            return true;
        }
        UniqueFd child(sys::Openat(parentFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!child.valid()) {
            if (errno == ENOENT)
                return true;
            if (errno == ENOTDIR || errno == ELOOP)
                return Unlink(parentFd, szName);
            return Fail(errno);
        }
        if (sys::Fstat(child.get(), &st) != 0)
            return Fail(errno);
        if (IsOtherMount(parentFd, child.get())) {
            if (stats_)
                ++stats_->nMountsKept;
            return Fail(EBUSY);
        }
        prefix_ = std::string(szName) + "/";
        for (int pass = 0;; ++pass) {
            if (!Below(child.get(), nullptr))
                return false;
            const long failedBefore = nFailed_;
            if (RemoveDir(parentFd, szName, &st, pass, 0) != WalkStep::kRepeat)
                return nFailed_ == failedBefore;
        }
    }

    int firstErr = 0;

private:
    bool Fail(int iErr) {
        if (firstErr == 0)
            firstErr = iErr;
        ++nFailed_;
        return false;
    }
    void Count(int nDepth = 0) {
        if (nDepth == 1)
            ++nRemovedTop_;
        if (stats_)
            ++stats_->nRemoved;
    }
    bool Unlink(int parentFd, const char *szName) {
        if (sys::Unlinkat(parentFd, szName, 0) == 0 || errno == ENOENT) {
            Count();
            return true;
        }
        return Fail(errno);
    }
    // kRepeat when the directory is not empty although nothing failed in it
    // (an entry the listing skipped, or one added meanwhile).
    WalkStep RemoveDir(int parentFd, const char *szName, const struct stat *pSt, int nPass, int nDepth) {
        if (RemoveInspected(parentFd, szName, pSt) == 0 || errno == ENOENT) {
            Count(nDepth);
            return WalkStep::kContinue;
        }
        if ((errno == ENOTEMPTY || errno == EEXIST) && nPass < 2)
            return WalkStep::kRepeat;
        (void)Fail(errno);
        return WalkStep::kContinue;
    }

    WalkStep Item(const WalkItem &it, bool (*keep)(const char *)) {
        if (it.nDepth == 1 && keep && keep(it.szName))
            return WalkStep::kSkip;
        switch (it.kind) {
        case WalkKind::kDir:
            if (failedAt_.size() <= static_cast<size_t>(it.nDepth))
                failedAt_.resize(static_cast<size_t>(it.nDepth) + 1);
            failedAt_[static_cast<size_t>(it.nDepth)] = nFailed_;
            return WalkStep::kContinue;
        case WalkKind::kDirPost:
            if (nFailed_ > failedAt_[static_cast<size_t>(it.nDepth)])
                return WalkStep::kContinue;  // what failed below keeps it
            return RemoveDir(it.parentFd, it.szName, it.pSt, it.nPass, it.nDepth);
        case WalkKind::kMount:
            if (stats_)
                ++stats_->nMountsKept;
            (void)Fail(EBUSY);
            return WalkStep::kContinue;
        case WalkKind::kError:
            (void)Fail(it.iErrno);
            return WalkStep::kContinue;
        default:
            if (sys::Unlinkat(it.parentFd, it.szName, 0) == 0) {
                Count(it.nDepth);
                if (stats_ && stats_->onFile && it.pSt && S_ISREG(it.pSt->st_mode) && !it.blPathCut)
                    stats_->onFile(prefix_ + it.szPath, *it.pSt);
            } else if (errno == ENOENT) {
                Count(it.nDepth);
            } else {
                (void)Fail(errno);
            }
            return WalkStep::kContinue;
        }
    }

    static constexpr int kMaxTopPasses = 4;
    RemoveStats *stats_;
    long nFailed_ = 0;
    long nRemovedTop_ = 0;
    std::string prefix_;  // the removal's root below where paths are told from
    std::vector<long> failedAt_;  // nFailed_ when the directory at each depth was entered
};

}  // namespace

int Walk(int rootFd, const WalkOptions &opts, const WalkVisitor &visit, WalkResult *pResult) {
    WalkOptions all = opts;
    all.blNamesOnly = false;  // a walk that enters directories needs their descriptors
    Walker walker(all, visit);
    return walker.Run(rootFd, pResult);
}

int ListDir(int dirFd, const WalkOptions &opts, const WalkVisitor &visit, WalkResult *pResult) {
    WalkOptions one = opts;
    one.blPostOrder = false;
    one.nMaxFds = 4;
    const WalkVisitor level = [&visit](const WalkItem &it) {
        const WalkStep step = visit(it);
        if (it.kind == WalkKind::kDir && step != WalkStep::kStop)
            return WalkStep::kSkip;
        return step;
    };
    // Only a one-level listing may leave its directories unopened (Walk
    // itself clears blNamesOnly): nothing here enters them.
    Walker walker(one, level);
    return walker.Run(dirFd, pResult);
}

bool IsOtherMount(int parentFd, int childFd) {
    struct stat pst, cst;
    uint64_t pm = 0, cm = 0;
    bool hp = false, hc = false;
    if (StatDir(parentFd, &pst, &pm, &hp) != 0 || StatDir(childFd, &cst, &cm, &hc) != 0)
        return false;
    return pst.st_dev != cst.st_dev || (hp && hc && pm != cm);
}

int RemoveInspected(int parentFd, const char *szName, const struct stat *pSt) {
    struct stat now;
    if (sys::Fstatat(parentFd, szName, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (now.st_dev != pSt->st_dev || now.st_ino != pSt->st_ino) {
        errno = ESTALE;
        return -1;
    }
    return sys::Unlinkat(parentFd, szName, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0);
}

int RemoveTreeWalk(int parentFd, const char *szName, RemoveStats *pStats) {
    Remover r(pStats);
    if (r.Tree(parentFd, szName))
        return 0;
    errno = r.firstErr ? r.firstErr : EIO;
    return -1;
}

int RemoveContentsWalk(int dirFd, bool (*keep)(const char *szName), RemoveStats *pStats) {
    Remover r(pStats);
    if (r.Below(dirFd, keep))
        return 0;
    errno = r.firstErr ? r.firstErr : EIO;
    return -1;
}

void WalkNoStatxMountId(bool blOn) {
    g_noStatxMountId.store(blOn, std::memory_order_relaxed);
}

}  // namespace vornrecycle
