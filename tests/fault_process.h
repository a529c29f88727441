// Helpers of the whole-process fault tests: a private directory tree, whole
// files, and ampgain.exe run as a child process with its output in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ampgain::fault {

namespace fs = std::filesystem;

// The content of a log that stands under the final name before a run; no run
// writes it, so an untouched earlier log is recognised.
inline const std::string kEarlierLog = "Channel #  Calib (mV/fC)\n 5        12.34 +/- 0.56\n";

// A directory of its own under the system's temporary directory, open to
// every user so that a child may run unprivileged in it; removed with all it
// holds at the end.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ampgain-fault-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        fs::permissions(path_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    }
    ~TempDir() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary files of the atomic log writer anywhere below `dir`.
inline std::vector<std::string> leftover_temp_files(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(".ampgain-", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

struct ProcessLaunch {
    std::vector<std::string> argv;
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
        const int out = ::open(launch.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(launch.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(launch.cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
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

inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The command line that runs `argv` as an unprivileged user: unchanged when
// the tests do not run as root, else through setpriv as uid/gid 65534
// (nobody). Empty when root has no way to drop its privileges here.
inline std::vector<std::string> unprivileged(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    if (::access(kSetpriv, X_OK) != 0) return {};
    std::vector<std::string> cmd = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

// The environment that preloads the fault library into the child, with the
// given fault settings. AddressSanitizer wants to be the first library
// loaded; the preloaded one intercepts only plain system calls, so that check
// is switched off.
inline std::vector<std::string> with_fault_library(std::vector<std::string> settings) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan == nullptr ? "" : std::string(asan) + ":";
    settings.push_back("LD_PRELOAD=" AMPGAIN_FAULT_SHIM);
    settings.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    return settings;
}

}  // namespace ampgain::fault
