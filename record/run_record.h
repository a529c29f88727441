#pragma once
// One calibration record of ampgain-report (docs/json-schema.md, schema
// versions 1 and 2) as a plain value: what the campaign store keeps and the
// dashboard shows. Numbers the record gives as null are empty optionals.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ampgain::record {

inline constexpr int kChannels = 32;
inline constexpr int kOldestSchema = 1;
inline constexpr int kNewestSchema = 3;
// Records are tens of KiB; anything this large is not one.
inline constexpr std::size_t kMaxRecordBytes = 8u << 20;

using OptDouble = std::optional<double>;
using OptInt = std::optional<std::int64_t>;
using OptString = std::optional<std::string>;

struct CurvePoint {
    OptInt step;  // empty for the origin
    OptDouble charge, chargeError, amplitude, amplitudeError, amplitudeErrorStatistical;
    bool inFitRange = false;
    std::optional<bool> measured;
    OptDouble residualMv, pull;
    bool operator==(const CurvePoint&) const = default;
};

struct SaturatedStepRecord {
    std::int64_t step = 0;
    OptDouble charge, amplitude, rawPeak;
    bool operator==(const SaturatedStepRecord&) const = default;
};

struct ChannelReference {
    OptDouble gain, gainError, changePercent, pull;
    bool operator==(const ChannelReference&) const = default;
};

struct ChannelRecord {
    int channel = 0;
    std::string status;  // "fitted", "no data", ...
    OptDouble gain, gainError, gainErrorAmplitudeOnly, gainErrorStatistical;
    OptDouble intercept, interceptError;
    OptDouble chi2;
    OptInt ndf;
    OptDouble chi2PerNdf;
    std::int64_t pointsInFit = 0;
    OptString gainLogRecord, gainNotDetermined;
    OptDouble pedestalAdc, pedestalMv, noiseAdc, noiseMv, pedestalDriftAdc;
    OptDouble noiseIncoherentAdc, noiseIncoherentMv, noiseIncoherentElectrons;
    OptDouble encElectrons, inlPercent, peakTimeMean, peakTimeRms;
    OptDouble maxAmplitude, baseline, baselineError;
    std::vector<CurvePoint> points;
    std::vector<SaturatedStepRecord> saturatedSteps;
    std::vector<std::string> flags;
    // Pulsed in this run; empty where the record does not say (before schema 3).
    std::optional<bool> measured;
    std::optional<bool> pass;  // the channel verdict; empty in schema 1
    std::vector<std::string> reasons;
    std::optional<ChannelReference> reference;
    OptString source;
    bool operator==(const ChannelRecord&) const = default;
};

struct HashRecord {
    std::string algorithm;  // "XXH3-128"
    std::string value;      // 32 hex digits
    bool operator==(const HashRecord&) const = default;
};

struct LimitsRecord {
    std::string path;
    std::int64_t schema = 0;
    HashRecord hash;
    bool operator==(const LimitsRecord&) const = default;
};

struct ReferenceRecord {
    std::string path, chip, tag, kind;
    HashRecord hash;
    bool operator==(const ReferenceRecord&) const = default;
};

struct MergedRecord {
    std::vector<std::string> adcFiles;
    std::vector<HashRecord> hashes;  // empty where unknown
    std::string recordPath;          // the other run's JSON record, "" when not given
    HashRecord recordHash;
    bool operator==(const MergedRecord&) const = default;
};

struct SummaryRecord {
    std::int64_t channelsFitted = 0, channelsCompared = 0;
    OptDouble medianGain, gainMad, robustSigma, allowedDeviation, minGain, maxGain;
    OptDouble medianIntercept, medianPedestalAdc, medianNoiseAdc, medianNoiseMv;
    OptDouble medianEncElectrons;
    OptDouble medianGainError, medianGainErrorAmplitudeOnly, medianGainErrorStatistical;
    OptDouble medianPeakTime;
    OptDouble commonModeNoiseAdc, commonModeNoiseMv, medianNoiseIncoherentAdc;
    std::optional<bool> commonModeNoiseHigh;
    std::vector<int> flaggedChannels;
    bool operator==(const SummaryRecord&) const = default;
};

struct RunRecord {
    int schemaVersion = 1;
    std::string program, version, chip, tag, config;
    int idetConfig = 0;
    double fitMin = 0, fitMax = 0;
    std::string adcFile, gainLog;
    // The run: empty in schema 1, which does not give them.
    std::string runTime;  // YYYY-MM-DDThh:mm:ssZ
    OptInt sizeBytes;
    std::optional<HashRecord> adcHash;
    std::int64_t framesAnalysed = 0;
    std::string readStop;
    std::int64_t readLines = 0, readBytes = 0;
    OptInt readStopLine;
    SummaryRecord summary;
    std::string flagRulesJson;  // the rules object as compact JSON text
    std::array<ChannelRecord, kChannels> channels{};
    std::optional<LimitsRecord> limits;
    // "PASS", "FAIL", "INCOMPLETE"; empty in schema 1, which has no verdict.
    std::string verdict;
    std::vector<std::string> verdictReasons;
    std::vector<int> badChannels;
    std::string verdictLine;
    std::optional<ReferenceRecord> reference;
    std::optional<MergedRecord> merged;
    // XXH3-128 of the record's bytes as read, 32 hex digits.
    std::string recordHash;
    bool operator==(const RunRecord&) const = default;
};

// A record read, or why it was refused: "<source>: <reason>".
using ParsedRecord = Result<RunRecord>;

// Strict (the store's): a value of the wrong type, a missing key, a channel
// count other than 32, text that is not JSON (NaN, a truncated object) or
// more than kMaxRecordBytes are refused with the reason. Lenient (a record
// compared with or merged into a new one): a key missing or of another type
// is left empty; only text that is not a record of ampgain-report, of a
// schema version this program knows, with 32 channels, is refused.
// `readAsTree`, when given, tells whether parse_run_record_tree's slower way
// read it.
enum class ReadMode { Strict, Lenient };
ParsedRecord parse_run_record(std::string_view text, std::string_view sourceName,
                              ReadMode mode = ReadMode::Strict, bool* readAsTree = nullptr);

// The same reading over nlohmann-json's tree of the text, which
// parse_run_record takes where its own decoder does not decide: text it
// refuses (its message comes from here), a key given twice (the last one
// counts). For tests that compare the two.
ParsedRecord parse_run_record_tree(std::string_view text, std::string_view sourceName,
                                   ReadMode mode = ReadMode::Strict);

// Reads and parses one record file; refuses a file over kMaxRecordBytes
// without reading it.
ParsedRecord read_run_record(const std::string& path, ReadMode mode = ReadMode::Strict);

struct RecordFiles {
    std::vector<std::string> files;   // *.json, each folder's files in name order
    std::vector<std::string> errors;  // "<path>: <reason>" for paths that cannot be listed
};

// The JSON records among the given paths: files as given, folders searched
// recursively for *.json.
RecordFiles list_record_files(const std::vector<std::string>& paths);

// The record as schema-2 JSON text; parse_run_record reads it back equal
// (but for recordHash, which is the hash of the text read).
std::string run_record_json(const RunRecord& record);

// 32 lowercase hex digits of XXH3-128 over the bytes.
std::string content_hash(std::string_view bytes);

}  // namespace ampgain::record
