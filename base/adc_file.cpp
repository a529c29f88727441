/*
 * Opens an ADC file read-only and returns the descriptor with the modification time read through
 * it, so both belong to one file even if the path is replaced meanwhile.
 */
#include "base/adc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ampgain {

Result<OpenedAdcFile> open_adc_file(const char* path) {
    const auto refused = [path](int err) {
        return fail("cannot open ADC file '%s': %s", path, std::strerror(err));
    };
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return refused(err);
    }
    // A read-only open() succeeds on a directory, so it is refused here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return refused(EISDIR);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return OpenedAdcFile{fd, st.st_mtime};
}

}  // namespace ampgain
