// Preloaded into ampgain.exe by the fault tests (LD_PRELOAD): makes chosen
// system calls fail the way a broken disk, a full file system or a permission
// problem would, chosen by environment variables:
//   AMPGAIN_FAULT_OPEN_EACCES=<path>   open of exactly <path> fails with EACCES
//   AMPGAIN_FAULT_READ_EIO=<path>      reads of <path> fail with EIO once
//   AMPGAIN_FAULT_READ_AFTER=<n>         <n> bytes have been delivered (default 0)
//   AMPGAIN_FAULT_CREATE_ERRNO=<e>     creating a ".ampgain-" temporary file fails with errno <e>
//   AMPGAIN_FAULT_ENOSPC_AFTER=<n>     writes to a ".ampgain-" file fail with ENOSPC once it
//                                      holds <n> bytes (the write that crosses it is cut short)
//   AMPGAIN_FAULT_FSYNC_EIO=1          fsync of a ".ampgain-" file fails with EIO
//   AMPGAIN_FAULT_DELAY_MS=<ms>        write and fsync of a ".ampgain-" file first sleep <ms>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0' ? fallback : std::strtol(v, nullptr, 10);
}

bool is_temporary_log(int fd) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    return std::strncmp(base == nullptr ? target : base + 1, ".ampgain-", 9) == 0;
}

void delay_if_asked() {
    const long ms = env_number("AMPGAIN_FAULT_DELAY_MS", 0);
    if (ms <= 0) return;
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool open_refused(const char* path) {
    const char* refused = std::getenv("AMPGAIN_FAULT_OPEN_EACCES");
    return refused != nullptr && path != nullptr && std::strcmp(refused, path) == 0;
}

// The descriptor of the file whose reads fail, and the bytes it delivered.
int gFailingFd = -1;
long gDelivered = 0;

// An open of `path` through `real`: refused if asked, and the descriptor
// remembered if its reads are to fail.
template <class Real>
int intercepted_open(const char* path, Real real) {
    if (open_refused(path)) {
        errno = EACCES;
        return -1;
    }
    const int fd = real();
    const char* failing = std::getenv("AMPGAIN_FAULT_READ_EIO");
    if (fd >= 0 && failing != nullptr && path != nullptr && std::strcmp(failing, path) == 0) {
        gFailingFd = fd;
        gDelivered = 0;
    }
    return fd;
}

mode_t mode_argument(int flags, va_list args) {
    const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return takesMode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int create_refused(const char* tmpl) {
    const long e = env_number("AMPGAIN_FAULT_CREATE_ERRNO", 0);
    if (e <= 0 || std::strstr(tmpl, "/.ampgain-") == nullptr) return 0;
    errno = static_cast<int>(e);
    return -1;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static auto real = next_symbol<int (*)(const char*, int, ...)>("open");
    return intercepted_open(path, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static auto real = next_symbol<int (*)(const char*, int, ...)>("open64");
    return intercepted_open(path, [&] { return real(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static auto real = next_symbol<int (*)(int, const char*, int, ...)>("openat");
    return intercepted_open(path, [&] { return real(dirfd, path, flags, mode); });
}

ssize_t read(int fd, void* buf, size_t n) {
    static auto real = next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    if (fd >= 0 && fd == gFailingFd) {
        const long left = env_number("AMPGAIN_FAULT_READ_AFTER", 0) - gDelivered;
        if (left <= 0) {
            gFailingFd = -1;
            errno = EIO;
            return -1;
        }
        if (n > static_cast<size_t>(left)) n = static_cast<size_t>(left);
        const ssize_t got = real(fd, buf, n);
        if (got > 0) gDelivered += got;
        return got;
    }
    return real(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd <= 2 || !is_temporary_log(fd)) return real(fd, buf, n);
    delay_if_asked();
    const long limit = env_number("AMPGAIN_FAULT_ENOSPC_AFTER", -1);
    if (limit >= 0) {
        const off_t size = ::lseek(fd, 0, SEEK_CUR);
        const long room = size < 0 ? 0 : limit - static_cast<long>(size);
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
    }
    return real(fd, buf, n);
}

int fsync(int fd) {
    static auto real = next_symbol<int (*)(int)>("fsync");
    if (fd > 2 && is_temporary_log(fd)) {
        delay_if_asked();
        if (env_number("AMPGAIN_FAULT_FSYNC_EIO", 0) != 0) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}

int mkostemp(char* tmpl, int flags) {
    if (create_refused(tmpl) != 0) return -1;
    static auto real = next_symbol<int (*)(char*, int)>("mkostemp");
    return real(tmpl, flags);
}

int mkostemp64(char* tmpl, int flags) {
    if (create_refused(tmpl) != 0) return -1;
    static auto real = next_symbol<int (*)(char*, int)>("mkostemp64");
    return real(tmpl, flags);
}

int mkstemp(char* tmpl) {
    if (create_refused(tmpl) != 0) return -1;
    static auto real = next_symbol<int (*)(char*)>("mkstemp");
    return real(tmpl);
}

}  // extern "C"
