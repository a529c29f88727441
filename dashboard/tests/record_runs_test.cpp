#include "dashboard/record_runs.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "acceptance/limits.h"
#include "dashboard/dashboard_page.h"
#include "dashboard/run_files.h"
#include "numeric/median.h"
#include "tests/support/result.h"
#include "tools/records_gen.h"

namespace ampgain::dashboard {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart. Ids get reused, so SetUp clears the
        // folder first in case an aborted run left files there.
        dir_ = fs::temp_directory_path() /
               ("dashboard_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void touch(const fs::path& p, const std::string& text = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    fs::path dir_;
};

using PageFinderTest = TempDir;

TEST_F(PageFinderTest, PdfAndPngPagesOfTheRecordInPageOrderRelativeToThePage) {
    const fs::path runs = dir_ / "stand 1" / "runs";
    // Page 10 is created before page 2 because plain text order would put it first; pages must
    // sort by number. The "pageX" file has no number and the "calib2" files belong to another tag
    // that merely starts the same, so neither may appear.
    for (const char* f :
         {"gain_korvo7_calib.json", "gain_korvo7_calib.pdf", "gain_korvo7_calib-page10.png",
          "gain_korvo7_calib-page2.png", "gain_korvo7_calib-page1.png",
          "gain_korvo7_calib-pageX.png", "gain_korvo7_calib2-page1.png", "gain_korvo7_calib2.pdf"})
        touch(runs / f);
    // The folder "web" is where the page would stand. The links are relative to it, hence the
    // leading "../", and the space in "stand 1" becomes %20.
    PageFinder finder(dir_ / "web");
    const std::vector<RunPage> pages =
        finder.pages((runs / "gain_korvo7_calib.json").string(), "", "7", "calib");
    std::vector<std::string> got;
    for (const RunPage& p : pages)
        got.push_back(p.label + " " + p.href);
    EXPECT_EQ(got,
              (std::vector<std::string>{"PDF ../stand%201/runs/gain_korvo7_calib.pdf",
                                        "page 1 ../stand%201/runs/gain_korvo7_calib-page1.png",
                                        "page 2 ../stand%201/runs/gain_korvo7_calib-page2.png",
                                        "page 10 ../stand%201/runs/gain_korvo7_calib-page10.png"}));
}

TEST_F(PageFinderTest, KeyedPagesAreTheAdcFilesOwnOrTheOnlyOnes) {
    // Two ADC files of one chip and tag share a folder of pages.
    const fs::path runs = dir_ / "runs";
    touch(runs / "a" / "1_korvo7_calib_adc.txt");
    touch(runs / "b" / "1_korvo7_calib_adc.txt");
    // The two ADC files have the same name and the same content and differ in their folder, so the
    // key cannot rest on name or content alone.
    const std::string keyA = *adc_file_key((runs / "a" / "1_korvo7_calib_adc.txt").string());
    const std::string keyB = *adc_file_key((runs / "b" / "1_korvo7_calib_adc.txt").string());
    ASSERT_EQ(keyA.size(), 16u);
    ASSERT_NE(keyA, keyB);
    for (const std::string& key : {keyA, keyB})
        for (const char* page : {"-page1.png", "-page2.png"})
            touch(dir_ / "pages" / ("gain_korvo7_calib-" + key + page));
    // The middle part of this name is not a valid key, so the file must not count as a further set
    // of pages.
    touch(dir_ / "pages" / "gain_korvo7_calib-notakey00000000-page1.png");
    const auto hrefs = [&](const std::string& adc) {
        // A finder that had already listed the folder would not notice the files removed further
        // down, so each call gets a new one.
        PageFinder finder(dir_);  // each folder is listed once per finder
        std::vector<std::string> out;
        for (const RunPage& p :
             finder.pages((dir_ / "pages" / "gain_korvo7_calib.json").string(), adc, "7", "calib"))
            out.push_back(p.label + " " + p.href);
        return out;
    };
    EXPECT_EQ(hrefs((runs / "b" / "1_korvo7_calib_adc.txt").string()),
              (std::vector<std::string>{"page 1 pages/gain_korvo7_calib-" + keyB + "-page1.png",
                                        "page 2 pages/gain_korvo7_calib-" + keyB + "-page2.png"}));
    // The ADC file gone: two keys, and no guess between them.
    EXPECT_TRUE(hrefs((runs / "gone_adc.txt").string()).empty());
    // With the pages of keyA gone a single key is left, so its two pages are taken even though the
    // ADC file cannot be found.
    fs::remove(dir_ / "pages" / ("gain_korvo7_calib-" + keyA + "-page1.png"));
    fs::remove(dir_ / "pages" / ("gain_korvo7_calib-" + keyA + "-page2.png"));
    EXPECT_EQ(hrefs((runs / "gone_adc.txt").string()).size(), 2u);
}

TEST_F(PageFinderTest, WithoutTheRecordsPlaceTheAdcFileNamesThePagesAndMissingOnesAreLeftOut) {
    touch(dir_ / "runs" / "gain_korvo9_odd.pdf");
    PageFinder finder(dir_);
    const std::vector<RunPage> pages =
        finder.pages("", (dir_ / "runs" / "chip9_adc.txt").string(), "9", "odd");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].href, "runs/gain_korvo9_odd.pdf");
    // A folder that does not exist, or no path at all, gives an empty list and no exception.
    EXPECT_TRUE(finder.pages((dir_ / "none" / "r.json").string(), "", "9", "odd").empty());
    EXPECT_TRUE(finder.pages("", "", "9", "odd").empty());
}

using RecordFolder = TempDir;

TEST_F(RecordFolder, EveryReadableRecordIsARunAndEveryOtherFileIsNamed) {
    tools::CampaignPlan plan;
    plan.chips = 4;
    plan.runsPerChip = 2;
    plan.pages = true;
    ASSERT_EQ(test::message_of(tools::write_campaign((dir_ / "records").string(), plan)), "");
    // The broken record sits one folder down, so finding it shows that subfolders are searched
    // too.
    touch(dir_ / "records" / "deeper" / "truncated.json", "{\"schemaVersion\": 2, \"chip");
    touch(dir_ / "records" / "notes.txt", "not a record");

    LoadedRuns loaded;
    ASSERT_EQ(test::take(load_runs({(dir_ / "records").string(), ""}, dir_), loaded), "");
    EXPECT_EQ(loaded.runs.size(), 8u);
    // Just the broken JSON file is refused; notes.txt is passed over without a message.
    ASSERT_EQ(loaded.refused.size(), 1u);
    EXPECT_NE(loaded.refused[0].find("truncated.json"), std::string::npos);

    // One run against the record it came from.
    const std::vector<store::RunRecord> records = tools::generated_campaign(plan);
    const store::RunRecord& rec = records[3];
    // The run is looked up by chip and tag, so the test does not depend on the order in which
    // files are loaded.
    const auto it = std::find_if(loaded.runs.begin(), loaded.runs.end(), [&](const RunResult& r) {
        return r.chip == rec.chip && r.tag == rec.tag;
    });
    ASSERT_NE(it, loaded.runs.end());
    EXPECT_EQ(it->time, rec.runTime);
    EXPECT_EQ(it->verdict, rec.verdict);
    EXPECT_EQ(it->reasons, rec.verdictReasons);
    EXPECT_EQ(it->badChannels, rec.badChannels);
    EXPECT_EQ(it->limitsHash, rec.limits->hash.value);
    EXPECT_EQ(it->medianEncElectrons, rec.summary.medianEncElectrons);
    ASSERT_EQ(it->channels.size(), 32u);
    for (std::size_t ch = 0; ch < 32; ++ch) {
        // Exact comparison is meant: writing a gain to JSON and reading it back may not change it.
        EXPECT_EQ(it->channels[ch].gain, rec.channels[ch].gain);
        EXPECT_EQ(it->channels[ch].noiseMv, rec.channels[ch].noiseMv);
        EXPECT_EQ(it->channels[ch].pass, rec.channels[ch].pass);
    }
    ASSERT_EQ(it->pages.size(), 3u);
    // Record 3 is the second run of the second chip, and both numbers in the file name count from
    // zero.
    EXPECT_EQ(it->pages[0].href, "records/rec_0001_1.pdf");
}

TEST_F(RecordFolder, OddAndEvenRunsOfOneMeasurementGiveOneVerdictAsTheStoreStatusDoes) {
    // Two runs of one chip named as its halves; channel 4 is dead in the even run.
    const std::string limitsPath = (dir_ / "qa.toml").string();
    touch(limitsPath, "schema = 1\n[tpc.channel]\ngain_mv_per_fc = [6.0, 12.0]\n");
    acceptance::Limits limits;
    ASSERT_EQ(test::take(acceptance::read_limits(limitsPath), limits), "");
    tools::CampaignPlan plan;
    plan.chips = 1;
    plan.runsPerChip = 2;
    plan.limitsPath = limitsPath;
    plan.limitsHash = limits.hash;
    std::vector<store::RunRecord> records = tools::generated_campaign(plan);
    for (int half = 0; half < 2; ++half) {
        store::RunRecord& r = records[static_cast<std::size_t>(half)];
        r.tag = half == 0 ? "20mV_calib-odd" : "20mV_calib-even";
        // The even run supplies the even channels, so the dead channel 4 has to be in this half to
        // reach the merged result.
        if (half == 1) r.channels[4].maxAmplitude = 2.0;
        touch(dir_ / "halves" / (r.tag + ".json"), store::run_record_json(r));
    }
    LoadedRuns loaded;
    ASSERT_EQ(test::take(load_runs({(dir_ / "halves").string(), ""}, dir_), loaded), "");
    ASSERT_EQ(loaded.runs.size(), 2u);
    ViewOptions options;
    // The verdicts worked out while loading are handed to the view through its options; the runs
    // alone do not carry them.
    options.chipVerdicts = loaded.chipVerdicts;
    const CampaignView v = build_campaign_view(loaded.runs, options);
    ASSERT_EQ(v.chips.size(), 1u);
    EXPECT_EQ(v.chips[0].measurement, "20mV_calib odd+even");
    EXPECT_EQ(v.chips[0].verdict, "FAIL");
    // The failure belongs to a channel, so it is listed under channelReasons and the chip's own
    // reasons stay empty.
    EXPECT_EQ(v.chips[0].reasons, std::vector<std::string>{});
    EXPECT_EQ(v.chips[0].channelReasons, std::vector<std::string>{"no pulse (1 channel)"});
    EXPECT_EQ(v.chips[0].badChannels, 1);
    // One measurement counts once, although two runs went into it.
    EXPECT_EQ(v.counts.fail, 1);

    // Its channels: each from the run that pulsed it; the figures from them.
    const ChipSummary& chip = v.chips[0];
    ASSERT_EQ(chip.mergedChannels.size(), 32u);
    // Channel 4 keeps its dead reading from the even run and is not filled in from the odd run,
    // where it was left alone.
    EXPECT_EQ(chip.mergedSource[4], "20mV_calib-even");
    EXPECT_EQ(chip.mergedSource[5], "20mV_calib-odd");
    EXPECT_EQ(chip.mergedChannels[4].pass, false);
    EXPECT_EQ(chip.mergedChannels[5].pass, true);
    // Channel 5 has to match the first record and channel 6 the second, so a merge that took all
    // gains from one half would fail.
    EXPECT_EQ(chip.mergedChannels[5].gain, records[0].channels[5].gain);
    EXPECT_EQ(chip.mergedChannels[6].gain, records[1].channels[6].gain);
    std::vector<double> gains;
    for (const ChannelResult& c : chip.mergedChannels)
        if (c.gain && c.channel != 4) gains.push_back(*c.gain);
    EXPECT_EQ(chip.medianGain, median(gains)) << "the judged median, without the dead channel";
    const nlohmann::json data = nlohmann::json::parse(dashboard_data_json(v));
    EXPECT_EQ(data["chips"][0]["merged"]["source"][5], "20mV_calib-odd");
    EXPECT_EQ(data["chips"][0]["merged"]["pass"][4], 0);
}

}  // namespace
}  // namespace ampgain::dashboard
