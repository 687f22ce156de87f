// Checks for root acting on a file in a bin for the file's owner (restore,
// deleting for good inside the bin): the bin directories on the way must be
// ones the owner could not have been handed by another user, and a target
// directory must be one the owner may write herself.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"

namespace vorncli {

using vornrecycle::UniqueFd;

UniqueFd OpenBinChain(int binFd, const std::string &rel, std::vector<ChainDir> *pChain) {
    UniqueFd cur(fcntl(binFd, F_DUPFD_CLOEXEC, 3));
    struct stat st;
    if (!cur.valid() || fstat(cur.get(), &st) != 0)
        return UniqueFd();
    pChain->push_back({kBinName, st.st_uid});
    std::string done = kBinName;
    std::string::size_type pos = 0;
    while (pos < rel.size()) {
        std::string::size_type end = rel.find('/', pos);
        if (end == std::string::npos)
            end = rel.size();
        const std::string comp = rel.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty())
            continue;
        UniqueFd next = vornrecycle::OpenDirAt(cur.get(), comp.c_str());
        if (!next.valid() || fstat(next.get(), &st) != 0)
            return UniqueFd();
        done += "/" + comp;
        pChain->push_back({done, st.st_uid});
        cur = std::move(next);
    }
    return cur;
}

std::string UntrustedOnTheWay(const std::vector<ChainDir> &chain, uid_t owner) {
    for (const ChainDir &d : chain) {
        if (d.uid != 0 && d.uid != owner)
            return "the bin directory " + d.path + " belongs to uid " + std::to_string(d.uid) +
                   ", neither to root nor to the owner (uid " + std::to_string(owner) + ")";
    }
    return std::string();
}

int OwnerMayWrite(int dirFd, uid_t uid) {
    if (uid == 0)
        return 1;
    const std::string path = vornrecycle::FdPath(dirFd);
    if (geteuid() == uid)
        return access(path.c_str(), W_OK | X_OK) == 0 ? 1 : 0;
    if (geteuid() != 0)
        return -1;
    // The owner's group and groups as the system knows them; none else (a
    // user the system does not know is checked as others).
    gid_t gid = 65534;
    std::vector<gid_t> groups;
    std::vector<char> buf(16384);
    struct passwd pw, *pPw = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pPw) == 0 && pPw) {
        gid = pPw->pw_gid;
        int n = 64;
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pPw->pw_name, gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            if (getgrouplist(pPw->pw_name, gid, groups.data(), &n) < 0)
                n = 0;
        }
        groups.resize(static_cast<size_t>(n));
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // A process of its own takes the owner's identity, so the kernel
        // decides with every rule it has (mode bits, ACLs, read-only
        // mounts). Dumpable again after the switch, so that the descriptor
        // stays reachable through /proc/self/fd.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(3);
        (void)prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        _exit(access(path.c_str(), W_OK | X_OK) == 0 ? 0 : errno == EACCES || errno == EROFS || errno == EPERM ? 1 : 2);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 1 ? 0 : -1;
}

}  // namespace vorncli
