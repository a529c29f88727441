/*
 * Runs reports as children of a small helper process, reached over one socket pair. start() forks
 * the helper, which stays in serve(); run() sends it one message per report, and wait() takes one
 * Ended per reply, in the order the children end, so callers match them by id. The socket type
 * keeps message boundaries, so no lengths are sent. start() must have succeeded before run() or
 * wait(). The destructor closes the socket, which lets the helper finish, and then reaps it.
 */
#include "campaign/report_forker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/console.h"
#ifdef AMPGAIN_CALIBRATE_IN_PROCESS
#include "report/report_command.h"
#endif

namespace ampgain::campaign {
namespace {

// The request's fields, each ended by '\0': id, report, errPath, the arguments.
constexpr std::size_t kMaxRequest = 1 << 20;

#ifdef AMPGAIN_CALIBRATE_IN_PROCESS
int report_main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // as ampgain-report's main
    Console console;
    return report::run_report_command_line(argc, argv, console);
}
#endif

// The dispositions a new program would start with: the handled signals at
// their default actions, the ignored ones still ignored.
std::array<struct sigaction, NSIG> program_dispositions() {
    std::array<struct sigaction, NSIG> all{};
    for (int s = 1; s < NSIG; ++s) {
        // A signal number the system refuses keeps its zeroed entry.
        if (::sigaction(s, nullptr, &all[s]) != 0) continue;
        // A caught signal is reset in this process too and read back, so the array holds the
        // default action in the form sigaction gives it.
        if (all[s].sa_handler != SIG_DFL && all[s].sa_handler != SIG_IGN) {
            ::signal(s, SIG_DFL);
            ::sigaction(s, nullptr, &all[s]);
        }
    }
    return all;
}

[[noreturn]] void run_child(const std::string& report, std::vector<std::string>& args,
                            const std::string& errPath, pid_t forker) {
    // The death signal covers only a parent that dies after this call; comparing the parent's pid
    // catches one that died between fork and here.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != forker) ::_exit(126);
    const int devnull = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Until the second dup2 succeeds nothing can be written to errPath, so a failed setup shows
    // only as status 126; a failed execv gives 127 and a message.
    if (devnull < 0 || err < 0 || ::dup2(devnull, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    std::vector<char*> argv = {
        const_cast<char*>(report.empty() ? "ampgain-report" : report.c_str())};
    for (std::string& a : args)
        argv.push_back(a.data());
    // execv needs the closing null pointer; the in-process call leaves it out of argc with the
    // minus one.
    argv.push_back(nullptr);
#ifdef AMPGAIN_CALIBRATE_IN_PROCESS
    if (report.empty()) {
        const int status = guarded_main("ampgain-report", report_main,
                                        static_cast<int>(argv.size()) - 1, argv.data());
        // Only the standard streams: other buffers are calibrate's.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
#endif
    ::execv(report.c_str(), argv.data());
    std::fprintf(stderr, "cannot run %s\n", report.c_str());
    ::_exit(127);
}

// The forker's loop: a child per request, a reply as each ends; it ends when
// calibrate closes the socket and the last child has ended.
[[noreturn]] void serve(int sock, pid_t calibrate) {
    // The run ends with calibrate, however calibrate ends (kill -9 too).
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != calibrate) ::_exit(126);
    // Taken before the signals below are ignored and SIGCHLD is blocked, so that children get the
    // earlier state and not the forker's own.
    const std::array<struct sigaction, NSIG> dispositions = program_dispositions();
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    // A terminal's ^C reaches the children, which end and are told about; the
    // forker stays to tell.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    // SIGCHLD, blocked above, arrives as a readable descriptor, so one poll waits for both ended
    // children and new requests. Non-blocking, so the draining read below can stop.
    const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) ::_exit(126);
    const pid_t self = ::getpid();
    std::map<pid_t, int> children;
    std::vector<char> request(kMaxRequest);
    bool open = true;
    while (open || !children.empty()) {
        // After the socket has closed, a descriptor of -1 makes poll skip this entry; otherwise
        // the hangup would wake it at once, again and again, while children still run.
        pollfd fds[2] = {{sfd, POLLIN, 0}, {open ? sock : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        signalfd_siginfo info;
        // Pending SIGCHLDs merge, so one may stand for several children. What is read is dropped,
        // and the waitpid loop finds out who ended.
        while (::read(sfd, &info, sizeof info) > 0) {
        }
        for (int ws = 0;;) {
            const pid_t pid = ::waitpid(-1, &ws, WNOHANG);
            if (pid <= 0) break;
            const auto it = children.find(pid);
            if (it == children.end()) continue;
            const ReportForker::Ended ended{it->second, ws};
            children.erase(it);
            ::send(sock, &ended, sizeof ended, MSG_NOSIGNAL);
        }
        // When poll is interrupted revents is still 0, and the loop simply goes round again.
        if (!open || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(sock, request.data(), request.size(), 0);
        if (n <= 0) {
            open = n < 0 && errno == EINTR;
            continue;
        }
        std::vector<std::string> fields;
        // Splits at the null bytes and keeps empty fields: id 7, report "", errPath "e" and
        // argument "-x" arrive as "7", "", "e", "-x". The empty report must survive, as it selects
        // the built-in copy.
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const std::string field(request.data() + at);
            at += field.size() + 1;
            fields.push_back(field);
        }
        if (fields.size() < 3) continue;
        const int id = std::atoi(fields[0].c_str());
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(sock);
            ::close(sfd);
            // Ignored signals stay ignored across execv, so the forker's settings have to be
            // undone before the report starts.
            for (int s = 1; s < NSIG; ++s)
                ::sigaction(s, &dispositions[s], nullptr);
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
            std::vector<std::string> args(fields.begin() + 3, fields.end());
            run_child(fields[1], args, fields[2], self);
        }
        // A failed fork is answered at once, so the caller still gets a reply for this id.
        if (pid < 0) {
            const ReportForker::Ended failed{id, -1};
            ::send(sock, &failed, sizeof failed, MSG_NOSIGNAL);
        } else {
            children.emplace(pid, id);
        }
    }
    ::_exit(0);
}

Error cannot_start() {
    return fail("cannot start ampgain-report");
}

}  // namespace

ReportForker::~ReportForker() {
    // Closed before waiting: the forker's loop ends only after the socket does, so the other order
    // would wait forever.
    if (socket_ >= 0) ::close(socket_);
    if (pid_ > 0) {
        int ws = 0;
        while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<void> ReportForker::start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return cannot_start();
    const pid_t calibrate = ::getpid();
    // Text still buffered at the fork would exist in both processes, and a child that flushes its
    // streams would write it a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(pair[0]);
        serve(pair[1], calibrate);
    }
    ::close(pair[1]);
    // pid_ and socket_ are both -1 here, so the destructor has nothing to close or wait for.
    if (pid_ < 0) {
        ::close(pair[0]);
        return cannot_start();
    }
    socket_ = pair[0];
    return {};
}

Result<void> ReportForker::run(int id, const std::string& report,
                               const std::vector<std::string>& args, const std::string& errPath) {
    std::string request = std::to_string(id);
    request += '\0';
    for (const std::string* f : {&report, &errPath}) {
        request += *f;
        request += '\0';
    }
    // No field may contain a null byte, since the forker would split it there.
    for (const std::string& a : args) {
        request += a;
        request += '\0';
    }
    // A longer message would be cut to the forker's buffer on receipt, and the rest lost.
    if (request.size() > kMaxRequest) return cannot_start();
    for (;;) {
        const ssize_t n = ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(request.size())) return {};
        if (n < 0 && errno == EINTR) continue;
        return cannot_start();
    }
}

std::optional<ReportForker::Ended> ReportForker::wait() {
    Ended ended;
    for (;;) {
        const ssize_t n = ::recv(socket_, &ended, sizeof ended, 0);
        if (n == static_cast<ssize_t>(sizeof ended)) return ended;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

}  // namespace ampgain::campaign
