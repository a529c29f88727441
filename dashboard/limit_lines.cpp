/*
 * Turns QA limits into the values drawn as lines, with a note for the page. The chips' latest runs
 * supply the configurations and the limits files in play; the limits are then read, and the lines
 * are looked up last, once a single configuration is established. Declining to draw is a success
 * with empty lines and a note that may be empty; an unreadable explicit path is an error.
 */
#include "dashboard/limit_lines.h"

#include <set>

namespace ampgain::dashboard {

LimitLines limit_lines(const acceptance::Limits& limits, const std::string& config) {
    LimitLines l;
    const int idet = config_by_label(config);
    // An unknown label must leave here, before its negative index reaches for_config.
    if (idet < 0) return l;
    const acceptance::ConfigLimits& c = limits.for_config(idet);
    if (c.channel.gainMvPerFc) {
        l.gainLow = c.channel.gainMvPerFc->low;
        l.gainHigh = c.channel.gainMvPerFc->high;
    }
    if (c.chip.medianGainMvPerFc) {
        l.chipGainLow = c.chip.medianGainMvPerFc->low;
        l.chipGainHigh = c.chip.medianGainMvPerFc->high;
    }
    l.encMax = c.channel.maxEncElectrons;
    return l;
}

Result<DrawnLimits> limits_to_draw(const CampaignView& view, const std::string& explicitPath) {
    DrawnLimits out;
    std::set<std::string> configs;
    // Path and hash are kept as a pair, so one path judged with two contents counts as two files
    // and nothing is drawn.
    std::set<std::pair<std::string, std::string>> files;
    for (const ChipSummary& chip : view.chips) {
        const RunResult& r = view.runs[chip.latest];
        configs.insert(r.config);
        files.insert({r.limitsPath, r.limitsHash});
    }
    acceptance::Limits limits;
    if (!explicitPath.empty()) {
        Result<acceptance::Limits> read = acceptance::read_limits(explicitPath);
        if (!read) return std::move(read).error();
        limits = std::move(*read);
        out.note = "limits drawn from " + explicitPath;
    } else {
        // No chips, or one shared pair with an empty path, gives an empty note.
        if (files.size() != 1 || files.begin()->first.empty()) {
            out.note = files.size() > 1
                           ? "limits not drawn: the chips were judged with different files"
                           : "";
            return out;
        }
        const auto& [path, hash] = *files.begin();
        Result<acceptance::Limits> read = acceptance::read_limits(path);
        if (read) limits = std::move(*read);
        // Comparing the hash stops lines from an edited file being shown beside verdicts made with
        // its earlier content.
        if (!read || limits.hash != hash) {
            out.note =
                "limits not drawn: " + path + " is not here as it was when the chips were judged";
            return out;
        }
        out.note = "limits drawn from " + path;
    }
    // This holds for an explicit file too, and replaces the note set above.
    if (configs.size() != 1) {
        out.note = "limits not drawn: the campaign holds more than one configuration";
        return out;
    }
    out.lines = limit_lines(limits, *configs.begin());
    out.note += " (" + *configs.begin() + ")";
    return out;
}

}  // namespace ampgain::dashboard
