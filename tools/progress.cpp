// The live progress line of long commands, and the relay that keeps the
// library's own lines on standard error above it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cli.h"

namespace vorncli {
namespace {

// Draws a one-line count of files and bytes on a terminal and, on request, swaps standard error
// for a pipe that a relay thread reads. Set, Print and that thread share the counts, the shown
// flag and the terminal under one mutex, which the methods ending in Locked expect to be held.
// Other output erases the line first and lets it be drawn again after. Without a terminal nothing
// is drawn, and Print writes straight to its stream. The destructor runs Finish, which stops the
// relay before it erases the line.
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void WriteAll(int fd, const char *p, size_t cb) {
    while (cb > 0) {
        const ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        cb -= static_cast<size_t>(n);
    }
}

}  // namespace

double Elapsed(double since) { return Now() - since; }
double Clock() { return Now(); }

Progress::Progress(const std::string &label, bool blEnabled) : label_(label), start_(Now()) {
    if (!blEnabled)
        return;
    // Standard error first: standard output may be read by a program while a
    // person watches the terminal.
    if (isatty(STDERR_FILENO))
        termFd_ = STDERR_FILENO;
    else if (isatty(STDOUT_FILENO))
        termFd_ = STDOUT_FILENO;
}

Progress::~Progress() { Finish(); }

void Progress::DrawLocked() {
    char buf[256];
    snprintf(buf, sizeof(buf), "\r\033[K%s: %llu files, %s, %.1f s", label_.c_str(), files_,
             FormatSize(bytes_).c_str(), Now() - start_);
    // A long label is cut to fit buf, so the length comes from strlen; snprintf would return the
    // uncut length.
    WriteAll(OutFd(), buf, strlen(buf));
    shown_ = true;
    lastDraw_ = Now();
}

void Progress::ClearLocked() {
    if (shown_)
        WriteAll(OutFd(), "\r\033[K", 4);
    shown_ = false;
}

// While the relay runs, descriptor 2 is the pipe, so drawing there would feed the line back to the
// relay.
int Progress::OutFd() const { return termFd_ == STDERR_FILENO && savedErr_ >= 0 ? savedErr_ : termFd_; }

void Progress::Set(unsigned long long files, unsigned long long bytes) {
    if (termFd_ < 0)
        return;
    std::lock_guard<std::mutex> lock(mu_);
    files_ = files;
    bytes_ = bytes;
    // The counts are stored even when no draw is due, so the next draw shows the latest ones.
    if (!finished_ && Now() - lastDraw_ >= 0.1)
        DrawLocked();
}

void Progress::Print(FILE *to, const std::string &text) {
    if (termFd_ < 0) {
        fputs(text.c_str(), to);
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ClearLocked();
    fflush(to);
    // Written past the pipe, so the text reaches neither onLine nor a second echo.
    if (to == stderr && savedErr_ >= 0)
        WriteAll(savedErr_, text.data(), text.size());
    else {
        fputs(text.c_str(), to);
        fflush(to);
    }
    if (!finished_)
        DrawLocked();
}

void Progress::StartRelay(std::function<void(const std::string &)> onLine, bool blEcho) {
    if ((termFd_ < 0 && !onLine) || savedErr_ >= 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    fflush(stderr);
    savedErr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedErr_ < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        if (savedErr_ >= 0)
            close(savedErr_);
        savedErr_ = -1;
        close(fds[0]);
        close(fds[1]);
        return;
    }
    close(fds[1]);
    const int readFd = fds[0];
    relay_ = std::thread([this, readFd, onLine, blEcho] {
        char buf[4096];
        std::string partial;
        for (;;) {
            const ssize_t n = read(readFd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (onLine) {
                // A read can end inside a line: "ab\ncd" hands over "ab" and keeps "cd" for the
                // next read or the end.
                partial.append(buf, static_cast<size_t>(n));
                std::string::size_type start = 0, nl;
                while ((nl = partial.find('\n', start)) != std::string::npos) {
                    onLine(partial.substr(start, nl - start));
                    start = nl + 1;
                }
                partial.erase(0, start);
            }
            if (!blEcho)
                continue;
            std::lock_guard<std::mutex> lock(mu_);
            ClearLocked();
            WriteAll(savedErr_, buf, static_cast<size_t>(n));
            // After a chunk that ends mid-line the progress line stays away, or it would erase the
            // half already written.
            if (termFd_ >= 0 && !finished_ && buf[n - 1] == '\n')
                DrawLocked();
        }
        if (onLine && !partial.empty())
            onLine(partial);
        close(readFd);
    });
}

void Progress::StopRelay() {
    if (savedErr_ < 0)
        return;
    fflush(stderr);
    // Standard error back on the terminal closes the pipe's last writer.
    (void)dup2(savedErr_, STDERR_FILENO);
    // Joined before mu_ is taken, since the thread needs mu_ to echo what is left in the pipe.
    if (relay_.joinable())
        relay_.join();
    std::lock_guard<std::mutex> lock(mu_);
    close(savedErr_);
    savedErr_ = -1;
}

void Progress::Finish() {
    // Must come before the lock: StopRelay takes mu_ itself.
    StopRelay();
    std::lock_guard<std::mutex> lock(mu_);
    ClearLocked();
    finished_ = true;
}

}  // namespace vorncli
