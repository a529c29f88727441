/*
 * Builds reproducible run records for a made-up campaign of chips and either returns them or
 * writes them as JSON files. Each record gets its header, then its channels, the list of bad
 * channels, the summary and a verdict; a limits file, if given, replaces that verdict. One random
 * generator, seeded by the plan, runs through all records in loop order, so a changed number of
 * draws in one record shifts the ones after it. A second generator, seeded anew per chip, gives a
 * chip the same character in every run.
 */
#include "tools/records_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "acceptance/verdict.h"
#include "numeric/median.h"

namespace ampgain::tools {
namespace {

constexpr double kElectronsPerFc = 6241.509;

// In a hostile plan the first chips take the special names in list order; otherwise the name is
// 1000 plus the index, so chip 6 is "1006".
std::string chip_name(const CampaignPlan& plan, int i) {
    const std::vector<std::string> hostile = hostile_chip_names();
    if (plan.hostile && static_cast<std::size_t>(i) < hostile.size())
        return hostile[static_cast<std::size_t>(i)];
    char name[32];
    std::snprintf(name, sizeof name, "%04d", 1000 + i);
    return name;
}

// The run's identity, its files and the parts every generated run shares.
store::RunRecord run_header(const CampaignPlan& plan, int chip, int run, std::mt19937& rng) {
    store::RunRecord r;
    r.schemaVersion = 2;
    r.program = "ampgain-report";
    r.version = "1.0.0";
    r.chip = chip_name(plan, chip);
    r.tag = run == 0 ? "calib" : "retest" + std::to_string(run);
    // Later assignments win: a halves plan replaces the calib and retest tags, and the markup tag
    // of chip 1 replaces both. Even runs are the odd-channel half, which fill_channels must match.
    if (plan.halves) r.tag = run % 2 == 0 ? "20mV_calib-odd" : "20mV_calib-even";
    if (plan.hostile && chip == 1) r.tag = "</script><b>tag</b>";
    r.config = "TPC";
    r.idetConfig = 0;
    r.fitMin = 1;
    r.fitMax = 99;
    char stem[64];
    std::snprintf(stem, sizeof stem, "runs/%04d_%d", chip, run);
    r.adcFile = std::string(stem) + "_adc.txt";
    r.gainLog = std::string(stem) + ".log";
    char time[32];
    // The remainders keep day, hour and minute in range, and each re-test falls one month later:
    // chip 30, run 1 gets month 4, day 3, 08:30.
    std::snprintf(time, sizeof time, "2026-%02d-%02dT%02d:%02d:00Z", 3 + run, 1 + chip % 28,
                  8 + chip % 10, chip % 60);
    r.runTime = time;
    r.sizeBytes = 5'000'000 + chip;
    char hash[40];
    // The second half differs for each chip and run while a chip has fewer than 7919 runs, so
    // hashes stay distinct even if the random half repeats.
    std::snprintf(hash, sizeof hash, "%016x%016x", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(chip * 7919 + run));
    r.adcHash = store::HashRecord{"XXH3-128", hash};
    r.framesAnalysed = 50;
    r.readStop = "end of input";
    r.readLines = 13000;
    r.readBytes = 5'000'000 + chip;
    r.flagRulesJson = R"({"maxChi2PerNdf":5.0,"minPulseAmplitude":20.0})";
    // The hash is copied, not computed, so whoever sets limitsPath in the plan must set limitsHash
    // too.
    r.limits = store::LimitsRecord{
        plan.limitsPath.empty() ? "share/ampgain/qa-limits.toml" : plan.limitsPath,
        1,
        {"XXH3-128",
         plan.limitsPath.empty() ? "3f5e0c1d2b4a69788796a5b4c3d2e1f0" : plan.limitsHash}};
    return r;
}

// What sets a chip apart: its own scale, the same in every run, and its
// planted faults.
struct ChipTraits {
    double gain = 0;
    double noise = 0;
    bool lowChannel = false;
    bool deadChannel = false;
    bool noisyChip = false;
};

// A fitted channel of gain g: its fit, curve, flags and verdict.
void fitted_channel(store::ChannelRecord& c, int i, double g, double noise,
                    std::normal_distribution<double>& unit, std::mt19937& rng) {
    // Expects pass to be true on entry: the checks at the end only clear it.
    c.status = "fitted";
    c.gain = g;
    c.gainError = 0.02;
    c.gainErrorAmplitudeOnly = 0.004;
    c.intercept = 0.1 * unit(rng);
    c.interceptError = 0.8;
    c.chi2 = 11.0 * (1.0 + 0.2 * unit(rng));
    // The 13 points in the fit less the two parameters of the line.
    c.ndf = 11;
    c.chi2PerNdf = *c.chi2 / 11.0;
    // Noise in mV over gain in mV/fC is a charge in fC: 0.72 / 8.5 is about 0.085 fC, or 529
    // electrons.
    c.encElectrons = noise / g * kElectronsPerFc;
    c.inlPercent = 0.3;
    c.peakTimeMean = 57.5;
    c.peakTimeRms = 0.3;
    c.maxAmplitude = g * 99.0;
    char line[64];
    std::snprintf(line, sizeof line, "%2d         %.2f +/- 0.02", i, g);
    c.gainLogRecord = line;
    // The curve holds points at 0, 40 and 80 fC; the one at zero charge has no step and is neither
    // measured nor in the fit range.
    for (int s = 0; s < 3; ++s) {
        store::CurvePoint p;
        if (s > 0) p.step = s - 1;
        p.charge = 40.0 * s;
        p.chargeError = 0.1;
        p.amplitude = g * 40.0 * s;
        p.amplitudeError = 0.5;
        p.inFitRange = s > 0;
        p.measured = s > 0;
        c.points.push_back(p);
    }
    // A usual gain near 8.5 passes, while a channel planted low has about 8.5 x 0.7 = 5.95 and
    // fails.
    if (g < 7.0) {
        c.pass = false;
        c.reasons.push_back("gain low");
        c.flags.push_back("far from median");
    }
    // Tested independently of the gain, so a channel can carry both reasons. A noisy chip reaches
    // about 529 x 2.5 = 1322 electrons; a low gain alone gives about 755.
    if (*c.encElectrons > 900) {
        c.pass = false;
        c.reasons.push_back("noise");
        c.flags.push_back("noisy");
    }
}

// Every channel of the run; the gains of the fitted ones.
std::vector<double> fill_channels(const CampaignPlan& plan, int chip, int run,
                                  const ChipTraits& traits, std::mt19937& chipRng,
                                  std::normal_distribution<double>& chipUnit, std::mt19937& rng,
                                  store::RunRecord& r) {
    std::normal_distribution<double> unit(0.0, 1.0);
    std::vector<double> gains;
    for (int i = 0; i < store::kChannels; ++i) {
        store::ChannelRecord& c = r.channels[static_cast<std::size_t>(i)];
        c.channel = i;
        // Drawn for every channel before any branch can skip it. The two halves skip different
        // channels, so a later draw would give a channel another gain in each run.
        double g = traits.gain * (1.0 + 0.012 * chipUnit(chipRng));
        if (run > 0) g *= 1.0 + 0.004 * unit(rng) + ((chip % 5 == 2 && i == 9) ? 0.08 : 0.0);
        const double noise =
            traits.noise * (1.0 + 0.05 * unit(rng)) * (traits.noisyChip ? 2.5 : 1.0);
        c.pointsInFit = 13;
        c.pass = true;
        c.pedestalAdc = 510 + 4 * unit(rng);
        // The factor 2.15 / 4.3 is one half: 510 counts are 255 mV, and the inverse below turns
        // 0.72 mV of noise into 1.44 counts.
        c.pedestalMv = *c.pedestalAdc * 2.15 / 4.3;
        c.noiseMv = noise;
        c.noiseAdc = noise / 2.15 * 4.3;
        c.pedestalDriftAdc = 0.2;
        c.baseline = 512.0;
        c.baselineError = 0.05;
        // Pedestal and noise are already set at this point and must be, because summarise reads
        // the noise of channels without a fit too.
        if (traits.deadChannel && i == 13) {
            c.status = "no data";
            c.pointsInFit = 0;
            c.gainNotDetermined = "no data";
            c.flags = {"no data"};
            c.pass = false;
            c.reasons = {"no data"};
            continue;
        }
        // Run 0 keeps the odd channels and run 1 the even ones: in run 0 channel 3 goes on to the
        // fit and channel 4 stops here.
        if (plan.halves && (i % 2 == 1) != (run % 2 == 0)) {
            // Not pulsed in this half: no gain and no verdict.
            c.status = "too few points";
            c.pointsInFit = 1;
            c.gainNotDetermined = "too few points";
            c.flags = {"gain not determined", "no pulse"};
            c.pass.reset();
            continue;
        }
        if (traits.lowChannel && (i == 7 || (plan.allFail && i == 21))) g *= 0.7;
        fitted_channel(c, i, g, noise, unit, rng);
        gains.push_back(g);
    }
    return gains;
}

// The chip's medians and spread over its channels.
void summarise(std::vector<double> gains, store::RunRecord& r) {
    // Sorted so that the first and last values are the extremes; the vector is a copy, and it must
    // not be empty.
    std::sort(gains.begin(), gains.end());
    std::vector<double> noises, encs;
    for (const store::ChannelRecord& c : r.channels) {
        noises.push_back(*c.noiseMv);
        if (c.encElectrons) encs.push_back(*c.encElectrons);
    }
    const double mg = *median(gains);
    const double mad = *median_absolute_deviation(gains, mg);
    r.summary.channelsFitted = static_cast<std::int64_t>(gains.size());
    r.summary.channelsCompared = r.summary.channelsFitted;
    r.summary.medianGain = mg;
    r.summary.gainMad = mad;
    r.summary.robustSigma = kMadToSigma * mad;
    r.summary.allowedDeviation = 3 * *r.summary.robustSigma;
    r.summary.minGain = gains.front();
    r.summary.maxGain = gains.back();
    r.summary.medianIntercept = 0.0;
    r.summary.medianPedestalAdc = 510;
    r.summary.medianNoiseMv = median(noises);
    r.summary.medianNoiseAdc = *r.summary.medianNoiseMv / 2.15 * 4.3;
    r.summary.medianEncElectrons = median(encs);
    // Needs badChannels to be complete, so make_run collects them before this call.
    r.summary.flaggedChannels = r.badChannels;
}

// The chip's verdict from its channels' and the plan's.
void judge(const CampaignPlan& plan, int chip, int run, const ChipTraits& traits,
           store::RunRecord& r) {
    // Tested first because a dead channel is also a bad one. Chip 31 has both a dead and a low
    // channel and is INCOMPLETE, not FAIL.
    if (traits.deadChannel) {
        r.verdict = "INCOMPLETE";
        r.verdictReasons = {"channels without data"};
    } else if (!r.badChannels.empty()) {
        r.verdict = "FAIL";
        r.verdictReasons = {"bad channels"};
    } else {
        r.verdict = "PASS";
    }
    // Half a chip cannot pass, but a failure found in it stands.
    if (plan.halves && r.verdict != "FAIL") {
        r.verdict = "INCOMPLETE";
        r.verdictReasons = {std::string("only the ") + (run % 2 == 0 ? "odd" : "even") +
                            " channels pulsed"};
    }
    if (plan.hostile && chip == 2) r.verdictReasons.push_back("<i>reason</i> & \"more\"");
    r.verdictLine = "verdict = " + r.verdict;
}

store::RunRecord make_run(const CampaignPlan& plan, int chip, int run, std::mt19937& rng) {
    store::RunRecord r = run_header(plan, chip, run, rng);

    // The chip's own scale, the same in every run; a re-test drifts a little
    // and one channel of every fifth chip moves by 8 %.
    std::mt19937 chipRng(plan.seed * 100003u + static_cast<unsigned>(chip));
    // chipRng depends on the plan's seed and the chip alone, so each run replays the same draws:
    // gain, noise, then one per channel. Changing their order or number changes every chip.
    std::normal_distribution<double> chipUnit(0.0, 1.0);
    ChipTraits traits;
    traits.gain = 8.5 + 0.25 * chipUnit(chipRng);
    traits.noise = 0.72 * (1.0 + 0.08 * chipUnit(chipRng));
    // Low channels fall on chips 3, 10, 17, dead ones on 5, 18, 31 and noise on 8, 25, 42. With
    // allFail the other two faults are off, so that a dead channel does not turn FAIL into
    // INCOMPLETE.
    traits.lowChannel = plan.allFail || chip % 7 == 3;
    traits.deadChannel = !plan.allFail && chip % 13 == 5;
    traits.noisyChip = !plan.allFail && chip % 17 == 8;

    const std::vector<double> gains =
        fill_channels(plan, chip, run, traits, chipRng, chipUnit, rng, r);
    // An empty pass is not equal to false, so channels that were not pulsed stay out of the list.
    for (const store::ChannelRecord& c : r.channels)
        if (c.pass == false) r.badChannels.push_back(c.channel);
    summarise(gains, r);
    judge(plan, chip, run, traits, r);
    return r;
}

// With a limits file given, the verdict ampgain-report gives the record's
// numbers with those limits, made by the same rules.
store::RunRecord judged_run(const CampaignPlan& plan, store::RunRecord r) {
    if (plan.limitsPath.empty()) return r;
    const Result<acceptance::Limits> read = acceptance::read_limits(plan.limitsPath);
    // An unreadable file leaves the verdict of judge in place without an error.
    if (!read) return r;
    const acceptance::Limits& limits = *read;
    // Each run is judged alone, not together with the chip's other runs.
    const acceptance::ChipMeasurement one[] = {acceptance::measurement_of(r)};
    const acceptance::ChipVerdict v =
        acceptance::judge_runs(one, limits.for_config(r.idetConfig)).verdict;
    r.verdict = acceptance::verdict_name(v.kind);
    r.verdictReasons = v.reasons;
    r.badChannels = v.badChannels;
    r.verdictLine = v.line;
    for (int ch = 0; ch < store::kChannels; ++ch) {
        store::ChannelRecord& c = r.channels[static_cast<std::size_t>(ch)];
        const acceptance::ChannelVerdict& cv = v.channels[ch];
        c.pass = cv.kind == acceptance::ChannelVerdictKind::NotJudged
                     ? std::nullopt
                     : std::optional<bool>(cv.kind == acceptance::ChannelVerdictKind::Pass);
        c.reasons = cv.reasons;
    }
    return r;
}

Result<void> write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closed before the test so that a failed flush counts as well as a failed open or write.
    out.close();
    if (!out) return fail("cannot write %s", path.c_str());
    return {};
}

}  // namespace

// Text that is awkward to display: markup, quotes, invalid UTF-8, great length and a script
// address. The position decides which chip gets a name; chips 1 and 2 also get markup in their tag
// and verdict reasons.
std::vector<std::string> hostile_chip_names() {
    return {"<script>window.__pwned = 1</script>",
            "<img src=x onerror=\"window.__pwned = 2\">",
            "\"quoted\" & 'apostrophe' </td></tr>",
            std::string("bytes \xff\xfe\xc3 not UTF-8"),
            std::string(10000, 'W'),
            "javascript:window.__pwned = 3"};
}

std::vector<store::RunRecord> generated_campaign(const CampaignPlan& plan) {
    std::vector<store::RunRecord> records;
    // Same seed and loop order as write_campaign, so both give the same records for a plan; keep
    // the two in step.
    std::mt19937 rng(plan.seed);
    for (int chip = 0; chip < plan.chips; ++chip)
        for (int run = 0; run < plan.runsPerChip; ++run)
            records.push_back(judged_run(plan, make_run(plan, chip, run, rng)));
    return records;
}

// Writes record by record and stops at the first failure, leaving the files already written in
// place.
Result<void> write_campaign(const std::string& dir, const CampaignPlan& plan) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot create %s: %s", dir.c_str(), ec.message().c_str());
    std::mt19937 rng(plan.seed);
    for (int chip = 0; chip < plan.chips; ++chip) {
        for (int run = 0; run < plan.runsPerChip; ++run) {
            char stem[64];
            // Named by index, not by chip name, since a special name can contain slashes or be
            // 10000 characters long.
            std::snprintf(stem, sizeof stem, "/rec_%04d_%d", chip, run);
            const std::string base = dir + stem;
            const std::string json =
                store::run_record_json(judged_run(plan, make_run(plan, chip, run, rng)));
            if (Result<void> f = write_file(base + ".json", json); !f) return f;
            if (!plan.pages) continue;
            // The report's names: the PNG pages carry a key of their ADC file.
            char key[24];
            // Distinct for each chip and run up to 16 runs per chip: chip 2, run 1 gives 33, which
            // ends the key in 21 in hexadecimal.
            std::snprintf(key, sizeof key, "-%016x", static_cast<unsigned>(chip * 16 + run));
            for (const std::string& suffix : {std::string(".pdf"), key + std::string("-page1.png"),
                                              key + std::string("-page2.png")})
                if (Result<void> f = write_file(base + suffix, "placeholder\n"); !f) return f;
        }
    }
    return {};
}

}  // namespace ampgain::tools
