/*
 * Checks which limits limits_to_draw picks for a campaign and what set_limit_lines does to the
 * histogram ranges. The fixture writes a small limits file and keeps its path and hash, and view
 * builds runs that claim to have been judged with that path and a chosen hash. Comparing the
 * recorded hash with the file's decides whether lines are drawn, unless the caller names a file.
 */
#include "dashboard/limit_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/result.h"

namespace ampgain::dashboard {
namespace {

namespace fs = std::filesystem;

// The oxel part has no max_enc_electrons and no chip table, which lets a test see a limit that is
// absent.
constexpr const char* kLimits = R"(schema = 1
[tpc.channel]
gain_mv_per_fc = [7.5, 10.5]
max_enc_electrons = 900.0
[tpc.chip]
median_gain_mv_per_fc = [8.0, 9.0]
[oxel.channel]
gain_mv_per_fc = [3.0, 5.0]
)";

class LimitsToDraw : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("limit_lines_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "qa.toml").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before read_limits opens it.
        std::ofstream(path_) << kLimits;
        acceptance::Limits limits;
        ASSERT_EQ(test::take(acceptance::read_limits(path_), limits), "");
        // Taking the hash from the reader keeps the tests right when the text of kLimits changes.
        hash_ = limits.hash;
    }
    void TearDown() override { fs::remove_all(dir_); }

    CampaignView view(const std::vector<std::pair<std::string, std::string>>& configAndHash) {
        std::vector<RunResult> runs;
        for (std::size_t i = 0; i < configAndHash.size(); ++i) {
            RunResult r;
            // The index serves as the chip name, so each pair becomes a chip of its own and not a
            // further run of the same one.
            r.chip = std::to_string(i);
            r.config = configAndHash[i].first;
            r.limitsPath = path_;
            r.limitsHash = configAndHash[i].second;
            runs.push_back(r);
        }
        return build_campaign_view(runs);
    }
    fs::path dir_;
    std::string path_, hash_;
};

TEST_F(LimitsToDraw, TheFileTheChipsWereJudgedWithIsDrawnForTheirConfiguration) {
    DrawnLimits d;
    ASSERT_EQ(test::take(limits_to_draw(view({{"TPC", hash_}, {"TPC", hash_}}), ""), d), "");
    EXPECT_EQ(d.lines.gainLow, 7.5);
    EXPECT_EQ(d.lines.gainHigh, 10.5);
    EXPECT_EQ(d.lines.chipGainLow, 8.0);
    EXPECT_EQ(d.lines.chipGainHigh, 9.0);
    EXPECT_EQ(d.lines.encMax, 900.0);
    EXPECT_EQ(d.note, "limits drawn from " + path_ + " (TPC)");

    ASSERT_EQ(test::take(limits_to_draw(view({{"Oxel", hash_}}), ""), d), "");
    EXPECT_EQ(d.lines.gainLow, 3.0);
    // The same variable held 900 from the TPC case, so this also shows that old lines do not
    // linger.
    EXPECT_FALSE(d.lines.encMax);
}

// The reasons not to draw are a changed file, mixed hashes and mixed configurations. Each is a
// normal result with a note, not an error.
TEST_F(LimitsToDraw, NothingIsDrawnWhereTheLinesWouldNotBeTheOnesApplied) {
    const struct {
        std::vector<std::pair<std::string, std::string>> runs;
        std::string note;
    } cases[] = {
        {{{"TPC", "0123"}},
         "limits not drawn: " + path_ + " is not here as it was when the chips were judged"},
        {{{"TPC", hash_}, {"TPC", "0123"}},
         "limits not drawn: the chips were judged with different files"},
        {{{"TPC", hash_}, {"Oxel", hash_}},
         "limits not drawn: the campaign holds more than one configuration"},
    };
    for (const auto& c : cases) {
        DrawnLimits d;
        ASSERT_EQ(test::take(limits_to_draw(view(c.runs), ""), d), "");
        EXPECT_FALSE(d.lines.gainLow);
        EXPECT_EQ(d.note, c.note);
    }
}

TEST_F(LimitsToDraw, AGivenFileIsDrawnWhateverTheRecordsSayAndAnUnreadableOneIsAnError) {
    DrawnLimits d;
    // The recorded hash "other" does not match the file, yet naming the path explicitly skips that
    // comparison.
    ASSERT_EQ(test::take(limits_to_draw(view({{"TPC", "other"}}), path_), d), "");
    EXPECT_EQ(d.lines.gainHigh, 10.5);
    EXPECT_NE(test::take(limits_to_draw(view({{"TPC", hash_}}), (dir_ / "none.toml").string()), d),
              "");
}

TEST_F(LimitsToDraw, LinesWidenTheDistributionsToShow) {
    // These runs have no channels, so the range has to come from the limits alone.
    CampaignView v = view({{"TPC", hash_}});
    LimitLines l;
    l.gainLow = 2.0;
    l.gainHigh = 20.0;
    set_limit_lines(v, l);
    EXPECT_LE(v.gainChannels.low, 2.0);
    EXPECT_GE(v.gainChannels.low +
                  v.gainChannels.binWidth * static_cast<double>(v.gainChannels.counts.size()),
              20.0);
}

}  // namespace
}  // namespace ampgain::dashboard
