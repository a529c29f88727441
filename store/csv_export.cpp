#include "store/csv_export.h"

#include <cstdio>

#include "base/log_file.h"

namespace ampgain::store {
namespace {

std::string number(const OptDouble& v) {
    if (!v) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *v);
    return text;
}
std::string number(const OptInt& v) {
    return v ? std::to_string(*v) : "";
}
std::string boolean(const std::optional<bool>& v) {
    return v ? (*v ? "true" : "false") : "";
}

template <class T>
std::string joined(const std::vector<T>& items) {
    std::string out;
    for (const T& item : items) {
        if (!out.empty()) out += ';';
        if constexpr (std::is_same_v<T, std::string>)
            out += item;
        else
            out += std::to_string(item);
    }
    return out;
}

class Table {
  public:
    explicit Table(std::initializer_list<const char*> header) {
        for (const char* h : header)
            cell(h);
        end_row();
    }
    Table& cell(const std::string& v) {
        if (!first_) text_ += ',';
        text_ += csv_cell(v);
        first_ = false;
        return *this;
    }
    void end_row() {
        text_ += '\n';
        first_ = true;
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    bool first_ = true;
};

}  // namespace

std::string csv_cell(const std::string& v) {
    const bool quote = v.find_first_of(",\"\n\r") != std::string::npos ||
                       (!v.empty() && (v.front() == ' ' || v.back() == ' '));
    if (!quote) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string export_csv(Store& store, const std::string& dir) {
    std::string error;
    const std::vector<StoredRun> runs = load_runs(store, {}, error);
    if (!error.empty()) return error;
    const std::vector<FailedRun> failures = store.failures(error);
    if (!error.empty()) return error;

    Table r({"run_id",
             "chip",
             "tag",
             "config",
             "run_time",
             "ingested_at",
             "verdict",
             "verdict_reasons",
             "bad_channels",
             "channels_fitted",
             "channels_compared",
             "median_gain",
             "gain_mad",
             "robust_sigma",
             "min_gain",
             "max_gain",
             "median_intercept",
             "median_pedestal_adc",
             "median_noise_adc",
             "median_noise_mv",
             "median_enc_electrons",
             "median_gain_error",
             "median_gain_error_amplitude_only",
             "median_peak_time",
             "flagged_channels",
             "frames_analysed",
             "read_stop",
             "adc_file",
             "adc_size",
             "adc_hash",
             "limits_path",
             "limits_hash",
             "program_version",
             "schema_version",
             "source",
             "record_key"});
    Table c({"run_id",
             "chip",
             "tag",
             "run_time",
             "channel",
             "status",
             "pass",
             "reasons",
             "flags",
             "gain",
             "gain_error",
             "gain_error_amplitude_only",
             "intercept",
             "intercept_error",
             "chi2",
             "ndf",
             "chi2_per_ndf",
             "points_in_fit",
             "pedestal_adc",
             "pedestal_mv",
             "noise_adc",
             "noise_mv",
             "pedestal_drift_adc",
             "enc_electrons",
             "inl_percent",
             "peak_time_mean",
             "peak_time_rms",
             "max_amplitude",
             "baseline",
             "baseline_error",
             "gain_not_determined"});
    for (const StoredRun& s : runs) {
        const RunRecord& x = s.record;
        const SummaryRecord& m = x.summary;
        r.cell(std::to_string(s.id)).cell(x.chip).cell(x.tag).cell(x.config).cell(x.runTime);
        r.cell(s.ingestedAt).cell(x.verdict).cell(joined(x.verdictReasons));
        r.cell(joined(x.badChannels)).cell(std::to_string(m.channelsFitted));
        r.cell(std::to_string(m.channelsCompared)).cell(number(m.medianGain));
        r.cell(number(m.gainMad)).cell(number(m.robustSigma)).cell(number(m.minGain));
        r.cell(number(m.maxGain)).cell(number(m.medianIntercept));
        r.cell(number(m.medianPedestalAdc)).cell(number(m.medianNoiseAdc));
        r.cell(number(m.medianNoiseMv)).cell(number(m.medianEncElectrons));
        r.cell(number(m.medianGainError)).cell(number(m.medianGainErrorAmplitudeOnly));
        r.cell(number(m.medianPeakTime));
        r.cell(joined(m.flaggedChannels)).cell(std::to_string(x.framesAnalysed));
        r.cell(x.readStop).cell(x.adcFile).cell(number(x.sizeBytes));
        r.cell(x.adcHash ? x.adcHash->value : "").cell(x.limits ? x.limits->path : "");
        r.cell(x.limits ? x.limits->hash.value : "").cell(x.version);
        r.cell(std::to_string(x.schemaVersion)).cell(s.source).cell(s.recordKey);
        r.end_row();
        for (const ChannelRecord& ch : x.channels) {
            c.cell(std::to_string(s.id)).cell(x.chip).cell(x.tag).cell(x.runTime);
            c.cell(std::to_string(ch.channel)).cell(ch.status).cell(boolean(ch.pass));
            c.cell(joined(ch.reasons)).cell(joined(ch.flags)).cell(number(ch.gain));
            c.cell(number(ch.gainError)).cell(number(ch.gainErrorAmplitudeOnly));
            c.cell(number(ch.intercept)).cell(number(ch.interceptError)).cell(number(ch.chi2));
            c.cell(number(ch.ndf)).cell(number(ch.chi2PerNdf));
            c.cell(std::to_string(ch.pointsInFit)).cell(number(ch.pedestalAdc));
            c.cell(number(ch.pedestalMv)).cell(number(ch.noiseAdc)).cell(number(ch.noiseMv));
            c.cell(number(ch.pedestalDriftAdc)).cell(number(ch.encElectrons));
            c.cell(number(ch.inlPercent)).cell(number(ch.peakTimeMean));
            c.cell(number(ch.peakTimeRms)).cell(number(ch.maxAmplitude));
            c.cell(number(ch.baseline)).cell(number(ch.baselineError));
            c.cell(ch.gainNotDetermined.value_or(""));
            c.end_row();
        }
    }
    Table f({"chip", "tag", "adc_file", "exit_status", "failed_at", "message"});
    for (const FailedRun& x : failures) {
        f.cell(x.chip).cell(x.tag).cell(x.adcFile).cell(std::to_string(x.exitStatus));
        f.cell(x.failedAt).cell(x.message);
        f.end_row();
    }
    for (const auto& [name, table] : {std::pair<const char*, const Table*>{"runs.csv", &r},
                                      {"channels.csv", &c},
                                      {"failed_runs.csv", &f}}) {
        const std::string path = dir + "/" + name;
        const std::string failure = write_file_atomically(path, table->text());
        if (!failure.empty()) return "cannot write '" + path + "': " + failure;
    }
    return "";
}

}  // namespace ampgain::store
