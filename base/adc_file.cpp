#include "base/adc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ampgain {

int open_adc_file(const char* path, int& err, std::time_t* mtime) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        ::close(fd);
        return -1;
    }
    if (mtime != nullptr) *mtime = st.st_mtime;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

}  // namespace ampgain
