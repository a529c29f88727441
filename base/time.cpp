/*
 * Formats times through a tm on the stack, so that calls on several threads share nothing.
 */
#include "base/time.h"

namespace ampgain {

std::string utc_time(std::time_t t) {
    std::tm tm{};
    char text[32] = "";
    if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string utc_now() {
    return utc_time(std::time(nullptr));
}

}  // namespace ampgain
