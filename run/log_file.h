// Writing the gain log so that no reader ever sees a partial file and a failed
// run never destroys an earlier one: the content goes to a temporary file in
// the target's directory, which is renamed over the target only after every
// write, the flush to disk and the close have succeeded.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ampgain {

// The system calls used, replaceable so that tests can make them fail.
struct FileOps {
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};

FileOps system_file_ops();

// Returns an empty string on success, else the reason ("<call>: <strerror>").
// The new file gets the permissions a plain create would give (0666 less the
// umask).
std::string write_file_atomically(const std::string& path, std::string_view content,
                                  const FileOps& ops);

}  // namespace ampgain
