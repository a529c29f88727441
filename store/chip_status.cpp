/*
 * Turns stored runs into one status per chip and into a run-by-run list of channel changes. Runs
 * are grouped by chip, the chip's latest run picks the group that makes up its measurement, and
 * that group is assembled and judged into verdict, medians and channel values. Loading goes in two
 * passes: first the runs without channels, then the channels of the latest measurements, from
 * memory or from the database. Runs are passed on as pointers into the caller's vector, which must
 * outlive them and keep its elements in place, and their order decides which run counts as latest.
 */
#include "store/chip_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "acceptance/verdict.h"
#include "store/store_internal.h"

namespace ampgain::store {
namespace {

using acceptance::tag_base;

// A chip's runs in load_runs order.
std::map<std::string, std::vector<const StoredRun*>> runs_by_chip(
    const std::vector<StoredRun>& runs) {
    // A chip enters the map with its first run, so no list is empty and back() on one is valid.
    std::map<std::string, std::vector<const StoredRun*>> chips;
    for (const StoredRun& r : runs)
        chips[r.record.chip].push_back(&r);
    return chips;
}

// The runs of the chip's latest measurement: its latest run's configuration
// and tag base, oldest first.
std::vector<const StoredRun*> measurement_runs(const std::vector<const StoredRun*>& chipRuns) {
    // Needs a non-empty list. The last run always matches itself, so the result is never empty
    // either.
    const RunRecord& last = chipRuns.back()->record;
    const std::string base = tag_base(last.tag);
    std::vector<const StoredRun*> out;
    // The whole history is scanned, not just its tail: an older run with the same configuration
    // and base belongs to the group even when other runs lie between.
    for (const StoredRun* r : chipRuns)
        if (r->record.idetConfig == last.idetConfig && tag_base(r->record.tag) == base)
            out.push_back(r);
    return out;
}

// Names a measurement by the runs that supplied channels; needs at least one. The single-tag test
// comes before the halves test, so two repeats of the same half keep their own tag instead of
// becoming "odd+even". Unrelated tags are joined sorted and without duplicates: t2, t1, t2 gives
// "t1+t2".
std::string measurement_name(const std::vector<const StoredRun*>& used) {
    if (used.size() == 1) return used[0]->record.tag;
    std::set<std::string> tags;
    bool halves = true;
    for (const StoredRun* r : used) {
        tags.insert(r->record.tag);
        halves = halves && acceptance::tag_half(r->record.tag) != acceptance::Half::None &&
                 tag_base(r->record.tag) == tag_base(used[0]->record.tag);
    }
    if (tags.size() == 1) return *tags.begin();
    if (halves) return tag_base(used[0]->record.tag) + " odd+even";
    std::string joined;
    for (const std::string& t : tags)
        joined += (joined.empty() ? "" : "+") + t;
    return joined;
}

// Turns NaN and infinity into no value.
OptDouble opt(const OptDouble& v) {
    return v && std::isfinite(*v) ? v : std::nullopt;
}

ChipStatus chip_status(const std::vector<const StoredRun*>& chipRuns, const LimitsSource& limits) {
    const std::vector<const StoredRun*> group = measurement_runs(chipRuns);
    const RunRecord& last = group.back()->record;
    const Result<acceptance::Limits> got = limits(last);
    // When the limits can't be had, default ones let the assembly and the medians go ahead; the
    // message is kept and decides the verdict further down.
    const acceptance::Limits lim = got ? *got : acceptance::Limits{};
    const std::string limitsError = got ? "" : got.error().message;
    const acceptance::ConfigLimits& config = lim.for_config(last.idetConfig);
    // Kept in the order of group, because chip.source holds indexes that are used on group below.
    std::vector<acceptance::ChipMeasurement> measurements;
    for (const StoredRun* r : group)
        measurements.push_back(acceptance::measurement_of(r->record));
    const acceptance::MeasurementVerdict judged = acceptance::judge_runs(measurements, config);
    const acceptance::AssembledChip& chip = judged.assembled;

    ChipStatus s;
    s.chip = last.chip;
    s.calibrations = static_cast<int>(chipRuns.size());
    std::vector<const StoredRun*> used;
    // Keeps the runs that supply at least one channel, each once and oldest first. With three runs
    // and sources of only 0 and 2, run 1 is left out of the ids and the name.
    for (std::size_t i = 0; i < group.size(); ++i)
        for (int ch = 0; ch < kChannels; ++ch)
            if (chip.source[ch] == static_cast<int>(i)) {
                used.push_back(group[i]);
                break;
            }
    // With no channel from any run the latest one stands in, so used[0] exists and the single-run
    // path applies.
    if (used.empty()) used.push_back(group.back());
    for (const StoredRun* r : used)
        s.runIds.push_back(r->id);
    s.measurement = measurement_name(used);
    // The time is the group's latest run's, even if that run supplied no channel.
    s.runTime = last.runTime.empty() ? group.back()->ingestedAt : last.runTime;

    const bool single = used.size() == 1;
    const bool anyVerdict = std::any_of(
        used.begin(), used.end(), [](const StoredRun* r) { return !r->record.verdict.empty(); });
    const acceptance::ChipVerdict& v = judged.verdict;
    for (int ch = 0; ch < kChannels; ++ch) {
        ChannelStatus& out = s.channels[static_cast<std::size_t>(ch)];
        const acceptance::ChannelMeasurement& m = chip.chip.channels[ch];
        // A negative source means no run measured the channel; this must be tested before it
        // serves as an index.
        const int from = chip.source[ch];
        out.measured = from >= 0 && m.measured;
        if (!out.measured) continue;
        const StoredRun& run = *group[static_cast<std::size_t>(from)];
        const ChannelRecord& c = run.record.channels[static_cast<std::size_t>(ch)];
        out.runId = run.id;
        out.tag = run.record.tag;
        out.gain = c.gain;
        out.gainError = c.gainError;
        out.noiseMv = c.noiseMv;
        out.encElectrons = c.encElectrons;
        // One run keeps its stored channel results. Several runs take them from the joint
        // judgement, but only if at least one of them was ever judged; a channel that was not
        // judged leaves pass as it was.
        if (single) {
            out.pass = c.pass;
            out.reasons = c.reasons;
        } else if (anyVerdict) {
            const acceptance::ChannelVerdict& cv = v.channels[ch];
            if (cv.kind != acceptance::ChannelVerdictKind::NotJudged)
                out.pass = cv.kind == acceptance::ChannelVerdictKind::Pass;
            out.reasons = cv.reasons;
        }
    }
    if (single) {
        // The run's own verdict, made by the same rules when it was reported.
        const RunRecord& r = used[0]->record;
        s.verdict = r.verdict;
        s.reasons = r.verdictReasons;
        s.badChannels = r.badChannels;
        s.medianGain = r.summary.medianGain;
        // Sigma as a percentage of the median's magnitude: 0.5 on a median of -10 gives 5 %. A
        // zero median gives no spread.
        if (r.summary.medianGain && r.summary.robustSigma && *r.summary.medianGain != 0)
            s.gainSpreadPercent = *r.summary.robustSigma / std::fabs(*r.summary.medianGain) * 100;
        return s;
    }
    s.medianGain = opt(v.medianGain);
    s.gainSpreadPercent = opt(v.spreadPercent);
    if (!anyVerdict) return s;  // schema 1: never judged
    // The judgement used default limits here, so its verdict and bad channels are dropped; the
    // medians and channel values already set stay.
    if (!limitsError.empty()) {
        s.verdict = "INCOMPLETE";
        s.reasons = {limitsError};
        return s;
    }
    s.verdict = acceptance::verdict_name(v.kind);
    s.reasons = v.reasons;
    s.badChannels = v.badChannels;
    return s;
}

std::string gain_text(const OptDouble& gain) {
    if (!gain) return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", *gain);
    return text;
}

}  // namespace

std::vector<ChipStatus> chip_statuses(const std::vector<StoredRun>& runs,
                                      const LimitsSource& limits) {
    // Most chips of a campaign name the same limits: each file is read once.
    std::map<std::pair<std::string, std::string>, Result<acceptance::Limits>> read;
    // Keyed by path and hash, so the same path with another hash is read anew, and runs that name
    // no limits share the empty key. A failed read is kept too and is not tried again for that
    // key.
    const LimitsSource once = [&](const RunRecord& r) {
        const auto key = r.limits ? std::pair{r.limits->path, r.limits->hash.value}
                                  : std::pair<std::string, std::string>{};
        auto it = read.find(key);
        if (it == read.end()) it = read.emplace(key, limits(r)).first;
        return it->second;
    };
    std::vector<ChipStatus> out;
    for (const auto& [chip, chipRuns] : runs_by_chip(runs))
        out.push_back(chip_status(chipRuns, once));
    return out;
}

Result<std::vector<ChipStatus>> load_chip_statuses(Store& store) {
    std::vector<StoredRun> runs;
    return load_chip_statuses(store, {}, runs);
}

// On return `runs` holds every run of the chips asked for, but channels are only sure to be filled
// for the latest measurements. If the first read fails `runs` is untouched; if the second fails it
// holds the runs without the channels still to be read.
Result<std::vector<ChipStatus>> load_chip_statuses(
    Store& store, const std::vector<std::string>& chips, std::vector<StoredRun>& runs,
    const std::map<std::int64_t, const RunRecord*>& written) {
    LoadOptions all;
    all.chips = chips;
    all.channels = false;
    Result<std::vector<StoredRun>> read = load_runs(store, all);
    if (!read) return std::move(read).error();
    runs = std::move(*read);
    // The channels of each chip's latest measurement: from the records just
    // written where they are among them; read by chip for some chips, and by
    // run for all chips.
    std::map<std::int64_t, const RunRecord*> fromMemory;
    LoadOptions measured;
    std::vector<std::string> readChips;
    for (const auto& [chip, chipRuns] : runs_by_chip(runs)) {
        const std::vector<const StoredRun*> m = measurement_runs(chipRuns);
        // One run absent from `written` sends the whole chip to the database, so a measurement is
        // not mixed from both sources.
        const bool allWritten = std::all_of(
            m.begin(), m.end(), [&](const StoredRun* r) { return written.count(r->id) != 0; });
        if (allWritten && !m.empty()) {
            for (const StoredRun* r : m)
                fromMemory.insert(*written.find(r->id));
        } else if (!chips.empty()) {
            readChips.push_back(chip);
        } else {
            for (const StoredRun* r : m)
                measured.ids.push_back(r->id);
        }
    }
    for (StoredRun& r : runs)
        if (const auto it = fromMemory.find(r.id); it != fromMemory.end())
            for (int c = 0; c < kChannels; ++c)
                r.record.channels[static_cast<std::size_t>(c)] = channel_as_stored(
                    it->second->channels[static_cast<std::size_t>(c)], store.backend());
    if (!readChips.empty()) {
        measured = LoadOptions{};
        measured.chips = readChips;
    }
    // An empty request would select every run, so nothing is read when memory covered all
    // measurements.
    if (!measured.ids.empty() || !measured.chips.empty()) {
        Result<std::vector<StoredRun>> withChannels = load_runs(store, measured);
        if (!withChannels) return std::move(withChannels).error();
        std::map<std::int64_t, StoredRun*> byId;
        for (StoredRun& r : runs)
            byId[r.id] = &r;
        // Overwrites in place by id; a run that was not in the first read is ignored.
        for (StoredRun& r : *withChannels)
            if (const auto it = byId.find(r.id); it != byId.end()) *it->second = std::move(r);
    }
    return chip_statuses(runs);
}

// Expects one chip's runs, oldest first and with channels loaded: the key below has no chip in it,
// so runs of different chips would be compared with each other. The entries point into `runs`.
std::vector<HistoryEntry> chip_history(const std::vector<StoredRun>& runs, double minPercent) {
    std::vector<HistoryEntry> out;
    // By configuration and channel: the run that measured it last.
    std::map<std::pair<int, int>, const StoredRun*> lastMeasured;
    for (const StoredRun& r : runs) {
        HistoryEntry e;
        e.run = &r;
        const acceptance::ChipMeasurement m = acceptance::with_measured_channels(
            acceptance::measurement_of(r.record), acceptance::kDefaultMinPulseMv);
        for (int c = 0; c < kChannels; ++c) {
            if (!m.channels[c].measured) continue;
            e.measured[static_cast<std::size_t>(c)] = true;
            const std::pair<int, int> key{r.record.idetConfig, c};
            const StoredRun*& last = lastMeasured[key];
            // Each measured run becomes the next reference, whether or not its change is listed.
            // Slow drift therefore stays unlisted: with minPercent 5, gains 10.0, 10.4, 10.8 are
            // steps of 4 % and 3.8 %.
            const StoredRun* before = std::exchange(last, &r);
            if (before == nullptr) continue;
            e.compared = true;
            const ChannelRecord& a = before->record.channels[static_cast<std::size_t>(c)];
            const ChannelRecord& b = r.record.channels[static_cast<std::size_t>(c)];
            ChannelChange ch{c, before, a.gain, b.gain, std::nullopt, a.pass, b.pass};
            // Dividing by the magnitude keeps the sign as the direction: -10 to -9 is +10 %.
            if (a.gain && b.gain && *a.gain != 0)
                ch.changePercent = (*b.gain - *a.gain) / std::fabs(*a.gain) * 100;
            const bool moved = ch.changePercent && std::fabs(*ch.changePercent) > minPercent;
            // A gain that appears or vanishes, or a changed pass state, is listed whatever the
            // percentage; a change of exactly minPercent is not.
            if (moved || a.gain.has_value() != b.gain.has_value() || a.pass != b.pass)
                e.changes.push_back(ch);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Gives for example "channel 3: gain 10.000 -> 9.500 mV/fC (-5.0 %), pass -> fail"; the last two
// parts appear only when there is a percentage or a changed pass state.
std::string change_text(const ChannelChange& c) {
    std::string line = "channel " + std::to_string(c.channel) + ": gain " +
                       gain_text(c.gainBefore) + " -> " + gain_text(c.gainAfter) + " mV/fC";
    if (c.changePercent) {
        char pct[32];
        std::snprintf(pct, sizeof pct, " (%+.1f %%)", *c.changePercent);
        line += pct;
    }
    if (c.passBefore != c.passAfter) {
        auto v = [](const std::optional<bool>& p) { return p ? (*p ? "pass" : "fail") : "-"; };
        line += std::string(", ") + v(c.passBefore) + " -> " + v(c.passAfter);
    }
    return line;
}

}  // namespace ampgain::store
