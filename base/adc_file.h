// Opening an ADC text file for the read loop.
#pragma once

#include <ctime>

namespace ampgain {

// Opens `path` for reading; a directory counts as unreadable (EISDIR). Returns
// the descriptor, or -1 with the reason in `err`. `mtime`, if given, gets the
// file's modification time.
int open_adc_file(const char* path, int& err, std::time_t* mtime = nullptr);

}  // namespace ampgain
