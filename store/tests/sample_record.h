// Complete schema-2 records made in memory, for the store's tests and
// benchmark: plausible values, one per chip, tag and seed.
#pragma once

#include <cstdio>
#include <string>

#include "store/store.h"

namespace ampgain::store::testing {

inline RunRecord sample_record(const std::string& chip, const std::string& tag, unsigned seed) {
    RunRecord r;
    r.schemaVersion = 2;
    r.program = "ampgain-report";
    r.version = "1.0.0";
    r.chip = chip;
    r.tag = tag;
    r.config = "TPC";
    r.idetConfig = 0;
    r.fitMin = 1;
    r.fitMax = 99;
    r.adcFile = "runs/" + std::to_string(seed) + "_korvo" + chip + "_" + tag + "_adc.txt";
    r.gainLog = "runs/gain_korvo" + chip + "_" + tag + ".log";
    char hash[33];
    std::snprintf(hash, sizeof hash, "%016x%016x", seed * 2654435761u, seed + 17u);
    char time[32];
    std::snprintf(time, sizeof time, "2026-%02u-%02uT%02u:%02u:00Z", 1 + seed % 12, 1 + seed % 28,
                  seed % 24, seed % 60);
    r.runTime = time;
    r.sizeBytes = 1000000 + seed;
    r.adcHash = HashRecord{"XXH3-128", hash};
    r.framesAnalysed = 50;
    r.readStop = "end of input";
    r.readLines = 13000;
    r.readBytes = 1000000 + seed;
    r.summary.channelsFitted = 32;
    r.summary.channelsCompared = 32;
    r.summary.medianGain = 8.5 + 0.001 * (seed % 100);
    r.summary.gainMad = 0.4;
    r.summary.robustSigma = 0.6;
    r.summary.allowedDeviation = 1.7;
    r.summary.minGain = 8.0;
    r.summary.maxGain = 9.5;
    r.summary.medianIntercept = 0.07;
    r.summary.medianPedestalAdc = 512.25;
    r.summary.medianNoiseAdc = 1.5;
    r.summary.medianNoiseMv = 0.73;
    r.summary.medianEncElectrons = 540.5;
    r.summary.medianGainError = 0.02;
    r.summary.medianGainErrorAmplitudeOnly = 0.015;
    r.summary.medianPeakTime = 57.5;
    r.flagRulesJson = R"({"maxChi2PerNdf":5.0,"minPulseAmplitude":20.0})";
    for (int i = 0; i < kChannels; ++i) {
        ChannelRecord& c = r.channels[static_cast<std::size_t>(i)];
        const double g = 8.0 + 0.05 * i + 0.0001 * (seed % 1000);
        c.channel = i;
        c.status = "fitted";
        c.gain = g;
        c.gainError = 0.02;
        c.gainErrorAmplitudeOnly = 0.015;
        c.intercept = 0.1 * i;
        c.interceptError = 0.8;
        c.chi2 = 11.5 + i;
        c.ndf = 11;
        c.chi2PerNdf = (11.5 + i) / 11;
        c.pointsInFit = 13;
        char line[64];
        std::snprintf(line, sizeof line, "%2d         %.2f +/- 0.02", i, g);
        c.gainLogRecord = line;
        c.pedestalAdc = 510 + 0.1 * i;
        c.pedestalMv = 249.5;
        c.noiseAdc = 1.5;
        c.noiseMv = 0.73;
        c.pedestalDriftAdc = 0.2;
        c.encElectrons = 0.73 / g * 6241.509;
        c.inlPercent = 0.4;
        c.peakTimeMean = 57.5;
        c.peakTimeRms = 0.3;
        c.maxAmplitude = 900 + i;
        c.baseline = 512.0;
        c.baselineError = 0.05;
        for (int s = 0; s < 3; ++s) {
            CurvePoint p;
            if (s > 0) p.step = s - 1;
            p.charge = 10.0 * s;
            p.chargeError = 0.1;
            p.amplitude = g * 10.0 * s;
            p.amplitudeError = 0.5;
            p.inFitRange = s > 0;
            p.measured = s > 0;
            if (s > 0) p.residualMv = 0.25 * s;
            if (s > 0) p.pull = 0.5;
            c.points.push_back(p);
        }
        c.pass = true;
    }
    r.channels[5].flags = {"noisy"};
    r.channels[5].pass = false;
    r.channels[5].reasons = {"noise"};
    r.channels[5].saturatedSteps.push_back({4, 40.0, 1000.0, 4095.0});
    r.summary.flaggedChannels = {5};
    r.limits = LimitsRecord{"limits/qa.toml", 1, {"XXH3-128", "00112233445566778899aabbccddeeff"}};
    r.verdict = "FAIL";
    r.verdictReasons = {"bad channels"};
    r.badChannels = {5};
    r.verdictLine = "verdict = FAIL (bad channels: 5)";
    return r;
}

// The sample with the optional parts of a record given, or left out on
// purpose: a channel without data, a reference with a changed channel, an
// odd+even merge whose other run's hash is unknown, a reading that stopped.
inline RunRecord sample_record_with_optional_parts(const std::string& chip, const std::string& tag,
                                                   unsigned seed) {
    RunRecord r = sample_record(chip, tag, seed);
    r.channels[2].status = "no data";
    r.channels[2].gain.reset();
    r.channels[2].ndf.reset();
    r.channels[2].gainNotDetermined = "no data";
    r.channels[9].reference = ChannelReference{8.1, 0.02, -1.5, std::nullopt};
    r.channels[9].source = "odd.txt";
    r.reference = ReferenceRecord{"old.json",
                                  "100000",
                                  "20mV_calib",
                                  "json",
                                  {"XXH3-128", "ffffffffffffffffffffffffffffffff"}};
    r.merged = MergedRecord{{"odd.txt", "even.txt"},
                            {{"XXH3-128", "0123456789abcdef0123456789abcdef"}, {}},
                            "even.json",
                            {"XXH3-128", "fedcba9876543210fedcba9876543210"}};
    r.reference->tag.clear();  // a gain log's name that does not give it
    r.adcHash.reset();         // a read error
    r.readStopLine = 17;
    return r;
}

}  // namespace ampgain::store::testing
