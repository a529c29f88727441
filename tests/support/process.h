// The built programs (or any program on PATH) run as child processes, with
// their output collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace ampgain::test {

struct ProcessLaunch {
    std::vector<std::string> argv;  // argv[0]: a path, or a name looked up in PATH
    fs::path cwd;
    std::vector<std::string> env;  // "NAME=value", added to (or replacing in) the test's own
    fs::path outPath;              // standard output and error go to these files
    fs::path errPath;
};

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

inline pid_t start_process(const ProcessLaunch& launch) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& add : launch.env)
            replaced |= add.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> argv;
    for (const std::string& a : launch.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child starts with the dispositions and mask a shell would give
        // it, whatever the test runner ignores or blocks.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int out = ::open(launch.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(launch.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(launch.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

inline ProcessResult wait_process(pid_t pid, const ProcessLaunch& launch) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    ProcessResult r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.out = read_file(launch.outPath);
    r.err = read_file(launch.errPath);
    return r;
}

inline ProcessResult run_process(const ProcessLaunch& launch) {
    return wait_process(start_process(launch), launch);
}

// Runs `args` in `cwd`, its output collected in a folder of its own, so that
// `cwd` holds only what the program wrote; exit status 127 when the program
// cannot be started.
inline ProcessResult run_in(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::vector<std::string>& env = {}) {
    const TempDir output;
    return run_process({args, cwd, env, output.path() / "stdout", output.path() / "stderr"});
}

}  // namespace ampgain::test
