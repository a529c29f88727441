/*
 * Puts the gain log beside the ADC file. check_log_names is a separate step: gain_log_path formats
 * whatever chip and tag it is given.
 */
#include "base/log_naming.h"

#include <cstring>

#include "base/console.h"

namespace ampgain {

std::string gain_log_path(const std::string& adcfilename, const char* chip, const char* tag) {
    // For "/a.txt" slash is 0 and dir is empty, which gives "/gain_korvo7_x.log" in the root
    // directory.
    const std::size_t slash = adcfilename.find_last_of("/");
    const std::string dir = slash == std::string::npos ? "." : adcfilename.substr(0, slash);
    return format_message("%s/gain_korvo%s_%s.log", dir.c_str(), chip, tag);
}

Result<void> check_log_names(const char* chip, const char* tag) {
    if (std::strchr(chip, '/') != nullptr) {
        return fail_with(kExitUsage, "chip identifier '%s' contains '/'", chip);
    }
    if (std::strchr(tag, '/') != nullptr) {
        return fail_with(kExitUsage, "configuration tag '%s' contains '/'", tag);
    }
    return {};
}

}  // namespace ampgain
