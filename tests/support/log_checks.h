// Checks of what a run leaves, shared by the tests and the whole-run fuzzer.
// gain_log_problem is an independent check of a gain log's shape: the 25-byte header, then 0 to 32
// records in strictly increasing channel order, each exactly "%2d%7s %5.2f +/- %3.2f\n" over a
// channel 0..31, "", a finite gain and a finite, non-negative error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ampgain {

inline constexpr std::string_view kExpectedLogHeader = "Channel #  Calib (mV/fC)\n";

namespace log_check_detail {

// A fixed-point number as "%.2f" prints a finite value: optional '-', digits,
// '.', two digits (leading spaces of the field width stripped by the caller).
inline bool is_two_decimal_number(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.size() < 4 || s[s.size() - 3] != '.') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == s.size() - 3) continue;
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

inline std::string_view strip_leading_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    return s;
}

inline std::string record_problem(std::string_view line, int previousChannel, int& channel) {
    const std::string text(line);
    if (line.size() < 11 || line.substr(2, 8) != "        ") return "malformed record: " + text;
    const std::string_view chField = line.substr(0, 2);
    if (chField[1] < '0' || chField[1] > '9' ||
        (chField[0] != ' ' && (chField[0] < '1' || chField[0] > '9'))) {
        return "bad channel field in: " + text;
    }
    channel = (chField[0] == ' ' ? 0 : (chField[0] - '0') * 10) + (chField[1] - '0');
    if (channel > 31) return "channel out of range in: " + text;
    if (channel <= previousChannel) return "channel order broken at: " + text;

    const std::size_t sep = line.find(" +/- ", 10);
    if (sep == std::string_view::npos || line.back() != '\n') return "malformed record: " + text;
    const std::string gainText(strip_leading_spaces(line.substr(10, sep - 10)));
    const std::string errorText(line.substr(sep + 5, line.size() - sep - 6));
    if (!is_two_decimal_number(gainText)) return "gain not a finite number in: " + text;
    if (!is_two_decimal_number(errorText) || errorText.front() == '-') {
        return "error not a finite non-negative number in: " + text;
    }

    // Parsed back and printed again, the record must come out byte for byte.
    const double gain = std::strtod(gainText.c_str(), nullptr);
    const double error = std::strtod(errorText.c_str(), nullptr);
    const int n = std::snprintf(nullptr, 0, "%2d%7s %5.2f +/- %3.2f\n", channel, "", gain, error);
    std::string again(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(again.data(), again.size(), "%2d%7s %5.2f +/- %3.2f\n", channel, "", gain, error);
    again.pop_back();
    if (again != line) return "record does not match its format: " + text;
    return "";
}

}  // namespace log_check_detail

// "" when `log` is a well-formed gain log, else what is wrong with it.
inline std::string gain_log_problem(std::string_view log) {
    if (log.substr(0, kExpectedLogHeader.size()) != kExpectedLogHeader) return "bad header line";
    log.remove_prefix(kExpectedLogHeader.size());
    int previous = -1;
    int records = 0;
    while (!log.empty()) {
        const std::size_t nl = log.find('\n');
        if (nl == std::string_view::npos) return "last line without a line feed";
        int channel = -1;
        const std::string problem =
            log_check_detail::record_problem(log.substr(0, nl + 1), previous, channel);
        if (!problem.empty()) return problem;
        previous = channel;
        ++records;
        log.remove_prefix(nl + 1);
    }
    return records <= 32 ? "" : "more than 32 records";
}

// The number of records of a well-formed gain log.
inline int gain_log_records(std::string_view log) {
    int lines = 0;
    for (const char c : log)
        lines += c == '\n';
    return lines - 1;
}

namespace test {

// The content of a log that stands under the final name before a run; no run
// writes it, so an untouched earlier log is recognised.
inline const std::string kEarlierLog = "Channel #  Calib (mV/fC)\n 5        12.34 +/- 0.56\n";

// The temporary files of the atomic output writer anywhere below `dir`.
inline std::vector<std::string> leftover_temp_files(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(".ampgain-", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

}  // namespace test
}  // namespace ampgain
