// Opening an ADC text file for the read loop.
#pragma once

#include <ctime>

#include "base/result.h"

namespace ampgain {

struct OpenedAdcFile {
    int fd = -1;  // the caller's to close
    std::time_t mtime = 0;
};

// Opens `path` for reading; a directory counts as unreadable (EISDIR). Fails
// with "cannot open ADC file '<path>': <reason>".
Result<OpenedAdcFile> open_adc_file(const char* path);

}  // namespace ampgain
