// The FUSE front of `vornrecycle mount`: a share shown as it is, with every
// deletion of a file sent to the share's bin.
#ifndef VORN_TOOL_FUSEFS_H
#define VORN_TOOL_FUSEFS_H

#include <string>

namespace vornmount {

struct Options {
    std::string shareName;
    std::string sharePath;    // as the share record names it; the library works from it
    std::string mountPoint;   // as the administrator gave it, for messages
    bool caseless = false;    // handed to the library as blCaseless
    bool adminOnly = false;   // the share's administrators-only flag, for new bins
    bool binEnabled = true;   // off: unlink deletes for good (needs --permanent-deletes)
    bool foreground = false;
    bool passthroughDeletes = false;  // benchmark only: unlink as a plain unlinkat
    bool keepTruncated = false;       // keep a copy in the bin before a file is truncated
    int threads = 0;                  // serving threads; 0: the default
    size_t nodeDescriptors = 0;       // descriptors of looked-up names kept open; 0: the default
};

// Mounts the share held by shareFd on the directory held by mountFd and
// serves it until it is unmounted or the process gets SIGTERM, SIGINT or
// SIGHUP. Both descriptors stay the caller's. Runs as root. Returns the exit
// status of the command.
int Serve(const Options &opt, int shareFd, int mountFd);

}  // namespace vornmount

#endif
