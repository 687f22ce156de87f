#include "internal/recycle_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/guard.h"
#include "internal/sys.h"

namespace vornrecycle {

namespace {

// Set in a child of the emptying job's start right after fork, before it
// starts any thread, and never cleared there: that process and its threads
// write their lines themselves.
bool g_forkedChild = false;
// Run before each line (not in a forked child); see LogSetBeforeWrite.
void (*g_beforeWrite)() = nullptr;

constexpr char kLogSocket[] = "/dev/log";
// The message of one line, and the whole frame around it: the policy
// cleaner's reports are the longest (three paths).
constexpr size_t kMaxMessage = 16384;
constexpr size_t kMaxFrame = kMaxMessage + 256;

// Writes into a fixed buffer, cutting what does not fit.
class Frame {
public:
    Frame(char *p, size_t cb) : p_(p), cb_(cb) {}
    void Put(const char *sz, size_t cch) {
        const size_t n = cch < cb_ - len_ ? cch : cb_ - len_;
        memcpy(p_ + len_, sz, n);
        len_ += n;
    }
    void Put(const char *sz) { Put(sz, strlen(sz)); }
    void PutChar(char c) { Put(&c, 1); }
    void PutNumber(long n) {
        char sz[24];
        size_t i = sizeof(sz);
        const bool negative = n < 0;
        unsigned long u = negative ? 0ul - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
        do {
            sz[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative)
            sz[--i] = '-';
        Put(sz + i, sizeof(sz) - i);
    }
    // The text so far, NUL-terminated; false when something was cut.
    bool Finish() {
        if (len_ == cb_)
            return false;
        p_[len_] = '\0';
        return true;
    }
    size_t Size() const { return len_; }

private:
    char *p_;
    size_t cb_;
    size_t len_ = 0;
};

// szFormat with every "%m" replaced by errno's text as the untranslated
// table of the C library gives it (what syslog writes in the "C" locale),
// so that formatting never looks up a message catalogue. False when the
// format does not fit.
bool ExpandErrno(const char *szFormat, int iErrno, char *pOut, size_t cbOut) {
    Frame out(pOut, cbOut);
    for (const char *p = szFormat; *p; ++p) {
        if (p[0] != '%' || p[1] != 'm') {
            out.PutChar(*p);
            if (p[0] == '%' && p[1] == '%')
                out.PutChar(*++p);
            continue;
        }
        ++p;
        if (const char *szText = strerrordesc_np(iErrno)) {
            for (const char *t = szText; *t; ++t) {
                if (*t == '%')
                    out.PutChar('%');
                out.PutChar(*t);
            }
        } else {
            out.Put("Unknown error ");
            out.PutNumber(iErrno);
        }
    }
    return out.Finish();
}

/*
** The forked job's writer. A thread of the caller may have held the C
** library's syslog lock, or the time-zone lock that syslog takes, at the
** moment of the fork; nothing in the child would ever release either. So
** the line goes out with plain system calls on a socket of its own, opened
** and closed for the line: "<PRI>TAG[PID]: MESSAGE", with no timestamp (the
** log daemon adds its own), the tag the C library uses when the program
** names none. The message is formatted with vsnprintf into a buffer of the
** stack: numbers and strings only, which take no lock. Without a log socket
** the line is dropped, as syslog drops it.
*/
void WriteOwnLine(int iPriority, int iErrno, const char *szFormat, va_list ap) {
    char szFormatNow[1024];
    if (!ExpandErrno(szFormat, iErrno, szFormatNow, sizeof(szFormatNow)))
        return;
    char szMessage[kMaxMessage];
    if (vsnprintf(szMessage, sizeof(szMessage), szFormatNow, ap) < 0)
        return;
    char szFrame[kMaxFrame];
    Frame frame(szFrame, sizeof(szFrame));
    frame.PutChar('<');
    frame.PutNumber((iPriority & LOG_FACMASK) ? iPriority : (iPriority | LOG_USER));
    frame.PutChar('>');
    frame.Put(program_invocation_short_name);
    frame.PutChar('[');
    frame.PutNumber(static_cast<long>(getpid()));
    frame.Put("]: ");
    frame.Put(szMessage);
    (void)frame.Finish();

    const int fd = sys::Socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, kLogSocket, sizeof(kLogSocket));
    if (sys::Connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0) {
        while (sys::Send(fd, szFrame, frame.Size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    (void)close(fd);
}

}  // namespace

void LogWriteV(int iPriority, const char *szFormat, va_list ap) {
    const int savedErrno = errno;
    void (*pfn)() = g_beforeWrite;
    if (pfn && !g_forkedChild)
        pfn();  // never in a forked child: it may take a stdio lock held at the fork
    if (g_forkedChild) {
        WriteOwnLine(iPriority, savedErrno, szFormat, ap);
    } else {
        errno = savedErrno;
        vsyslog(iPriority, szFormat, ap);
    }
    errno = savedErrno;
}

void LogWrite(int iPriority, const char *szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    LogWriteV(iPriority, szFormat, ap);
    va_end(ap);
}

void LogSetBeforeWrite(void (*pfn)()) noexcept {
    g_beforeWrite = pfn;
}

void LogMarkForkedChild() noexcept {
    g_forkedChild = true;
}

void LogAt(const char *szFile, int iLine, const char *szFormat, ...) {
    const int savedErrno = errno;
    char szMessage[8192];
    va_list ap;
    va_start(ap, szFormat);
    if (g_forkedChild) {
        // "%m" of the message too without a message catalogue.
        char szFormatNow[1024];
        if (ExpandErrno(szFormat, savedErrno, szFormatNow, sizeof(szFormatNow)))
            vsnprintf(szMessage, sizeof(szMessage), szFormatNow, ap);
        else
            szMessage[0] = '\0';
    } else {
        errno = savedErrno;
        vsnprintf(szMessage, sizeof(szMessage), szFormat, ap);
    }
    va_end(ap);
    LogWrite(LOG_ERR, "%s:%d %s", szFile, iLine, szMessage);
    errno = savedErrno;
}

void GuardReport(const char *szFile, int iLine, int iCode, const char *szWhat, GuardRecord record) noexcept {
    LogWrite(LOG_ERR, "%s:%d Exception caught (%s), code=[0x%04X]", szFile, iLine, szWhat ? szWhat : "", iCode);
    if (record == GuardRecord::kCode)
        VLIBCErrSetEx(iCode, szFile, iLine);
}

}  // namespace vornrecycle
