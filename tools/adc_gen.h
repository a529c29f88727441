// Deterministic synthetic test-pulse runs in the ADC text format: frames of
// data lines separated by zero lines, one gaussian-noise baseline per channel
// and a pulse of known amplitude at every step of the detector configuration.
// The output bytes depend only on the options.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "base/constants.h"
#include "base/detector.h"
#include "base/result.h"

namespace ampgain {

inline constexpr int kGenAdcMax = 1023;
inline constexpr int kGenMaxFrameLength = 100000;
inline constexpr int kGenMaxZeroLines = 100000;
// Pulse samples relative to the peak amplitude at distance 0..kGenPulseHalfWidth
// from the peak; the pulse is zero farther out.
inline constexpr int kGenPulseHalfWidth = 3;
inline constexpr std::array<double, kGenPulseHalfWidth + 1> kGenPulseShape = {1.0, 0.55, 0.15,
                                                                              0.03};

std::array<double, kNChan> default_gains();      // mV/fC
std::array<double, kNChan> default_baselines();  // ADC counts
constexpr std::array<double, kNChan> no_channel_noise() {
    std::array<double, kNChan> n{};
    n.fill(-1.0);
    return n;
}

struct GenOptions {
    std::uint64_t seed = 1;
    int config = kTpc;    // index in the configuration table
    int frames = 50;      // negative reads as 0
    int frameLength = 0;  // data lines per frame; <= 0: the configuration's genFrameLength
    int zeroLines = 20;   // before the first frame and after every frame; negative: 0
    std::array<double, kNChan> gains = default_gains();          // mV/fC per channel
    std::array<double, kNChan> baselines = default_baselines();  // ADC counts per channel
    double noise = 1.5;  // gaussian rms in ADC counts; not > 0: no noise
    // Gaussian rms in ADC counts of a value added to every channel of a data
    // line alike (a pick-up common to the chip); not > 0: none, and the
    // random sequence is that of a run without it.
    double commonMode = 0.0;
    // Per channel: a noise rms in ADC counts that replaces `noise` (negative:
    // `noise`), a shift of every pulse in samples (positive: later), and a
    // quadratic nonlinearity c: a pulse of charge Q is gain x Q x (1 + c Q / Qmax),
    // Qmax the configuration's largest step charge.
    std::array<double, kNChan> channelNoise = no_channel_noise();
    std::array<int, kNChan> timingOffset{};
    std::array<double, kNChan> nonlinearity{};
    bool oddOnly = false;        // only odd channels pulsed
    bool evenOnly = false;       // only even channels pulsed
    bool crlf = false;           // "\r\n" line ends
    std::uint64_t minBytes = 0;  // > 0: write frames until the output holds this many bytes
};

// The noise rms of channel ch, 0 for none.
double gen_channel_noise(const GenOptions& opt, int ch);
// Whether channel ch is pulsed at all.
bool gen_pulsed(const GenOptions& opt, int ch);
// The pulse amplitude in mV that channel ch gives for `charge` fC.
double gen_pulse_mv(const GenOptions& opt, int ch, double charge);

// The data lines per frame that `opt` asks for.
int gen_frame_length(const GenOptions& opt);

// Writes the run and flushes `out`; returns false on a write error (errno as
// fwrite or fflush left it).
bool generate_run(const GenOptions& opt, std::FILE* out);
std::string generate_run_string(const GenOptions& opt);

// The command line of ampgain-gen.
struct GenCommand {
    GenOptions options;
    std::string outPath;
    bool help = false;
};

// Parses the arguments after the program name; fails with the reason the
// arguments are bad.
Result<GenCommand> parse_gen_command(std::span<const std::string_view> args);
std::string_view gen_usage();

}  // namespace ampgain
