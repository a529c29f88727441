// The campaign dashboard's view of a list of runs: per chip its latest
// verdict and figures, its history against the first calibration, the
// distributions over channels and chips and a binned chip-by-channel gain map.
// Plain values computed by plain functions; nothing here reads files.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ampgain::dashboard {

struct ChannelResult {
    int channel = 0;
    // Pulsed in its run: a channel not measured has no gain, noise or ENC
    // worth showing, and is compared with nothing.
    bool measured = true;
    std::optional<double> gain;  // mV/fC
    std::optional<double> gainError;
    std::optional<double> noiseMv;
    std::optional<double> encElectrons;
    std::optional<bool> pass;  // the channel's verdict; absent when not judged
    std::vector<std::string> reasons;
};

// A link from the page to a file of the run (its PDF report, a PNG page).
struct RunPage {
    std::string label;
    std::string href;  // relative to the dashboard's folder, already URL-encoded
};

// One calibration of one chip, as the dashboard needs it.
struct RunResult {
    std::string chip;
    std::string tag;
    std::string config;
    std::string time;  // "YYYY-MM-DDThh:mm:ssZ", "" when unknown
    std::string adcFile;
    std::string verdict;  // "PASS", "FAIL", "INCOMPLETE"; "" when not judged
    std::vector<std::string> reasons;
    std::vector<int> badChannels;
    std::string limitsPath;
    std::string limitsHash;
    // The record's own summary; computed from the channels where absent.
    std::optional<double> medianGain;
    std::optional<double> robustSigma;
    std::optional<double> medianNoiseMv;
    std::optional<double> medianEncElectrons;
    std::vector<ChannelResult> channels;
    std::vector<RunPage> pages;
};

// Limit values drawn on the distributions, where known.
struct LimitLines {
    std::optional<double> gainLow, gainHigh;          // channel gain window, mV/fC
    std::optional<double> chipGainLow, chipGainHigh;  // chip median gain window
    std::optional<double> encMax;                     // electrons
};

struct Histogram {
    double low = 0;
    double binWidth = 1;
    std::vector<int> counts;
    int below = 0;  // entries under low
    int above = 0;  // entries over the last bin
    int entries = 0;
};

struct ChipSummary {
    std::string chip;
    std::vector<std::size_t> runs;  // indices into CampaignView::runs, oldest first
    std::size_t latest = 0;         // index into CampaignView::runs
    std::string measurement;        // what the verdict was made of; "" for the latest run
    std::string verdict;
    std::vector<std::string> reasons;  // the chip rules that failed
    // The failing channels' reasons with their counts, "noise (32 channels)",
    // most frequent first.
    std::vector<std::string> channelReasons;
    std::optional<double> medianGain;
    std::optional<double> gainSpreadPercent;  // robust sigma / median gain
    std::optional<double> medianNoiseMv;
    std::optional<double> medianEncElectrons;
    std::optional<int> badChannels;  // absent when the run was not judged
    std::string date;
    std::vector<ChannelResult> mergedChannels;  // of a merged measurement; else empty
    std::vector<std::string> mergedSource;      // the tag each channel came from
    std::string disposition;                    // the latest: "accept (QA lead: reason)"; "" none
    std::string metadata;  // of the measurement's runs: "station=stand-2, operator=..."
};

// The latest gains of consecutive chips (in the default table order) averaged
// per channel, so that the map keeps a bounded number of rows.
struct HeatMapRow {
    std::size_t firstChip = 0;  // index into CampaignView::chips
    std::size_t lastChip = 0;
    std::vector<std::optional<double>> gain;
};

struct HeatMap {
    std::size_t chipsPerRow = 1;
    int channels = 0;
    std::vector<HeatMapRow> rows;
};

struct LimitsInForce {
    std::string path;
    std::string hash;
    int chips = 0;  // chips whose latest run was judged with them
};

struct VerdictCounts {
    int pass = 0;
    int fail = 0;
    int incomplete = 0;
    int notJudged = 0;
};

struct CampaignView {
    std::vector<RunResult> runs;
    std::vector<ChipSummary> chips;  // failing first, then by chip name
    VerdictCounts counts;
    std::vector<LimitsInForce> limits;
    LimitLines limitLines;
    std::string limitsNote;  // where the lines come from, or why there are none
    Histogram gainChannels, gainChips, noiseChannels, noiseChips, encChannels, encChips;
    Histogram spreadChips;  // the chips' gain spread, %
    HeatMap heatMap;
    int channels = 0;  // the widest run's channel count
    std::string generatedAt;
};

// A chip's verdict decided over several runs (the odd and even halves of one
// measurement, as the store's status takes them), in place of its latest run's.
struct ChipVerdict {
    std::string measurement;  // e.g. "20mV_calib odd+even"
    std::string verdict;
    std::vector<std::string> reasons;
    std::vector<int> badChannels;
    std::optional<double> medianGain;  // over the measured channels
    std::optional<double> gainSpreadPercent;
    // For a measurement of several runs, each channel from the run that
    // measured it, and that run's tag.
    std::vector<ChannelResult> channels;
    std::vector<std::string> channelSource;
    std::string disposition, metadata;  // as ChipSummary's
};

struct ViewOptions {
    std::map<std::string, ChipVerdict> chipVerdicts;  // by chip; the latest run's where absent
    LimitLines limitLines;
    std::string generatedAt;
    std::size_t maxHeatMapRows = 500;
    int channelBins = 40;
    int chipBins = 30;
};

CampaignView build_campaign_view(std::vector<RunResult> runs, const ViewOptions& options = {});

// The channels a chip is shown with: its merged measurement's, else its
// latest run's.
const std::vector<ChannelResult>& shown_channels(const CampaignView& view, const ChipSummary& chip);

// Sets the limit lines and bins the distributions again so that they show.
void set_limit_lines(CampaignView& view, const LimitLines& lines, const ViewOptions& options = {});

// The history of a chip's runs (oldest first): per run and channel number,
// 100 × (gain / previous − 1), where a channel's previous gain is its gain in
// the latest earlier run that measured it. Absent where the run did not
// measure the channel or nothing measured it before.
std::vector<std::vector<std::optional<double>>> gain_history(
    const std::vector<const RunResult*>& runs, int channels);

// Bins covering the bulk of `values` (and the limits given), with the rest
// counted below and above.
Histogram make_histogram(const std::vector<double>& values, int bins,
                         const std::vector<double>& limits = {});

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace ampgain::dashboard
