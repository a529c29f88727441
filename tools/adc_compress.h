// Compressing ADC text as each codec's command-line tool writes it (with the
// tool's checksum), for the tests and benchmarks of compressed input.
#pragma once

#include <string>

#include "base/result.h"
#include "waveform/decoded_source.h"

namespace ampgain {

// `level` 0 takes the tool's default (gzip 6, zstd 3, xz 6, bzip2 9); fails
// when the codec does. Codec::Plain returns the text.
Result<std::string> compress_text(Codec codec, const std::string& text, int level = 0);

}  // namespace ampgain
