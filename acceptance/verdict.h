// The verdict of a chip against QA limits: every channel passes or fails with
// its reasons; the chip is PASS, FAIL or INCOMPLETE.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acceptance/chip_measurement.h"
#include "acceptance/limits.h"
#include "acceptance/measurement.h"

namespace ampgain::acceptance {

enum class ChipVerdictKind { Pass, Fail, Incomplete };

enum class ChannelVerdictKind {
    Pass,
    Fail,
    NotJudged,  // no data, or not measured (the unpulsed half of an odd or even run)
};

struct ReferenceComparison {
    double gain = 0.0;
    std::optional<double> gainError;
    std::optional<double> changePercent;  // (gain - reference) / |reference|; none for 0
    std::optional<double> pull;           // (gain - reference) / sqrt(error² + reference error²)
};

struct ChannelVerdict {
    ChannelVerdictKind kind = ChannelVerdictKind::Pass;
    std::vector<std::string> reasons;  // "gain low", "no pulse", "noise", ...
    std::optional<ReferenceComparison> reference;
};

struct ChipVerdict {
    ChipVerdictKind kind = ChipVerdictKind::Pass;
    std::vector<std::string> reasons;  // chip rules that failed, and why it is incomplete
    std::vector<int> badChannels;      // failing channels, increasing
    std::array<ChannelVerdict, kNChan> channels;
    std::optional<double> medianGain;     // over the pulsed channels with a gain
    std::optional<double> spreadPercent;  // robust sigma / |median|
    // "verdict = FAIL (3 channels: 7 gain low, 13 no pulse, 21 noise)"
    std::string line;
};

ChipVerdict judge(const ChipMeasurement& chip, const ConfigLimits& limits,
                  const Reference* reference = nullptr);

const char* verdict_name(ChipVerdictKind kind);

// One chip measurement of `runs` (oldest first, see assemble_chip), judged.
struct MeasurementVerdict {
    AssembledChip assembled;
    ChipVerdict verdict;
};
MeasurementVerdict judge_runs(std::span<const ChipMeasurement> runs, const ConfigLimits& limits,
                              const Reference* reference = nullptr);

}  // namespace ampgain::acceptance
