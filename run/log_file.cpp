/*
 * Writes a file by way of a temporary one. `failure` holds the first error and switches off the
 * later steps, except that the descriptor is still closed and the temporary file removed.
 */
#include "run/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ampgain {
namespace {

mode_t creation_mode() {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string reason(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

FileOps system_file_ops() {
    return FileOps{::write, ::fsync, ::close, ::rename};
}

std::string write_file_atomically(const std::string& path, std::string_view content,
                                  const FileOps& ops) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // In the target's own folder, because rename cannot cross file systems.
    const std::string tmpl = dir + "/.ampgain-XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');

    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return reason("cannot create a file in its directory", errno);

    std::string failure;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0 && failure.empty()) {
        const ssize_t n = ops.write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write that accepts nothing is reported as an I/O error; otherwise the loop would not
        // end.
        if (n <= 0) {
            failure = reason("write", n < 0 ? errno : EIO);
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // mkostemp creates the file with mode 0600.
    if (failure.empty() && ::fchmod(fd, creation_mode()) != 0) failure = reason("chmod", errno);
    if (failure.empty() && ops.fsync(fd) != 0) failure = reason("fsync", errno);
    if (ops.close(fd) != 0 && failure.empty()) failure = reason("close", errno);
    if (failure.empty() && ops.rename(tmp.data(), path.c_str()) != 0) {
        failure = reason("rename", errno);
    }
    if (!failure.empty()) ::unlink(tmp.data());
    return failure;
}

}  // namespace ampgain
