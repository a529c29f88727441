// Writing an output file so that no reader ever sees a partial file and a
// failed run never destroys an earlier one: the content goes to a temporary
// file ".ampgain-XXXXXX" in the target's directory, which is renamed over the
// target only after every write, the flush to disk and the close have
// succeeded.
//
// The temporary file of an output that is not committed is removed: when its
// PendingFile goes away, and when SIGINT, SIGTERM or SIGHUP end the process
// (the signal then ends the process as it would have; a signal the process
// ignores stays ignored). SIGXFSZ is ignored, so that a file-size limit makes
// the write fail with "File too large" like a full disk. A process killed
// with SIGKILL leaves its temporary file; no later run removes such a file,
// since it cannot tell it from one that another run is writing at that moment.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ampgain {

// The system calls used, replaceable so that tests can make them fail.
struct FileOps {
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
};

FileOps system_file_ops();

class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file for `path`; fails with the reason ("cannot
    // create a file in its directory: <strerror>").
    Result<void> create(const std::string& path);
    // Writes `content` and renames the file over the target; fails with the
    // reason ("<call>: <strerror>"); the temporary file is gone either way.
    // The new file gets the permissions a plain create would give (0666 less
    // the umask).
    Result<void> commit(std::string_view content, const FileOps& ops = system_file_ops());

    const std::string& path() const { return path_; }

    // The temporary file, removed through its directory, opened when the file
    // was created: also when the directory has been moved meanwhile.
    struct Temporary {
        std::string path;            // as created, "<dir>/.ampgain-XXXXXX"
        const char* name = nullptr;  // its last component, inside `path`
        int dirFd = -1;
    };

  private:
    void discard();
    void release();

    std::string path_;
    std::unique_ptr<Temporary> temporary_;  // its address is known to the signal handler
    int slot_ = -1;
    int fd_ = -1;
};

// create() and commit() in one.
Result<void> write_file_atomically(const std::string& path, std::string_view content,
                                   const FileOps& ops = system_file_ops());

}  // namespace ampgain
