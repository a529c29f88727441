/*
 * Selects kOxel for a tag containing "4mV", otherwise kTpc.
 */
#include "base/constants.h"

#include <cstring>

namespace ampgain {

int choose_config(const char* tag) {
    return std::strstr(tag, "4mV") != nullptr ? kOxel : kTpc;
}

}  // namespace ampgain
