/*
 * Writes output through a temporary file that replaces its target by a rename. create() makes the
 * file and enters it in a process-wide table, commit() writes, flushes, closes and renames it, and
 * discard() removes whatever was not committed. The signal handler reads the same table, so each
 * change to a file and its entry is made with the ending signals blocked. A PendingFile owns its
 * descriptor, its directory's descriptor and its slot, and a move hands over all three.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace ampgain {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary files being written, for the signal handler. A file beyond
// the last slot is still written, only not removed on a signal.
constexpr int kSlots = 64;
std::atomic<const PendingFile::Temporary*> gTemporaries[kSlots];

// Does only what is allowed in a signal handler: atomic loads, unlinkat, signal and raise. No
// allocation, no locks.
extern "C" void remove_temporaries_and_end(int sig) {
    for (std::atomic<const PendingFile::Temporary*>& slot : gTemporaries) {
        const PendingFile::Temporary* t = slot.load();
        if (t != nullptr) ::unlinkat(t->dirFd, t->name, 0);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered, with its default action, once the handler returns
}

// On every call, not once: a child process that put its signals back to their
// default actions, as a new program starts, gets the handler again.
void install_signal_handling() {
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_end;
    // The ending signals are blocked while the handler runs, so a second one cannot interrupt the
    // removal.
    sigemptyset(&action.sa_mask);
    for (const int s : kEndingSignals)
        sigaddset(&action.sa_mask, s);
    for (const int s : kEndingSignals) {
        struct sigaction old {};
        // Only a default action is replaced; a signal that is ignored or has another handler stays
        // as it is.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            ::sigaction(s, &action, nullptr);
        }
    }
    struct sigaction old {};
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        ::signal(SIGXFSZ, SIG_IGN);
    }
}

// Holds off the ending signals while a temporary file appears or disappears
// and the handler's table changes with it.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kEndingSignals)
            sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    // Restores the earlier mask instead of unblocking, so nested holds and signals the caller had
    // blocked keep their state.
    ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  private:
    sigset_t old_;
};

int take_slot(const PendingFile::Temporary* t) {
    for (int i = 0; i < kSlots; ++i) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's content.
        // The exchange keeps two threads from claiming one slot.
        const PendingFile::Temporary* none = nullptr;
        if (gTemporaries[i].compare_exchange_strong(none, t)) return i;
    }
    return -1;
}

// mkostemp() creates files with mode 0600, so commit() sets the usual one. The umask can be read
// only by setting it, hence the two calls; a umask of 022 gives 0644.
mode_t creation_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

Error reason(const char* what, int err) {
    return fail("%s: %s", what, std::strerror(err));
}

}  // namespace

FileOps system_file_ops() {
    return FileOps{::write, ::fsync, ::close, ::rename};
}

PendingFile::~PendingFile() {
    discard();
}

// The Temporary itself does not move in memory, so the address in the handler's table stays valid.
// The source is left with -1 for slot and descriptor and has nothing to clean up.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      slot_(std::exchange(other.slot_, -1)),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        slot_ = std::exchange(other.slot_, -1);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Result<void> PendingFile::create(const std::string& path) {
    discard();
    install_signal_handling();
    path_ = path;
    const std::size_t slash = path.find_last_of('/');
    auto t = std::make_unique<Temporary>();
    t->path = (slash == std::string::npos ? "." : path.substr(0, slash)) + "/.ampgain-XXXXXX";
    // Points into the path's buffer. mkostemp() replaces the X's in place, so the pointer then
    // shows the real name; the path must not be reassigned afterwards.
    t->name = t->path.c_str() + t->path.size() - std::strlen(".ampgain-XXXXXX");

    // Held until the return: a signal between mkostemp() and take_slot() would leave a file the
    // handler does not know.
    const EndingSignalsHeld held;
    const std::string dir = t->path.substr(0, t->path.size() - std::strlen("/.ampgain-XXXXXX"));
    // For "/out.csv" the directory part is empty and means the root; "out.csv" uses ".".
    t->dirFd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (t->dirFd >= 0) fd_ = ::mkostemp(t->path.data(), O_CLOEXEC);
    if (t->dirFd < 0 || fd_ < 0) {
        const int err = errno;
        if (t->dirFd >= 0) ::close(t->dirFd);
        return reason("cannot create a file in its directory", err);
    }
    temporary_ = std::move(t);
    slot_ = take_slot(temporary_.get());
    return {};
}

Result<void> PendingFile::commit(std::string_view content, const FileOps& ops) {
    // No open file: create() was not called or failed, or the file was already committed or moved
    // away.
    if (fd_ < 0) return reason("write", EBADF);
    std::optional<Error> failure;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ops.write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A short write continues with the rest. A result of 0 counts as EIO, since trying again
        // could loop forever.
        if (n <= 0) {
            failure = reason("write", n < 0 ? errno : EIO);
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The mode is set before the rename, so the target never appears with the temporary file's
    // permissions.
    if (!failure && ::fchmod(fd_, creation_mode()) != 0) failure = reason("chmod", errno);
    if (!failure && ops.fsync(fd_) != 0) failure = reason("fsync", errno);
    // Closes after a failure too, but the first failure is the one reported. fd_ is cleared first
    // so that discard() does not close it again.
    if (ops.close(std::exchange(fd_, -1)) != 0 && !failure) failure = reason("close", errno);
    if (!failure) {
        // Once renamed, the temporary name is no longer this file's, so no signal may come before
        // its slot is cleared.
        const EndingSignalsHeld held;
        if (ops.rename(temporary_->path.c_str(), path_.c_str()) != 0) {
            failure = reason("rename", errno);
        } else {
            release();
        }
    }
    // After a successful rename nothing is left to remove; after a failure this deletes the
    // temporary file.
    discard();
    if (failure) return std::move(*failure);
    return {};
}

// Gives up the bookkeeping without touching the file on disk. The slot is cleared before the
// Temporary is freed, or the handler could read freed memory.
void PendingFile::release() {
    if (slot_ >= 0) gTemporaries[slot_].store(nullptr);
    slot_ = -1;
    if (temporary_ != nullptr) ::close(temporary_->dirFd);
    temporary_.reset();
}

void PendingFile::discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (temporary_ == nullptr) return;
    const EndingSignalsHeld held;
    ::unlinkat(temporary_->dirFd, temporary_->name, 0);
    release();
}

Result<void> write_file_atomically(const std::string& path, std::string_view content,
                                   const FileOps& ops) {
    // Its destructor cleans up on every return path.
    PendingFile file;
    if (Result<void> created = file.create(path); !created) return created;
    return file.commit(content, ops);
}

}  // namespace ampgain
