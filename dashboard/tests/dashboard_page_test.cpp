/*
 * Renders dashboard pages from made-up runs and checks both the HTML text and the JSON block
 * inside it. A page test fills RunResult values, turns them into a view with build_campaign_view,
 * renders that with render_dashboard, then searches the text or reads the data back through
 * data_block. The two escaping functions, script_safe_json and url_path, also get direct tests.
 * The tests share no state that changes, so their order does not matter.
 */
#include "dashboard/dashboard_page.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

namespace ampgain::dashboard {
namespace {

using json = nlohmann::json;

// The search resumes one character after the last hit, so overlapping hits count separately: "{{"
// is found twice in "{{{".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Channel 3 fails whatever verdict is passed in, and encElectrons stays unset; tests below rely on
// both. The gain rises by one per channel, from 8.123456789 at channel 0 to 39.123456789 at
// channel 31, so a value shows which channel it came from.
RunResult named(const std::string& chip, const std::string& verdict) {
    RunResult r;
    r.chip = chip;
    r.tag = "calib";
    r.time = "2026-05-01T00:00:00Z";
    r.verdict = verdict;
    r.reasons = {"bad channels"};
    for (int ch = 0; ch < 32; ++ch) {
        ChannelResult c;
        c.channel = ch;
        c.gain = 8.123456789 + ch;
        c.noiseMv = 0.7;
        c.pass = ch != 3;
        if (ch == 3) c.reasons = {"gain low"};
        r.channels.push_back(c);
    }
    return r;
}

// The JSON block of a page, read back as the page's script reads it.
json data_block(const std::string& html) {
    const std::string open = "<script type=\"application/json\" id=\"campaign-data\">";
    const std::size_t from = html.find(open);
    EXPECT_NE(from, std::string::npos);
    const std::size_t begin = from + open.size();
    // The first closing tag after the opening one ends the block, as it does in a browser. An
    // unescaped "</script>" in a name would cut the JSON short and the parse would throw.
    const std::size_t end = html.find("</script>", begin);
    return json::parse(html.substr(begin, end - begin));
}

// The separator entry holds U+2028 and U+2029, which JSON allows unescaped inside strings but
// older JavaScript reads as line ends. The last entry tests sheer length.
const std::vector<std::string> kHostile = {
    "<script>alert(1)</script>",
    "</script><script>alert(2)</script>",
    "<!--<script>",
    "\"onmouseover=\"alert(3)",
    "'single' & <b>bold</b>",
    "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
    std::string(10000, 'W'),
};

TEST(ScriptSafeJson, NothingCanCloseTheBlockAndTheValueSurvives) {
    for (const std::string& s : kHostile) {
        const std::string raw = json({{"name", s}, {"more", {s, s}}}).dump();
        const std::string safe = script_safe_json(raw);
        EXPECT_EQ(safe.find('<'), std::string::npos) << s;
        EXPECT_EQ(safe.find('>'), std::string::npos) << s;
        EXPECT_EQ(safe.find("\xE2\x80\xA8"), std::string::npos) << s;
        EXPECT_EQ(safe.find("\xE2\x80\xA9"), std::string::npos) << s;
        // Escaping changes the text, so the two sides are compared as parsed values.
        EXPECT_EQ(json::parse(safe), json::parse(raw)) << s;
    }
}

TEST(DashboardPage, HostileNamesAreEscapedInTheTableAndTheData) {
    std::vector<RunResult> runs;
    for (const std::string& s : kHostile) {
        RunResult r = named(s, "FAIL");
        r.tag = s;
        r.reasons = {s};
        r.limitsPath = s;
        r.limitsHash = s;
        r.adcFile = s;
        // The label stays raw while the address is already percent-encoded, so the page has to
        // escape the label itself.
        r.pages = {{s, url_path(s)}};
        runs.push_back(r);
    }
    // The bytes FF and FE cannot occur in UTF-8. Each is expected back as its own U+FFFD, the
    // bytes EF BF BD, in the list of names below.
    runs.push_back(named(std::string("bytes \xFF\xFE"), "FAIL"));
    const std::string html = render_dashboard(build_campaign_view(runs), {"1.0.0", "n0nce"});

    // The page's own two script elements and nothing else.
    EXPECT_EQ(count(html, "<script"), 2u);
    EXPECT_EQ(count(html, "</script"), 2u);
    EXPECT_EQ(count(html, "<b>"), 0u);
    EXPECT_EQ(count(html, "<!--"), 0u);
    // Inside the JSON block the quote after "=" has a backslash before it, so this pattern matches
    // just an attribute that was left unescaped in the HTML.
    EXPECT_EQ(count(html, "onmouseover=\""), 0u);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("&quot;onmouseover=&quot;alert(3)"), std::string::npos);
    EXPECT_NE(html.find("&apos;single&apos;"), std::string::npos);
    EXPECT_EQ(html.find("\xFF"), std::string::npos);
    EXPECT_EQ(count(html, "{{"), 0u) << "a tag the template left unrendered";
    EXPECT_NE(html.find("script-src 'nonce-n0nce'"), std::string::npos);

    const json data = data_block(html);
    std::vector<std::string> names;
    for (const json& c : data["chips"])
        names.push_back(c["name"]);
    // The names must come back whole, the one of 10000 letters included, so the data may not carry
    // a shortened form.
    for (const std::string& s : kHostile)
        EXPECT_NE(std::find(names.begin(), names.end(), s), names.end()) << s;
    EXPECT_NE(std::find(names.begin(), names.end(), "bytes \xEF\xBF\xBD\xEF\xBF\xBD"), names.end());
}

TEST(DashboardPage, TableRowsFollowTheViewAndTheDataCarriesEveryChannel) {
    RunResult first = named("A", "PASS");
    first.time = "2026-04-01T00:00:00Z";
    RunResult later = named("A", "FAIL");
    // Channel 9 goes from 17.1235 to 18.4933. That is still below the two middle gains, 23.1235
    // and 24.1235, so the median checked below does not move.
    later.channels[9].gain = *first.channels[9].gain * 1.08;
    later.pages = {{"PDF", "rec.pdf"}, {"page 1", "rec-page1.png"}};
    const CampaignView view = build_campaign_view({first, later, named("B", "PASS")});
    const std::string html = render_dashboard(view);

    // Two runs of chip A share a row, so three runs give two rows.
    EXPECT_EQ(count(html, "<tr data-i="), 2u);
    EXPECT_NE(html.find("<a class=\"clamp\" href=\"#chip-A\">A</a>"), std::string::npos);
    // The table's median gain: channels 8.1235 + 0..31, median between 15 and 16
    EXPECT_NE(html.find("<td class=\"num\">23.623</td>"), std::string::npos);

    const json data = data_block(html);
    EXPECT_EQ(data["channels"], 32);
    const json& a = data["chips"][0];
    EXPECT_EQ(a["name"], "A");
    EXPECT_EQ(a["verdict"], "FAIL");
    ASSERT_EQ(a["runs"].size(), 2u);
    const json& latest = a["runs"][1];
    EXPECT_EQ(latest["gain"].size(), 32u);
    EXPECT_DOUBLE_EQ(latest["gain"][0].get<double>(), 8.12346);  // six significant digits
    // The pass flags are the numbers 0 and 1; a JSON false would not compare equal to 0 here.
    EXPECT_EQ(latest["pass"][3], 0);
    EXPECT_EQ(latest["why"][3], json::array({"gain low"}));
    EXPECT_EQ(latest["enc"][0], nullptr);
    // The first run has no earlier one to compare with, so its change is null and not a list of
    // zeros.
    EXPECT_TRUE(a["runs"][0]["change"].is_null());
    // The change is in percent and must come from the full gains: the rounded 17.1235 and 18.4933
    // would give about 7.9995, outside this tolerance.
    EXPECT_NEAR(latest["change"][9].get<double>(), 8.0, 1e-4);
    EXPECT_EQ(latest["pages"][1], json::array({"page 1", "rec-page1.png"}));
    EXPECT_EQ(data["heatMap"]["rows"].size(), 2u);
}

TEST(DashboardPage, NoRunsSayItAndTheScriptStillComes) {
    const std::string html = render_dashboard(build_campaign_view({}));
    EXPECT_NE(html.find("No runs in this campaign yet."), std::string::npos);
    EXPECT_EQ(count(html, "<tr data-i="), 0u);
    EXPECT_EQ(data_block(html)["chips"].size(), 0u);
    EXPECT_EQ(count(html, "<script"), 2u);
}

TEST(DashboardPage, DistributionsCountEveryChipInABinOrAnEdgeBinWithTheCuts) {
    // A hundred chips near 8.5 mV/fC, one at 6.5 and one at 20: the far two
    // outside the drawn range, in the under- and overflow bins.
    std::vector<RunResult> runs;
    for (int i = 0; i < 102; ++i) {
        RunResult r = named(std::to_string(1000 + i), "PASS");
        const double median = i == 0 ? 6.5 : i == 1 ? 20.0 : 8.5 + 0.002 * i;
        // The noise stays at 0.7 for all channels, so the noise histograms also show that equal
        // entries still get a usable range.
        for (ChannelResult& c : r.channels) {
            c.gain = median + 0.001 * c.channel;
            c.gainError = 0.01;
            c.encElectrons = 500.0 + c.channel;
        }
        runs.push_back(r);
    }
    ViewOptions options;
    options.limitLines.chipGainLow = 7.5;
    options.limitLines.chipGainHigh = 9.5;
    options.limitLines.encMax = 900;
    const json data = data_block(render_dashboard(build_campaign_view(runs, options)));

    std::map<std::string, json> byId;
    for (const json& d : data["distributions"])
        byId[d["id"]] = d;
    for (const char* id :
         {"hist-gain-channels", "hist-gain-chips", "hist-spread-chips", "hist-noise-channels",
          "hist-noise-chips", "hist-enc-channels", "hist-enc-chips"}) {
        ASSERT_EQ(byId.count(id), 1u) << id;
        const json& d = byId[id];
        int inBins = 0;
        for (int c : d["counts"])
            inBins += c;
        // No entry may get lost: the bins and the two edge bins together hold 102 chips or 102 *
        // 32 = 3264 channels.
        EXPECT_EQ(inBins + d["underflow"].get<int>() + d["overflow"].get<int>(), d["entries"])
            << id;
        EXPECT_NEAR(d["low"].get<double>() +
                        d["width"].get<double>() * static_cast<double>(d["counts"].size()),
                    d["high"].get<double>(), 1e-9)
            << id;
        EXPECT_EQ(d["entries"], std::string(d["of"]) == "chips" ? 102 : 102 * 32) << id;
    }
    const json& chips = byId["hist-gain-chips"];
    EXPECT_EQ(chips["underflow"], 1) << "the 6.5 mV/fC chip";
    EXPECT_EQ(chips["overflow"], 1) << "the 20 mV/fC chip";
    // The lower edge must lie above the stray chip at 6.5 yet not above the cut at 7.5, so cuts
    // widen the range while outliers do not.
    EXPECT_GT(chips["low"].get<double>(), 6.5);
    EXPECT_LE(chips["low"].get<double>(), 7.5) << "the cuts lie in the range";
    EXPECT_GE(chips["high"].get<double>(), 9.5);
    EXPECT_EQ(chips["cuts"], json::parse(R"([[7.5, "low 7.5"], [9.5, "high 9.5"]])"));
    EXPECT_EQ(byId["hist-enc-chips"]["cuts"], json::parse(R"([[900, "max 900"]])"));
    // No noise limit was set in the options, so the list of cuts is empty but still present.
    EXPECT_EQ(byId["hist-noise-chips"]["cuts"], json::array());
    EXPECT_EQ(byId["hist-enc-chips"]["unit"], "e\u207B");
}

TEST(UrlPath, OnlyUnreservedBytesAndSlashesStay) {
    EXPECT_EQ(url_path("runs/a-b_c.d~e.pdf"), "runs/a-b_c.d~e.pdf");
    EXPECT_EQ(url_path("../x y/#1?.pdf"), "../x%20y/%231%3F.pdf");
    // With the colon encoded the text no longer starts with a scheme, so a browser takes it as a
    // relative path.
    EXPECT_EQ(url_path("javascript:alert(1)"), "javascript%3Aalert%281%29");
    EXPECT_EQ(url_path("\xFF\"<"), "%FF%22%3C");
}

}  // namespace
}  // namespace ampgain::dashboard
