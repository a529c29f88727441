#include "acceptance/record.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "acceptance/limits.h"
#include "base/console.h"

namespace ampgain::acceptance {
namespace {

using json = nlohmann::json;

bool read_text(const char* what, const std::string& path, std::string& text, std::string& error) {
    if (const int err = read_file_text(path, text); err != 0) {
        error = format_message("cannot read %s '%s': %s", what, path.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

double number(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : kNoValue;
}

std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns "" or what is wrong with the record.
std::string parse_record(const std::string& text, ChipMeasurement& out) {
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "not a JSON object";
    const double schema = j.contains("schemaVersion") ? number(j, "schemaVersion") : 1.0;
    if (schema != 1.0 && schema != 2.0) return "schema version not supported (1 or 2 are)";
    const auto channels = j.find("channels");
    if (text_of(j, "program") != "ampgain-report" || channels == j.end() || !channels->is_array() ||
        channels->size() != static_cast<std::size_t>(kNChan) || !j.contains("chip") ||
        !j["chip"].is_string()) {
        return "not a JSON record of ampgain-report";
    }
    out = ChipMeasurement{};
    out.chip = text_of(j, "chip");
    out.tag = text_of(j, "tag");
    out.adcFile = text_of(j, "adcFile");
    out.idetConfig = number(j, "idetConfig") == 1.0 ? kOxel : kTpc;
    const double frames = number(j, "framesAnalysed");
    out.frames = std::isfinite(frames) ? static_cast<int>(frames) : 0;
    if (const auto read = j.find("read"); read != j.end() && read->is_object()) {
        out.readComplete = text_of(*read, "stop") == "end of input";
    }
    if (const auto summary = j.find("summary"); summary != j.end() && summary->is_object()) {
        out.commonModeNoiseAdc = number(*summary, "commonModeNoiseAdc");
    }
    if (const auto run = j.find("run"); run != j.end() && run->is_object()) {
        if (const auto hash = run->find("hash"); hash != run->end() && hash->is_object())
            out.runHash = text_of(*hash, "value");
    }
    for (int ch = 0; ch < kNChan; ++ch) {
        const json& c = (*channels)[static_cast<std::size_t>(ch)];
        if (!c.is_object()) return "not a JSON record of ampgain-report";
        ChannelMeasurement& m = out.channels[ch];
        const std::string status = text_of(c, "status");
        m.hasData = status != "no data";
        m.gain = number(c, "gain");
        m.gainError = number(c, "gainError");
        m.hasGain = status == "fitted" && std::isfinite(m.gain);
        m.chi2PerNdf = number(c, "chi2PerNdf");
        if (!std::isfinite(m.chi2PerNdf) && number(c, "ndf") > 0.0)
            m.chi2PerNdf = number(c, "chi2") / number(c, "ndf");
        m.maxAmplitude = number(c, "maxAmplitude");
        m.noiseAdc = number(c, "noiseAdc");
        m.encElectrons = number(c, "encElectrons");
        m.inlPercent = number(c, "inlPercent");
        m.peakTimeMean = number(c, "peakTimeMean");
    }
    return "";
}

std::string parse_gain_log(const std::string& text, const std::string& path, Reference& out) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.find("Channel #") == std::string::npos)
        return "not a gain log: no header line";
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        int ch = -1;
        double gain = 0.0;
        double error = 0.0;
        char end = '\0';
        if (std::sscanf(line.c_str(), "%d %lf +/- %lf %c", &ch, &gain, &error, &end) != 3 ||
            ch < 0 || ch >= kNChan) {
            return format_message("line %d is not a gain record", lineNo);
        }
        out.channels[ch] = {true, gain, error};
    }
    // gain_korvo<chip>_<tag>.log
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string prefix = "gain_korvo";
    const std::string suffix = ".log";
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const std::size_t cut = name.find('_');
        if (cut != std::string::npos) {
            out.chip = name.substr(0, cut);
            out.tag = name.substr(cut + 1);
            out.idetConfig = choose_config(out.tag.c_str());
        }
    }
    return "";
}

}  // namespace

std::string read_record(const std::string& path, ChipMeasurement& out, std::string& fileHash) {
    std::string text;
    std::string error;
    if (!read_text("record", path, text, error)) return error;
    fileHash = xxh3_128_hex(text);
    if (std::string why = parse_record(text, out); !why.empty()) {
        return format_message("record '%s': %s", path.c_str(), why.c_str());
    }
    return "";
}

std::string read_reference(const std::string& path, Reference& out) {
    std::string text;
    std::string error;
    if (!read_text("reference", path, text, error)) return error;
    out = Reference{};
    out.path = path;
    out.hash = xxh3_128_hex(text);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    std::string why;
    if (first != std::string::npos && text[first] == '{') {
        ChipMeasurement m;
        why = parse_record(text, m);
        out.kind = "json";
        out.chip = m.chip;
        out.tag = m.tag;
        out.idetConfig = m.idetConfig;
        for (int ch = 0; ch < kNChan; ++ch) {
            const ChannelMeasurement& c = m.channels[ch];
            out.channels[ch] = {c.hasGain, c.gain, c.gainError};
        }
    } else {
        out.kind = "gainLog";
        why = parse_gain_log(text, path, out);
    }
    if (!why.empty()) return format_message("reference '%s': %s", path.c_str(), why.c_str());
    return "";
}

std::string refuse_other_chip(const char* what, const std::string& path, const std::string& chip,
                              int idetConfig, const std::string& otherChip, int otherConfig) {
    if (otherChip != chip) {
        return format_message("%s '%s' is of chip '%s', not '%s'", what, path.c_str(),
                              otherChip.empty() ? "unknown" : otherChip.c_str(), chip.c_str());
    }
    if (otherConfig != idetConfig) {
        return format_message("%s '%s' is of configuration %s, not %s", what, path.c_str(),
                              detector_config(otherConfig).label,
                              detector_config(idetConfig).label);
    }
    return "";
}

}  // namespace ampgain::acceptance
