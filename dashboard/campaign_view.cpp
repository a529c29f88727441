/*
 * Reduces a list of runs to the plain values a dashboard draws: one summary per chip, and from
 * those the verdict counts, limit tally, histograms and binned gain map. build_campaign_view
 * drives the steps: text becomes valid UTF-8 first because chip names serve as map keys, then the
 * runs move into the view and are referred to by index from there on. The summaries have to be
 * finished and sorted before the heat map, whose rows are ranges of positions in the sorted chip
 * list. set_limit_lines also works later on a finished view and rebuilds only the histograms.
 */
#include "dashboard/campaign_view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "numeric/median.h"

namespace ampgain::dashboard {
namespace {

// Sort key that brings FAIL and INCOMPLETE chips to the top and PASS to the end. Other text,
// including the empty verdict of a run not judged, gets 2 and lands between INCOMPLETE and PASS.
int verdict_rank(const std::string& verdict) {
    if (verdict == "FAIL") return 0;
    if (verdict == "INCOMPLETE") return 1;
    if (verdict == "PASS") return 3;
    return 2;
}

// Scales the median absolute deviation to the size of a standard deviation, so that a few outlying
// channels hardly move it. An absent deviation stays absent rather than becoming a spread of zero.
std::optional<double> robust_sigma_of(const std::vector<double>& values, double centre) {
    const std::optional<double> mad = median_absolute_deviation(values, centre);
    return mad ? std::optional<double>(kMadToSigma * *mad) : std::nullopt;
}

// Gathers one figure over the channels and drops absent, NaN and infinite ones, which would upset
// a median. The result may be empty, and its positions no longer match channel numbers.
template <typename Get>
std::vector<double> present(const std::vector<ChannelResult>& channels, Get get) {
    std::vector<double> values;
    for (const ChannelResult& c : channels)
        if (const std::optional<double> v = get(c); v && std::isfinite(*v)) values.push_back(*v);
    return values;
}

// Rounds raw up to 1, 2, 2.5, 5 or 10 times a power of ten, so that bin edges stay readable. For
// 0.034 the decade is 0.01 and 5 is the first step to reach it, giving 0.05; for 0.07 no step does
// and the result is 0.1. raw must be positive because its logarithm is taken.
double nice_width(double raw) {
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double step : {1.0, 2.0, 2.5, 5.0})
        if (step * decade >= raw) return step * decade;
    return 10.0 * decade;
}

// Interpolates linearly between neighbouring ranks: with 5 values and q = 0.99, at is 3.96, so the
// result lies 96 % of the way from sorted[3] to sorted[4]. The input must be sorted and not empty,
// as size() - 1 would wrap around at zero.
double quantile(const std::vector<double>& sorted, double q) {
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto i = static_cast<std::size_t>(at);
    // With q = 1 or a single value there is no upper neighbour to interpolate towards.
    if (i + 1 >= sorted.size()) return sorted.back();
    const double f = at - static_cast<double>(i);
    return sorted[i] + f * (sorted[i + 1] - sorted[i]);
}

// Starts from the chip's latest run and lets an entry in verdicts replace the verdict, the reasons
// and, where it brings channels, the figures. indices needs at least one valid position in runs,
// since back() is taken unchecked; build_campaign_view makes a group only when it has a run to put
// in.
ChipSummary summarise_chip(const std::vector<RunResult>& runs, std::vector<std::size_t> indices,
                           const std::map<std::string, ChipVerdict>& verdicts) {
    // Oldest first; runs of one time keep the order they were given in.
    std::stable_sort(indices.begin(), indices.end(),
                     [&](std::size_t a, std::size_t b) { return runs[a].time < runs[b].time; });
    ChipSummary s;
    s.runs = std::move(indices);
    // Times are compared as text, which is date order for stamps of one fixed format. An empty
    // time sorts first, so a run of unknown time is the latest only when none of the chip's runs
    // has a time.
    s.latest = s.runs.back();
    const RunResult& r = runs[s.latest];
    s.chip = r.chip;
    s.verdict = r.verdict;
    s.reasons = r.reasons;
    s.date = r.time;
    const auto over = verdicts.find(r.chip);
    if (over != verdicts.end()) {
        // make_text_valid covers only the runs, so text that comes in with the options is made
        // valid here as it is copied.
        s.measurement = valid_utf8(over->second.measurement);
        s.verdict = valid_utf8(over->second.verdict);
        s.reasons.clear();
        for (const std::string& reason : over->second.reasons)
            s.reasons.push_back(valid_utf8(reason));
        s.mergedChannels = over->second.channels;
        for (ChannelResult& c : s.mergedChannels)
            for (std::string& reason : c.reasons)
                reason = valid_utf8(reason);
        for (const std::string& source : over->second.channelSource)
            s.mergedSource.push_back(valid_utf8(source));
        s.disposition = valid_utf8(over->second.disposition);
        s.metadata = valid_utf8(over->second.metadata);
    }
    // A merged measurement's figures come from its channels; a single run's
    // from the record's own summary where it has one.
    const bool merged = !s.mergedChannels.empty();
    // A reference, not a copy: mergedChannels must not be changed from here on.
    const std::vector<ChannelResult>& channels = merged ? s.mergedChannels : r.channels;
    // Empty for a merged measurement, which sends each figure below to its fallback computed from
    // the channels. Otherwise the latest run's summary would be shown beside channels it does not
    // describe.
    const auto own = [&](const std::optional<double>& v) {
        return merged ? std::optional<double>() : v;
    };
    const std::vector<double> gains =
        present(channels, [](const ChannelResult& c) { return c.gain; });
    s.medianGain = own(r.medianGain) ? r.medianGain : median(gains);
    const std::optional<double> sigma =
        own(r.robustSigma) ? r.robustSigma
                           : (s.medianGain ? robust_sigma_of(gains, *s.medianGain) : std::nullopt);
    // Without a median, or with a median of zero, the spread stays absent. A sigma of 0.2 on a
    // median of 8 gives 2.5 %.
    if (sigma && s.medianGain && *s.medianGain != 0.0)
        s.gainSpreadPercent = 100.0 * *sigma / *s.medianGain;
    // A measurement of several runs has the figures it was judged by.
    if (merged && over->second.medianGain) {
        // merged implies that over points at an entry, since mergedChannels is filled from nowhere
        // else. Median and spread are replaced together, so an absent spread here clears the one
        // computed above.
        s.medianGain = over->second.medianGain;
        s.gainSpreadPercent = over->second.gainSpreadPercent;
    }
    s.medianNoiseMv =
        own(r.medianNoiseMv)
            ? r.medianNoiseMv
            : median(present(channels, [](const ChannelResult& c) { return c.noiseMv; }));
    s.medianEncElectrons =
        own(r.medianEncElectrons)
            ? r.medianEncElectrons
            : median(present(channels, [](const ChannelResult& c) { return c.encElectrons; }));
    // Separates "no bad channels" from "nobody looked": without a verdict or a single channel
    // flag, badChannels may stay unset below.
    const bool judged = !r.verdict.empty() ||
                        std::any_of(channels.begin(), channels.end(),
                                    [](const ChannelResult& c) { return c.pass.has_value(); });
    // Tallies the reasons of failing channels. Comparing the optional with false holds only for a
    // flag that is present and false, so channels not judged are left out.
    std::map<std::string, int> why;
    for (const ChannelResult& c : channels)
        if (c.pass == false)
            for (const std::string& reason : c.reasons)
                ++why[valid_utf8(reason)];
    std::vector<std::pair<std::string, int>> counted(why.begin(), why.end());
    // The map hands the reasons over in text order and the sort is stable, so equally frequent
    // reasons keep that order.
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [reason, n] : counted)
        s.channelReasons.push_back(reason + " (" + std::to_string(n) +
                                   (n == 1 ? " channel)" : " channels)"));
    // The override's list decides even when it is empty, which gives 0. Next comes the run's own
    // list if it names a channel, and then a count of the failing flags.
    if (over != verdicts.end()) {
        s.badChannels = static_cast<int>(over->second.badChannels.size());
    } else if (!r.badChannels.empty()) {
        s.badChannels = static_cast<int>(r.badChannels.size());
    } else if (judged) {
        s.badChannels =
            static_cast<int>(std::count_if(channels.begin(), channels.end(),
                                           [](const ChannelResult& c) { return c.pass == false; }));
    }
    return s;
}

// Rounds the chips per row up so that there are never more than maxRows rows: 1200 chips at 500
// rows give 3 per row and 400 rows. A maxRows of 0 counts as 1, which avoids dividing by zero.
HeatMap make_heat_map(const CampaignView& view, std::size_t maxRows) {
    HeatMap map;
    map.channels = view.channels;
    if (view.chips.empty()) return map;
    maxRows = std::max<std::size_t>(maxRows, 1);
    map.chipsPerRow = (view.chips.size() + maxRows - 1) / maxRows;
    const auto width = static_cast<std::size_t>(view.channels);
    for (std::size_t first = 0; first < view.chips.size(); first += map.chipsPerRow) {
        HeatMapRow row;
        row.firstChip = first;
        // lastChip is inclusive, and the final row may be shorter: with 1201 chips at 3 per row it
        // holds chip 1200 alone.
        row.lastChip = std::min(first + map.chipsPerRow, view.chips.size()) - 1;
        std::vector<double> sum(width, 0.0);
        std::vector<int> n(width, 0);
        for (std::size_t i = row.firstChip; i <= row.lastChip; ++i) {
            for (const ChannelResult& c : shown_channels(view, view.chips[i])) {
                // view.channels is counted from the runs, so a merged channel could lie beyond
                // width and index past the arrays. One non-finite gain would spoil the mean of its
                // whole cell.
                if (c.channel < 0 || static_cast<std::size_t>(c.channel) >= width || !c.gain ||
                    !std::isfinite(*c.gain))
                    continue;
                sum[static_cast<std::size_t>(c.channel)] += *c.gain;
                ++n[static_cast<std::size_t>(c.channel)];
            }
        }
        row.gain.resize(width);
        // A cell to which no chip contributed stays absent instead of showing a gain of zero.
        for (std::size_t ch = 0; ch < width; ++ch)
            if (n[ch] > 0) row.gain[ch] = sum[ch] / n[ch];
        map.rows.push_back(std::move(row));
    }
    return map;
}

// Drops limits that are unset or not finite, because make_histogram takes each limit it is given
// into its range.
std::vector<double> present_limits(std::initializer_list<std::optional<double>> limits) {
    std::vector<double> values;
    for (const std::optional<double>& l : limits)
        if (l && std::isfinite(*l)) values.push_back(*l);
    return values;
}

// Works in place on the run's own strings. A page's href is left alone, as it is declared to be
// URL-encoded already.
void make_text_valid(RunResult& r) {
    for (std::string* s : {&r.chip, &r.tag, &r.config, &r.time, &r.adcFile, &r.verdict,
                           &r.limitsPath, &r.limitsHash})
        *s = valid_utf8(*s);
    for (std::string& s : r.reasons)
        s = valid_utf8(s);
    for (ChannelResult& c : r.channels)
        for (std::string& s : c.reasons)
            s = valid_utf8(s);
    for (RunPage& p : r.pages)
        p.label = valid_utf8(p.label);
}

}  // namespace

// The reference points into view or chip, so it lasts only as long as they do and are not
// modified.
const std::vector<ChannelResult>& shown_channels(const CampaignView& view,
                                                 const ChipSummary& chip) {
    return chip.mergedChannels.empty() ? view.runs[chip.latest].channels : chip.mergedChannels;
}

// Carries each channel's last usable gain in previous, so a run that skipped the channel does not
// break the chain: gains of 8.0, none and 8.4 give absent, absent and 5 %. There is one row per
// run even when it is all absent, and chip_json pairs rows with runs by position.
std::vector<std::vector<std::optional<double>>> gain_history(
    const std::vector<const RunResult*>& runs, int channels) {
    const auto width = static_cast<std::size_t>(std::max(channels, 0));
    std::vector<std::optional<double>> previous(width);
    std::vector<std::vector<std::optional<double>>> history;
    for (const RunResult* run : runs) {
        std::vector<std::optional<double>> change(width);
        for (const ChannelResult& c : run->channels) {
            if (c.channel < 0 || static_cast<std::size_t>(c.channel) >= width || !c.measured ||
                !c.gain || !std::isfinite(*c.gain))
                continue;
            const auto ch = static_cast<std::size_t>(c.channel);
            if (previous[ch] && *previous[ch] != 0.0)
                change[ch] = 100.0 * (*c.gain / *previous[ch] - 1.0);
            // Stored after the comparison; the other way round each gain would be compared with
            // itself.
            previous[ch] = *c.gain;
        }
        history.push_back(std::move(change));
    }
    return history;
}

// Takes the range from the 1 % and 99 % quantiles and the limits, then counts each finite value in
// a bin, in below or in above, which together add up to entries. The number of bins can differ
// from the one asked for, so readers have to use counts.size().
Histogram make_histogram(const std::vector<double>& values, int bins,
                         const std::vector<double>& limits) {
    Histogram h;
    bins = std::max(bins, 1);
    std::vector<double> sorted;
    for (double v : values)
        if (std::isfinite(v)) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    // With neither values nor limits there is no range to derive; the bins are empty and low and
    // binWidth keep their defaults.
    if (sorted.empty() && limits.empty()) {
        h.counts.assign(static_cast<std::size_t>(bins), 0);
        return h;
    }
    // The bulk of the values: a few far outliers are counted at the edges
    // rather than squeezing every other bin into one.
    double lo = sorted.empty() ? limits.front() : quantile(sorted, 0.01);
    double hi = sorted.empty() ? limits.front() : quantile(sorted, 0.99);
    // Widening the range to the limits keeps their lines inside the plot even when no value comes
    // near them.
    for (double l : limits) {
        lo = std::min(lo, l);
        hi = std::max(hi, l);
    }
    double span = hi - lo;
    // Equal values or a lone limit leave no span, and nice_width needs a positive width. A tenth
    // of the value is used instead, but at least 0.001.
    if (!(span > 0)) span = std::max(std::fabs(lo) * 0.1, 1e-3);
    lo -= 0.05 * span;
    hi += 0.05 * span;
    // Values spread over 0 to 100 with 40 bins asked for: the margins give -5 to 105, the raw
    // width 2.75 becomes 5, low is -5 and 22 bins result.
    h.binWidth = nice_width((hi - lo) / bins);
    h.low = std::floor(lo / h.binWidth) * h.binWidth;
    const auto n = static_cast<std::size_t>(std::max(1.0, std::ceil((hi - h.low) / h.binWidth)));
    h.counts.assign(n, 0);
    for (double v : sorted) {
        ++h.entries;
        // Rounding down before the cast matters just under low: a position of -0.5 would otherwise
        // be cut to 0 and land in the first bin.
        const double at = std::floor((v - h.low) / h.binWidth);
        if (at < 0) {
            ++h.below;
        } else if (at >= static_cast<double>(n)) {
            ++h.above;
        } else {
            ++h.counts[static_cast<std::size_t>(at)];
        }
    }
    return h;
}

// Takes the runs by value because their text is rewritten and they are moved into the view. Once
// grouped, view.runs must keep its order, as the summaries hold indices into it.
CampaignView build_campaign_view(std::vector<RunResult> runs, const ViewOptions& options) {
    for (RunResult& r : runs)
        make_text_valid(r);
    CampaignView view;
    view.generatedAt = options.generatedAt;
    view.runs = std::move(runs);

    std::map<std::string, std::vector<std::size_t>> byChip;
    for (std::size_t i = 0; i < view.runs.size(); ++i) {
        byChip[view.runs[i].chip].push_back(i);
        // The highest channel number plus one, so gaps count too: channels 0, 1 and 31 make 32.
        for (const ChannelResult& c : view.runs[i].channels)
            view.channels = std::max(view.channels, c.channel + 1);
    }
    std::map<std::string, ChipVerdict> verdicts;
    // The keys get the same treatment as the runs' chip names; otherwise a name with invalid bytes
    // would miss its verdict.
    for (const auto& [chip, verdict] : options.chipVerdicts)
        verdicts[valid_utf8(chip)] = verdict;
    for (auto& [chip, indices] : byChip)
        view.chips.push_back(summarise_chip(view.runs, std::move(indices), verdicts));
    std::stable_sort(view.chips.begin(), view.chips.end(),
                     [](const ChipSummary& a, const ChipSummary& b) {
                         // std::cref puts references into the tuples, so no name is copied per
                         // comparison.
                         return std::make_tuple(verdict_rank(a.verdict), std::cref(a.chip)) <
                                std::make_tuple(verdict_rank(b.verdict), std::cref(b.chip));
                     });

    std::map<std::pair<std::string, std::string>, int> limits;
    for (const ChipSummary& chip : view.chips) {
        if (chip.verdict == "PASS") {
            ++view.counts.pass;
        } else if (chip.verdict == "FAIL") {
            ++view.counts.fail;
        } else if (chip.verdict == "INCOMPLETE") {
            ++view.counts.incomplete;
        } else {
            ++view.counts.notJudged;
        }
        const RunResult& r = view.runs[chip.latest];
        // Path and hash form the key together, so one path with two hashes gives two entries.
        // Chips whose latest run has neither are left out.
        if (!r.limitsPath.empty() || !r.limitsHash.empty()) ++limits[{r.limitsPath, r.limitsHash}];
    }
    for (const auto& [key, chips] : limits)
        view.limits.push_back({key.first, key.second, chips});
    set_limit_lines(view, options.limitLines, options);
    view.heatMap = make_heat_map(view, options.maxHeatMapRows);
    return view;
}

// Collects the figures afresh from the chips, because limits help to choose the bin range and a
// new limit can move the edges. Channel figures come through shown_channels, so a merged
// measurement stands in for the latest run.
void set_limit_lines(CampaignView& view, const LimitLines& lines, const ViewOptions& options) {
    view.limitLines = lines;
    std::vector<double> gains, noises, encs, chipGains, chipNoises, chipEncs, spreads;
    const auto add = [](std::vector<double>& to, const std::optional<double>& v) {
        if (v && std::isfinite(*v)) to.push_back(*v);
    };
    for (const ChipSummary& chip : view.chips) {
        for (const ChannelResult& c : shown_channels(view, chip)) {
            add(gains, c.gain);
            add(noises, c.noiseMv);
            add(encs, c.encElectrons);
        }
        add(chipGains, chip.medianGain);
        add(chipNoises, chip.medianNoiseMv);
        add(chipEncs, chip.medianEncElectrons);
        add(spreads, chip.gainSpreadPercent);
    }
    const LimitLines& l = lines;
    view.gainChannels =
        make_histogram(gains, options.channelBins, present_limits({l.gainLow, l.gainHigh}));
    view.gainChips = make_histogram(chipGains, options.chipBins,
                                    present_limits({l.chipGainLow, l.chipGainHigh}));
    view.noiseChannels = make_histogram(noises, options.channelBins);
    view.noiseChips = make_histogram(chipNoises, options.chipBins);
    view.encChannels = make_histogram(encs, options.channelBins, present_limits({l.encMax}));
    view.encChips = make_histogram(chipEncs, options.chipBins, present_limits({l.encMax}));
    view.spreadChips = make_histogram(spreads, options.chipBins);
}

// Copies well-formed sequences and replaces a byte that starts none by U+FFFD. Valid text comes
// back unchanged, so a second pass makes no difference.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = byte(i);
        // Stays 0 for bytes that cannot start a sequence: continuation bytes, C0 and C1, which
        // could only begin overlong forms, and F5 upwards.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (b < 0x80) {
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // The raised lower bound rejects overlong forms, as A0 does after E0; the 8F after F4
            // ends the range at U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char c = byte(i + k);
            ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves on by one byte only, so that a good character after a broken lead byte
            // survives: C3 41 becomes U+FFFD followed by "A".
            ++i;
        }
    }
    return out;
}

}  // namespace ampgain::dashboard
