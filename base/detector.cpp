/*
 * Finds detector configurations by index, label, limits section or tag, and puts the selection
 * rules into words for messages. Every function reads the table through detector_configs() on each
 * call, so lookups and texts follow the rows linked in. The searches go in table order and the
 * first match wins.
 */
#include "base/detector.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace ampgain {
namespace {

// 11, 12 and 13 are tested before the last digit, so 12 gives "12th" but 3 gives "3rd" and 22
// "22nd".
std::string ordinal(int n) {
    const int tens = n % 100;
    const char* suffix = tens >= 11 && tens <= 13 ? "th"
                         : n % 10 == 1            ? "st"
                         : n % 10 == 2            ? "nd"
                         : n % 10 == 3            ? "rd"
                                                  : "th";
    return std::to_string(n) + suffix;
}

}  // namespace

const DetectorConfig& detector_config(int idetConfig) {
    const std::span<const DetectorConfig> configs = detector_configs();
    if (idetConfig < 0 || static_cast<std::size_t>(idetConfig) >= configs.size())
        throw std::out_of_range("no detector configuration " + std::to_string(idetConfig));
    return configs[static_cast<std::size_t>(idetConfig)];
}

int config_by_label(std::string_view label) {
    const std::span<const DetectorConfig> configs = detector_configs();
    for (std::size_t i = 0; i < configs.size(); ++i)
        if (label == configs[i].label) return static_cast<int>(i);
    return -1;
}

int config_by_section(std::string_view section) {
    const std::span<const DetectorConfig> configs = detector_configs();
    for (std::size_t i = 0; i < configs.size(); ++i)
        if (section == configs[i].limitsSection) return static_cast<int>(i);
    return -1;
}

// A row without a marker is only remembered, so a marker in a later row still wins: with the
// shipped table "run_4mV" gives 1 and "run" gives 0. The result is -1 if nothing matches and every
// row has a marker.
int choose_config(const char* tag) {
    const std::span<const DetectorConfig> configs = detector_configs();
    int fallback = -1;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const char* marker = configs[i].tagMarker;
        // The empty marker needs its own branch, since strstr() finds "" in every tag.
        if (*marker == '\0') {
            if (fallback < 0) fallback = static_cast<int>(i);
        } else if (std::strstr(tag, marker) != nullptr) {
            return static_cast<int>(i);
        }
    }
    return fallback;
}

std::string configs_text() {
    const std::span<const DetectorConfig> configs = detector_configs();
    std::string text;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        // " or " goes before the last entry only; three rows read "0 (A), 1 (B) or 2 (C)".
        if (i > 0) text += i + 1 == configs.size() ? " or " : ", ";
        text += std::to_string(i) + " (" + configs[i].label + ")";
    }
    return text;
}

std::string choose_config_text() {
    std::string text;
    const char* fallback = "";
    for (const DetectorConfig& c : detector_configs()) {
        if (*c.tagMarker == '\0') {
            // Keeps the first row without a marker, as choose_config does.
            if (*fallback == '\0') fallback = c.label;
        } else {
            text += std::string("\"") + c.tagMarker + "\" in it: " + c.label + ", ";
        }
    }
    return text + "else " + fallback;
}

std::string baseline_window_text(const DetectorConfig& config) {
    if (config.baseline == BaselineFrom::Start)
        return "samples " + std::to_string(kFirstPed) + " to " + std::to_string(kLastPed);
    // Matches baseline_sample(): in a frame of 230 samples it runs from index 227, the 3rd last,
    // down to 218, the 12th last.
    return "the " + ordinal(kLastPed) + " to " + ordinal(kFirstPed) + " last sample of each frame";
}

}  // namespace ampgain
