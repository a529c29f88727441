// A generated batch through the whole chain, as a QA physicist runs it: chips
// with a 2 % channel spread, an odd and an even run each, five planted faults
// (one dead channel later repaired, one noisy channel, one chip of low gain,
// one mistimed channel, one nonlinear channel). The planted chips, and they
// alone, fail in `status`, in `ampgain-report --merge`, in the export and in
// the dashboard; the repaired chip's history names its repaired channel alone;
// the median of channels.csv's gains per chip is the chip's real median.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "store/tests/store_testing.h"

#ifdef AMPGAIN_REPORT_EXE

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;
using store::testing::Ran;

Ran run(const std::vector<std::string>& args, const fs::path& cwd) {
    return store::testing::run(args, cwd, {"AMPGAIN_REPORT_EXE=" AMPGAIN_REPORT_EXE});
}

struct Chip {
    std::string name;
    std::vector<std::string> fault;  // ampgain-gen options of the planted fault
    bool faultInOdd = true;          // the run the fault is in
    double gain = 8.5;
    bool fails = false;
};

// 32 gains of a 2 % spread about `gain`, the same for every seed.
std::string gains(double gain, int chip, int deadChannel = -1) {
    std::string out;
    for (int ch = 0; ch < 32; ++ch) {
        // A fixed scatter of about 2 % rms: no random numbers, no surprises.
        const double z = std::sin(1.7 * ch + 0.9 * chip) * 1.41;
        const double g = ch == deadChannel ? 0.0 : gain * (1.0 + 0.02 * z);
        char text[16];
        std::snprintf(text, sizeof text, "%s%.4f", ch ? "," : "", g);
        out += text;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::set<std::string> failing_in_status(const std::string& out) {
    std::set<std::string> failing;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string chip, w;
        words >> chip;
        while (words >> w)
            if (w == "FAIL") failing.insert(chip);
    }
    return failing;
}

TEST(ChipMeasurement, PlantedChipsAloneFailEverywhere) {
    const fs::path dir = store::testing::scratch_dir();
    const fs::path runs = dir / "runs";
    fs::create_directories(runs);
    const std::vector<Chip> chips = {
        {"200001", {}},
        {"200002", {}},
        {"200003", {}},
        {"200004", {}, true, 8.5, true},  // dead channel 11 in the odd run, repaired later
        {"200005", {"--channel-noise", "6:8"}, false, 8.5, true},
        {"200006", {}, true, 6.5, true},
        {"200007", {"--timing", "9:5"}, true, 8.5, true},
        {"200008", {"--nonlinearity", "20:0.15"}, false, 8.5, true},
    };
    std::string list;
    std::map<std::string, std::pair<std::string, std::string>> files;  // odd, even
    for (std::size_t i = 0; i < chips.size(); ++i) {
        const Chip& c = chips[i];
        for (const bool odd : {true, false}) {
            const std::string tag = odd ? "20mV_calib-odd" : "20mV_calib-even";
            const std::string file = (runs / ("10" + std::to_string(odd ? 10 + i : 30 + i) +
                                              "00_korvo" + c.name + "_" + tag + "_adc.txt"))
                                         .string();
            std::vector<std::string> gen = {
                AMPGAIN_GEN_EXE,
                "--seed",
                std::to_string(7 + 2 * i + odd),
                "--frames",
                "12",
                odd ? "--odd-only" : "--even-only",
                "--gains",
                gains(c.gain, static_cast<int>(i), c.name == "200004" && odd ? 11 : -1)};
            if (c.faultInOdd == odd) gen.insert(gen.end(), c.fault.begin(), c.fault.end());
            gen.push_back(file);
            ASSERT_EQ(run(gen, dir).status, 0) << c.name;
            list += c.name + " " + tag + " " + file + "\n";
            (odd ? files[c.name].first : files[c.name].second) = file;
        }
    }
    store::testing::spit(dir / "runs.txt", list);
    const Ran cal =
        run({AMPGAIN_CAMPAIGN_EXE, "calibrate", "c.db", "runs.txt", "--jobs", "4"}, dir);
    ASSERT_EQ(cal.status, 0) << cal.err << cal.out;

    std::set<std::string> planted;
    for (const Chip& c : chips)
        if (c.fails) planted.insert(c.name);

    // status
    const Ran status = run({AMPGAIN_CAMPAIGN_EXE, "status", "c.db"}, dir);
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(failing_in_status(status.out), planted) << status.out;

    // ampgain-report --merge of each chip's even run with its odd record
    std::set<std::string> mergedFailing;
    for (const Chip& c : chips) {
        const fs::path odd = files[c.name].first, even = files[c.name].second;
        const std::string oddRecord =
            (odd.parent_path() / ("gain_korvo" + c.name + "_20mV_calib-odd.json")).string();
        const Ran m = run({AMPGAIN_REPORT_EXE, c.name, "20mV_calib-even", even.string(), "--merge",
                           oddRecord, "--pdf", "never"},
                          dir);
        if (m.out.find("verdict = FAIL") != std::string::npos) mergedFailing.insert(c.name);
        EXPECT_TRUE(m.out.find("verdict = FAIL") != std::string::npos ||
                    m.out.find("verdict = PASS") != std::string::npos)
            << c.name << ": " << m.out << m.err;
    }
    EXPECT_EQ(mergedFailing, planted);

    // The dashboard, from the store.
    ASSERT_EQ(run({AMPGAIN_CAMPAIGN_EXE, "dashboard", "c.db", "d.html"}, dir).status, 0);
    const std::string html = store::testing::slurp(dir / "d.html");
    const std::size_t at = html.find("id=\"campaign-data\"");
    ASSERT_NE(at, std::string::npos);
    const std::size_t from = html.find('>', at) + 1;
    const nlohmann::json data =
        nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
    std::set<std::string> dashboardFailing;
    for (const auto& c : data["chips"])
        if (c["verdict"] == "FAIL") dashboardFailing.insert(c["name"].get<std::string>());
    EXPECT_EQ(dashboardFailing, planted);

    // The export: the chips' medians from channels.csv are their real ones.
    ASSERT_EQ(run({AMPGAIN_CAMPAIGN_EXE, "export", "c.db", "--csv", "csv"}, dir).status, 0);
    std::ifstream csv(dir / "csv" / "channels.csv");
    std::string line;
    std::getline(csv, line);
    std::vector<std::string> names;
    for (std::istringstream h(line); std::getline(h, line, ',');)
        names.push_back(line);
    const auto column = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    std::map<std::string, std::vector<double>> byChip;
    while (std::getline(csv, line)) {
        std::vector<std::string> cells;
        for (std::istringstream row(line); std::getline(row, line, ',');)
            cells.push_back(line);
        cells.resize(names.size());
        const std::string& gain = cells[static_cast<std::size_t>(column("gain"))];
        if (!gain.empty())
            byChip[cells[static_cast<std::size_t>(column("chip"))]].push_back(std::stod(gain));
    }
    for (const Chip& c : chips) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(median(byChip[c.name]), c.gain, 0.02 * c.gain);
    }

    // The dead channel repaired: an odd re-test of chip 200004.
    const std::string retest = (runs / "105000_korvo200004_20mV_calib-odd_adc.txt").string();
    ASSERT_EQ(run({AMPGAIN_GEN_EXE, "--seed", "99", "--frames", "12", "--odd-only", "--gains",
                   gains(8.5, 3), retest},
                  dir)
                  .status,
              0);
    store::testing::spit(dir / "retest.txt", "200004 20mV_calib-odd " + retest + "\n");
    ASSERT_EQ(run({AMPGAIN_CAMPAIGN_EXE, "calibrate", "c.db", "retest.txt"}, dir).status, 0);
    planted.erase("200004");
    const Ran after = run({AMPGAIN_CAMPAIGN_EXE, "status", "c.db"}, dir);
    EXPECT_EQ(failing_in_status(after.out), planted) << after.out;
    const Ran history = run({AMPGAIN_CAMPAIGN_EXE, "history", "c.db", "200004"}, dir);
    ASSERT_EQ(history.status, 0) << history.err;
    std::vector<std::string> changes;
    std::istringstream h(history.out);
    while (std::getline(h, line))
        if (line.rfind("    channel ", 0) == 0) changes.push_back(line);
    ASSERT_EQ(changes.size(), 1u) << history.out;
    EXPECT_EQ(changes[0].rfind("    channel 11: gain ", 0), 0u) << changes[0];
    EXPECT_NE(changes[0].find("mV/fC"), std::string::npos);
    EXPECT_NE(changes[0].find("fail -> pass"), std::string::npos) << changes[0];
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ampgain::campaign

#endif
