/*
 * Reads back the files of earlier runs and refuses those of another chip or configuration.
 * read_record and read_reference load the bytes through read_text and hash them as read; JSON goes
 * through parse_record, a gain log through parse_gain_log, which fills the Reference in place.
 * Those two leave the path out of their messages, and their callers put it in front.
 * check_same_chip takes values already read, so it comes after them.
 */
#include "acceptance/record.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "acceptance/chip_measurement.h"
#include "acceptance/limits.h"
#include "base/console.h"

namespace ampgain::acceptance {
namespace {

// `what` is the role of the file in the message, "record" or "reference".
Result<std::string> read_text(const char* what, const std::string& path) {
    Result<std::string> text = read_file_text(path);
    if (!text)
        return fail("cannot read %s '%s': %s", what, path.c_str(), text.error().message.c_str());
    return text;
}

// The measurement, or what is wrong with the record: the record's own reader, lenient.
Result<ChipMeasurement> parse_record(const std::string& text) {
    const record::ParsedRecord p = record::parse_run_record(text, "", record::ReadMode::Lenient);
    if (!p.ok()) {
        const std::string why =
            p.error().message.substr(2);  // without the empty source name's ": "
        // rfind with position 0 tests for a prefix. A wrong schema version, broken JSON or a bad
        // idetConfig is passed on as it is; other reasons become the general message.
        return Error{why.rfind("schemaVersion", 0) == 0 || why.rfind("not valid JSON", 0) == 0 ||
                             why.rfind("idetConfig", 0) == 0
                         ? why
                         : "not a JSON record of ampgain-report"};
    }
    return measurement_of(*p);
}

// Fills `out`'s gains (and chip and tag, from the file's name).
Result<void> parse_gain_log(const std::string& text, const std::string& path, Reference& out) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line.find("Channel #") == std::string::npos)
        return fail("not a gain log: no header line");
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        int ch = -1;
        double gain = 0.0;
        double error = 0.0;
        char end = '\0';
        // The last %c is there to catch trailing text: "5 8.52 +/- 0.03" converts 3 items, the
        // same line with a word after it 4, and one without the error 2. A blank line is refused
        // too.
        if (std::sscanf(line.c_str(), "%d %lf +/- %lf %c", &ch, &gain, &error, &end) != 3 ||
            ch < 0 || ch >= kNChan) {
            return fail("line %d is not a gain record", lineNo);
        }
        // A channel listed twice keeps its last line; one not listed keeps has = false.
        out.channels[ch] = {true, gain, error};
    }
    // gain_korvo<chip>_<tag>.log
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string prefix = "gain_korvo";
    const std::string suffix = ".log";
    // The size test makes sure that prefix and suffix do not overlap and leave something between
    // them. With any other name chip and tag stay empty and the configuration stays at its
    // default.
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // The first underscore ends the chip, so the tag may contain more:
        // gain_korvo0012_20mV_calib-odd.log gives chip "0012" and tag "20mV_calib-odd".
        const std::size_t cut = name.find('_');
        if (cut != std::string::npos) {
            out.chip = name.substr(0, cut);
            out.tag = name.substr(cut + 1);
            out.idetConfig = choose_config(out.tag.c_str());
        }
    }
    return {};
}

}  // namespace

Result<RecordRead> read_record(const std::string& path) {
    Result<std::string> text = read_text("record", path);
    if (!text) return std::move(text).error();
    Result<ChipMeasurement> m = parse_record(*text);
    if (!m) return fail("record '%s': %s", path.c_str(), m.error().message.c_str());
    return RecordRead{std::move(*m), xxh3_128_hex(*text)};
}

Result<Reference> read_reference(const std::string& path) {
    Result<std::string> text = read_text("reference", path);
    if (!text) return std::move(text).error();
    Reference out;
    out.path = path;
    out.hash = xxh3_128_hex(*text);
    const std::size_t first = text->find_first_not_of(" \t\r\n");
    Result<void> parsed;
    // The content decides, not the file name: a first character '{' after white space means JSON.
    // An empty file is taken as a gain log and fails for want of a header.
    if (first != std::string::npos && (*text)[first] == '{') {
        Result<ChipMeasurement> m = parse_record(*text);
        out.kind = "json";
        if (m) {
            out.chip = m->chip;
            out.tag = m->tag;
            out.idetConfig = m->idetConfig;
            for (int ch = 0; ch < kNChan; ++ch) {
                const ChannelMeasurement& c = m->channels[ch];
                // hasGain goes along as `has`, since the gain may be there without a valid fit.
                out.channels[ch] = {c.hasGain, c.gain, c.gainError};
            }
        } else {
            parsed = std::move(m).error();
        }
    } else {
        out.kind = "gainLog";
        parsed = parse_gain_log(*text, path, out);
    }
    if (!parsed) return fail("reference '%s': %s", path.c_str(), parsed.error().message.c_str());
    return out;
}

Result<void> check_same_chip(const char* what, const std::string& path, const std::string& chip,
                             int idetConfig, const std::string& otherChip, int otherConfig) {
    // A file that does not name its chip has "" here, which differs from any named chip, so it is
    // refused and shown as "unknown".
    if (otherChip != chip) {
        return fail("%s '%s' is of chip '%s', not '%s'", what, path.c_str(),
                    otherChip.empty() ? "unknown" : otherChip.c_str(), chip.c_str());
    }
    if (otherConfig != idetConfig) {
        return fail("%s '%s' is of configuration %s, not %s", what, path.c_str(),
                    detector_config(otherConfig).label, detector_config(idetConfig).label);
    }
    return {};
}

}  // namespace ampgain::acceptance
