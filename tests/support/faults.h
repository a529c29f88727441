// Faults for whole-process tests: a child without root's privileges, and the
// preloaded library that makes chosen system calls fail (tests/support/fault_shim.cpp).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ampgain::test {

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

#ifdef AMPGAIN_FAULT_SHIM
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
#endif

}  // namespace ampgain::test
