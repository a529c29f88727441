// The whole calibration in memory: the input bytes are the ADC file, run
// through both detector configurations. Each run's gain log must be
// well-formed, agree with the fits it was written from, and come out the same
// when the bytes arrive in short reads of varying length, as from a pipe.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "driver/calibration.h"
#include "gain/gain_fit.h"
#include "tests/support/log_checks.h"
#include "waveform/byte_source.h"

namespace {

using namespace ampgain;

// Hands out the bytes in pieces of 1 to 4096 bytes, lengths from a fixed
// pseudo-random sequence seeded by the input.
class ChunkedSource final : public ByteSource {
  public:
    ChunkedSource(std::string_view bytes, std::uint64_t seed) : bytes_(bytes), state_(seed | 1) {}

    long read(char* dst, std::size_t n) override {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        const std::size_t k = std::min({n, bytes_.size(), 1 + state_ % 4096});
        std::memcpy(dst, bytes_.data(), k);
        bytes_.remove_prefix(k);
        return static_cast<long>(k);
    }

  private:
    std::string_view bytes_;
    std::uint64_t state_;
};

[[noreturn]] void fail(int idetConfig, const std::string& what, const std::string& log) {
    std::fprintf(stderr, "calibration_fuzz: %s: %s\n--- gain log ---\n%s--- end ---\n",
                 detector_config(idetConfig).label, what.c_str(), log.c_str());
    std::abort();
}

std::string run(ByteSource& source, int idetConfig, AdcReader& reader, Calibration& cal) {
    cal = Calibration{};
    calibrate(source, idetConfig, reader, cal);
    return format_gain_log(cal.fits);
}

// Every fitted channel has its record, with the fit's own numbers, and no
// other channel has one.
void check_against_fits(int idetConfig, const Calibration& cal, const std::string& log) {
    std::string expected(kExpectedLogHeader);
    for (int ch = 0; ch < kNChan; ++ch) {
        const ChannelGain& c = cal.fits.channel[ch];
        if (c.status != ChannelStatus::Fitted) continue;
        char line[1024];  // room for two doubles of 309 digits
        std::snprintf(line, sizeof line, "%2d%7s %5.2f +/- %3.2f\n", ch, "", c.fit.p1, c.fit.e1);
        expected += line;
    }
    if (log != expected) fail(idetConfig, "log differs from the fitted channels", log);
    if (cal.read.frames == 0 && log.size() != kExpectedLogHeader.size()) {
        fail(idetConfig, "records without an analysed frame", log);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AdcReader reader;
    static auto cal = std::make_unique<Calibration>();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::uint64_t seed = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 64); ++i) {
        seed = (seed ^ data[i]) * 0x100000001b3u;
    }

    for (const int idetConfig : {kTpc, kOxel}) {
        MemorySource whole(bytes);
        const std::string log = run(whole, idetConfig, reader, *cal);
        const std::string problem = gain_log_problem(log);
        if (!problem.empty()) fail(idetConfig, problem, log);
        check_against_fits(idetConfig, *cal, log);
        // Too short to hold a line of kMaxLineLength, and memory does not fail.
        if (size < kMaxLineLength && cal->read.stop != ReadStop::EndOfInput) {
            fail(idetConfig, "reading stopped early", log);
        }

        ChunkedSource pieces(bytes, seed);
        const std::string again = run(pieces, idetConfig, reader, *cal);
        if (again != log) fail(idetConfig, "short reads give another log:\n" + again, log);
    }
    return 0;
}
