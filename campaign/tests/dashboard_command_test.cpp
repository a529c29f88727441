/*
 * Drives the dashboard subcommand in-process, from argument parsing to exit status, and checks the
 * HTML page and the error text it leaves. Each fixture test starts from a fresh folder of
 * generated records, passes command-line words to a helper that parses and runs them, then
 * searches the written page for fragments of its markup. The page is built either straight from
 * the record folder or from a store the test has filled first. A separate test checks the size
 * warning at its boundary, with no files involved.
 */
#include "campaign/dashboard_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/store.h"
#include "tests/support/result.h"
#include "tools/records_gen.h"

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;

struct Captured {
    int status = 0;
    std::string err;
};

// Parses the arguments as the program does, then runs the subcommand.
Captured run(std::vector<std::string> args) {
    CLI::App app;
    DashboardRequest request;
    add_dashboard_command(app, request);
    // The parser takes the first word as the program name and the second selects the subcommand,
    // so tests pass only what follows. The insertion comes before the pointers are collected,
    // because it moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), {"ampgain-campaign", "dashboard"});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // Bad syntax makes CLI11 throw here, before the memory stream exists, so nothing is left to
    // release.
    app.parse(static_cast<int>(argv.size()), argv.data());
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = ::open_memstream(&text, &size);
    Console console;
    console.program = "ampgain-campaign";
    console.err = err;
    Captured c;
    c.status = report_outcome(console, run_dashboard(request, console));
    // Closing the stream flushes it and settles text and size, so the copy must come after. The
    // buffer then belongs to the caller, hence the free.
    std::fclose(err);
    c.err.assign(text, size);
    std::free(text);
    return c;
}

class DashboardCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests running in parallel out of each other's
        // folders; the removal clears what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() /
               ("dashboard_command_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        tools::CampaignPlan plan;
        // Three chips give six runs, the counts the tests look for in the page.
        plan.chips = 3;
        ASSERT_EQ(test::message_of(tools::write_campaign((dir_ / "records").string(), plan)), "");
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        fs::remove_all(dir_);
    }
    // Yields an empty string when the page was not written, so a search in it fails as an ordinary
    // expectation.
    std::string page() const {
        std::ifstream in(dir_ / "out.html");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST_F(DashboardCommand, WritesThePageOfARecordFolder) {
    const Captured c =
        run({"--records", (dir_ / "records").string(), (dir_ / "out.html").string()});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    const std::string html = page();
    EXPECT_NE(html.find("id=\"count-chips\">3<"), std::string::npos);
    EXPECT_NE(html.find("id=\"count-runs\">6<"), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
            << "a temporary file left behind: " << e.path();
}

TEST_F(DashboardCommand, RefusedRecordsAreNamedAndThePageStillWritten) {
    // NaN is not a JSON value, so this record cannot be parsed, while the six generated runs must
    // still be counted.
    std::ofstream(dir_ / "records" / "broken.json") << "{\"schemaVersion\": NaN}";
    const Captured c =
        run({"--records", (dir_ / "records").string(), (dir_ / "out.html").string()});
    EXPECT_EQ(c.status, kExitSomeRefused);
    EXPECT_NE(c.err.find("ampgain-campaign: dashboard: refused "), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("broken.json"), std::string::npos) << c.err;
    EXPECT_NE(page().find("id=\"count-runs\">6<"), std::string::npos);
}

TEST_F(DashboardCommand, WritesThePageOfAStoreWithLinksBesideTheIngestedRecords) {
    const std::string db = (dir_ / "campaign.sqlite").string();
    std::string error;
    {
        // The enclosing block destroys this store before the command opens the same database.
        std::unique_ptr<store::Store> s = test::value_or(store::Store::open(db, {}), error);
        ASSERT_TRUE(s) << error;
        for (const std::string& file :
             store::list_record_files({(dir_ / "records").string()}).files) {
            const store::ParsedRecord parsed = store::read_run_record(file);
            ASSERT_TRUE(parsed.ok()) << test::message_of(parsed);
            ASSERT_EQ(s->ingest(parsed.value(), file).status, store::IngestStatus::Stored);
        }
    }
    // The PDF shares its folder with the ingested records. They were ingested under full paths,
    // yet the expected link is relative to the page's own folder: records/rec_0002_1.pdf.
    std::ofstream(dir_ / "records" / "rec_0002_1.pdf") << "pdf";
    const Captured c = run({db, (dir_ / "out.html").string()});
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string html = page();
    EXPECT_NE(html.find("id=\"count-chips\">3<"), std::string::npos);
    EXPECT_NE(html.find("id=\"count-runs\">6<"), std::string::npos);
    EXPECT_NE(html.find("[\"PDF\",\"records/rec_0002_1.pdf\"]"), std::string::npos);

    const Captured missing =
        run({(dir_ / "none" / "x.sqlite").string(), (dir_ / "o2.html").string()});
    EXPECT_EQ(missing.status, kExitFailure);
    EXPECT_NE(missing.err.find("ampgain-campaign: dashboard: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "o2.html"));
}

TEST_F(DashboardCommand, FailuresWriteNothingAndSayWhy) {
    const std::string out = (dir_ / "out.html").string();
    // The two usage cases break the argument count from either side: one path too many with
    // --records, one too few without it. The other two have valid arguments but a missing input
    // folder or output folder.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--records", (dir_ / "missing").string(), out},
         kExitFailure,
         "ampgain-campaign: dashboard: '" + (dir_ / "missing").string() + "' is not a folder\n"},
        {{"--records", (dir_ / "records").string(), "db.sqlite", out},
         kExitUsage,
         "ampgain-campaign: dashboard: give DB OUT.html, or --records DIR OUT.html\n"},
        {{out},
         kExitUsage,
         "ampgain-campaign: dashboard: give DB OUT.html, or --records DIR OUT.html\n"},
        {{"--records", (dir_ / "records").string(), (dir_ / "no" / "such" / "out.html").string()},
         kExitFailure,
         "ampgain-campaign: cannot write dashboard '" + (dir_ / "no/such/out.html").string() +
             "': cannot create a file in its directory: No such file or directory\n"},
    };
    for (const auto& t : cases) {
        const Captured c = run(t.args);
        EXPECT_EQ(c.status, t.status) << t.args.back();
        // Compares the whole text, final newline included, so any extra output also fails.
        EXPECT_EQ(c.err, t.message);
        EXPECT_FALSE(fs::exists(out));
    }
}

// The page says to serve a campaign only above the documented size.
TEST(DashboardSize, ServeIsSuggestedOnlyAboveTheDocumentedSize) {
    EXPECT_EQ(size_warning(0), "");
    // The limit itself still gives no warning; one chip more does. The expected text spells out
    // 5001 and 5000, so it must change along with the constant.
    EXPECT_EQ(size_warning(kServeAboveChips), "");
    EXPECT_EQ(size_warning(kServeAboveChips + 1),
              "dashboard: 5001 chips: a page of more than 5000 chips is slow to open; "
              "'ampgain-campaign serve DB' serves a campaign of any size");
}

}  // namespace
}  // namespace ampgain::campaign
