#include "store/chip_status.h"

#include <cmath>
#include <map>

#include "store/store_internal.h"

namespace ampgain::store {
namespace {

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::size_t suffix_length(const std::string& tag) {
    for (const char* s : {"-odd", "_odd", "-even", "_even"})
        if (ends_with(tag, s)) return std::char_traits<char>::length(s);
    return 0;
}

// An odd run pulses the odd channels and an even run the even ones: each
// channel's verdict comes from the run of its half, or from the other run
// when its own did not judge it.
ChipStatus merge_halves(const StoredRun& odd, const StoredRun& even) {
    ChipStatus s;
    s.measurement = tag_base(odd.record.tag) + " odd+even";
    bool unknown = false, failed = false;
    for (int c = 0; c < kChannels; ++c) {
        const RunRecord& own = (c % 2 == 1 ? odd : even).record;
        const RunRecord& other = (c % 2 == 1 ? even : odd).record;
        std::optional<bool> pass = own.channels[static_cast<std::size_t>(c)].pass;
        if (!pass) pass = other.channels[static_cast<std::size_t>(c)].pass;
        if (!pass) {
            unknown = true;
        } else if (!*pass) {
            failed = true;
            s.badChannels.push_back(c);
        }
    }
    const bool noVerdicts = odd.record.verdict.empty() && even.record.verdict.empty();
    if (failed)
        s.verdict = "FAIL";
    else if (unknown)
        s.verdict = noVerdicts ? "" : "INCOMPLETE";
    else
        s.verdict = "PASS";
    if (failed) s.reasons.push_back("bad channels");
    if (unknown && !noVerdicts) s.reasons.push_back("channels without a verdict");
    s.runIds = {odd.id, even.id};
    return s;
}

std::string order_time(const StoredRun& r) {
    return r.record.runTime.empty() ? r.ingestedAt : r.record.runTime;
}

// For each chip: the latest run, and the latest run of the other half when
// the latest is a half.
struct Latest {
    const StoredRun* last = nullptr;
    std::map<std::string, const StoredRun*> lastOfTag;
    int count = 0;
};

std::map<std::string, Latest> latest_runs(const std::vector<StoredRun>& runs) {
    std::map<std::string, Latest> chips;
    for (const StoredRun& r : runs) {
        Latest& l = chips[r.record.chip];
        l.last = &r;
        l.lastOfTag[r.record.tag] = &r;
        ++l.count;
    }
    return chips;
}

const StoredRun* other_half(const Latest& l) {
    const std::string& tag = l.last->record.tag;
    const Half half = tag_half(tag);
    if (half == Half::None) return nullptr;
    const std::string base = tag_base(tag);
    const StoredRun* best = nullptr;
    for (const auto& [t, run] : l.lastOfTag) {
        if (tag_base(t) != base || tag_half(t) == half || tag_half(t) == Half::None) continue;
        if (best == nullptr || order_time(*run) > order_time(*best) ||
            (order_time(*run) == order_time(*best) && run->id > best->id))
            best = run;
    }
    return best;
}

}  // namespace

Half tag_half(const std::string& tag) {
    if (ends_with(tag, "-odd") || ends_with(tag, "_odd")) return Half::Odd;
    if (ends_with(tag, "-even") || ends_with(tag, "_even")) return Half::Even;
    return Half::None;
}

std::string tag_base(const std::string& tag) {
    return tag.substr(0, tag.size() - suffix_length(tag));
}

std::vector<ChipStatus> chip_statuses(const std::vector<StoredRun>& runs) {
    std::vector<ChipStatus> out;
    for (const auto& [chip, l] : latest_runs(runs)) {
        const StoredRun& last = *l.last;
        const StoredRun* other = other_half(l);
        ChipStatus s;
        if (other != nullptr) {
            const bool lastIsOdd = tag_half(last.record.tag) == Half::Odd;
            s = merge_halves(lastIsOdd ? last : *other, lastIsOdd ? *other : last);
        } else if (tag_half(last.record.tag) != Half::None) {
            s.measurement = last.record.tag;
            s.verdict = "INCOMPLETE";
            s.reasons = {std::string("no ") +
                         (tag_half(last.record.tag) == Half::Odd ? "even" : "odd") + " run"};
            s.runIds = {last.id};
        } else {
            s.measurement = last.record.tag;
            s.verdict = last.record.verdict;
            s.reasons = last.record.verdictReasons;
            s.badChannels = last.record.badChannels;
            s.runIds = {last.id};
        }
        s.chip = chip;
        s.runTime = last.record.runTime.empty() ? last.ingestedAt : last.record.runTime;
        s.medianGain = last.record.summary.medianGain;
        s.calibrations = l.count;
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<ChipStatus> load_chip_statuses(Store& store, std::string& error) {
    LoadOptions all;
    all.channels = false;
    std::vector<StoredRun> runs = load_runs(store, all, error);
    if (!error.empty()) return {};
    // Channels only for the halves that are merged.
    LoadOptions halves;
    for (const auto& [chip, l] : latest_runs(runs))
        if (const StoredRun* other = other_half(l)) {
            halves.ids.push_back(l.last->id);
            halves.ids.push_back(other->id);
        }
    if (!halves.ids.empty()) {
        // The merge reads the channel verdicts only.
        std::map<std::int64_t, StoredRun*> byId;
        for (StoredRun& r : runs)
            byId[r.id] = &r;
        std::string ids;
        for (std::int64_t id : halves.ids)
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        const SqlResult passes = connection_of(store).execute(
            "SELECT run_id, channel, pass FROM channels WHERE run_id IN (" + ids + ")");
        if (!passes.ok()) {
            error = passes.error;
            return {};
        }
        for (const auto& row : passes.rows) {
            const auto* id = std::get_if<std::int64_t>(&row[0]);
            const auto* channel = std::get_if<std::int64_t>(&row[1]);
            if (id == nullptr || channel == nullptr || *channel < 0 || *channel >= kChannels)
                continue;
            const auto it = byId.find(*id);
            if (it == byId.end()) continue;
            std::optional<bool>& pass =
                it->second->record.channels[static_cast<std::size_t>(*channel)].pass;
            if (const auto* p = std::get_if<std::int64_t>(&row[2])) pass = *p != 0;
        }
    }
    return chip_statuses(runs);
}

std::vector<HistoryEntry> chip_history(const std::vector<StoredRun>& runs, double minPercent) {
    std::vector<HistoryEntry> out;
    std::map<std::string, const StoredRun*> lastOfTag;
    for (const StoredRun& r : runs) {
        HistoryEntry e;
        e.run = &r;
        const auto it = lastOfTag.find(r.record.tag);
        if (it != lastOfTag.end()) {
            e.previous = it->second;
            for (int c = 0; c < kChannels; ++c) {
                const ChannelRecord& a = e.previous->record.channels[static_cast<std::size_t>(c)];
                const ChannelRecord& b = r.record.channels[static_cast<std::size_t>(c)];
                ChannelChange ch{c, a.gain, b.gain, std::nullopt, a.pass, b.pass};
                if (a.gain && b.gain && *a.gain != 0)
                    ch.changePercent = (*b.gain - *a.gain) / *a.gain * 100;
                const bool moved = ch.changePercent && std::fabs(*ch.changePercent) >= minPercent;
                if (moved || a.gain.has_value() != b.gain.has_value() || a.pass != b.pass)
                    e.changes.push_back(ch);
            }
        }
        lastOfTag[r.record.tag] = &r;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace ampgain::store
