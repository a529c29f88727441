// The limits file for any bytes: it is read or refused with one message of the
// form "<file>:<line>: ...", and what is read holds only finite limits, with
// every window's low end at or below its high end.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acceptance/limits.h"

namespace {

using ampgain::acceptance::Window;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_window(const std::optional<Window>& w) {
    if (w) check(std::isfinite(w->low) && std::isfinite(w->high) && w->low <= w->high);
}

void check_max(const std::optional<double>& v) {
    if (v) check(std::isfinite(*v) && *v >= 0.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ampgain::Result<ampgain::acceptance::Limits> parsed =
        ampgain::acceptance::parse_limits(text, "qa.toml");
    if (!parsed) {
        check(parsed.error().message.rfind("qa.toml:", 0) == 0);
        return 0;
    }
    const ampgain::acceptance::Limits& limits = *parsed;
    check(limits.hash.size() == 32);
    for (const auto& config : limits.config) {
        const auto& c = config.channel;
        check_window(c.gainMvPerFc);
        check_window(c.peakTimeSamples);
        for (const auto* v :
             {&c.maxGainErrorMvPerFc, &c.minPulseMv, &c.maxChi2PerNdf, &c.maxMedianDeviationPercent,
              &c.maxMedianDeviationSigmas, &c.minRobustSigmaPercent, &c.maxNoiseAdc,
              &c.maxEncElectrons, &c.maxNoiseOverMedian, &c.noiseOverMedianAboveAdc,
              &c.maxInlPercent, &c.maxPeakTimeOffsetSamples, &c.maxGainChangePercent,
              &c.maxGainPull}) {
            check_max(*v);
        }
        check_window(config.chip.medianGainMvPerFc);
        check_max(config.chip.maxGainSpreadPercent);
        if (config.chip.maxBadChannels) {
            check(*config.chip.maxBadChannels >= 0 && *config.chip.maxBadChannels <= 32);
        }
    }
    return 0;
}
