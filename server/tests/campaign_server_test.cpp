// The served campaign over HTTP: a server started in the test on 127.0.0.1
// (any free port), asked by a client, stopped when the test ends.
#include "server/campaign_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "acceptance/limits.h"
#include "server/station_tokens.h"
#include "store/campaign_queries.h"
#include "store/chip_table.h"
#include "store/stand_records.h"
#include "store/store.h"
#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"
#include "tools/records_gen.h"

namespace ampgain::server {
namespace {

using json = nlohmann::json;
using store::Backend;
namespace fs = std::filesystem;

// The gain and the verdict replace those of the sample record, so a test knows both: 6.5 is below
// 8.0 and gives FAIL, 8.4 gives PASS.
store::RunRecord record(const std::string& chip, double gain, unsigned seed) {
    store::RunRecord r = store::testing::sample_record(chip, "calib", seed);
    r.summary.medianGain = gain;
    r.verdict = gain < 8.0 ? "FAIL" : "PASS";
    return r;
}

// Runs each test once per backend. SetUp() fills the database with five runs and three stations'
// tokens, the test calls start() itself because the options differ from test to test, and
// TearDown() takes everything down in the reverse order.
class ServerTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = store::testing::scratch_dir();
        db_ = std::make_unique<store::testing::TestDatabase>(GetParam(), dir_);
        if (db_->skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
        std::string error;
        auto s = test::value_or(store::Store::open(db_->location(), {}), error);
        ASSERT_TRUE(s) << error;
        unsigned seed = 0;
        // The gains come out as 8.1, 8.2, 8.3 and 8.4, and 6.5 for "low", the one FAIL. The tests
        // that ask for after=5 count on these five runs having the ids 1 to 5.
        for (const char* chip : {"A1", "A2", "B1", "<b>x</b>", "low"}) {
            ++seed;
            ASSERT_EQ(
                s->ingest(record(chip, chip == std::string("low") ? 6.5 : 8.0 + seed / 10.0, seed),
                          "local.json")
                    .status,
                store::IngestStatus::Stored);
        }
        // The database gets the hash alone, so the plain token is kept in tokens_ for the requests
        // to send.
        for (const char* station : {"alpha", "beta", "gamma"}) {
            tokens_[station] = new_token().value();
            ASSERT_EQ(test::message_of(
                          store::add_station_token(*s, station, token_hash(tokens_[station]))),
                      "");
        }
        // The revoked token stays in tokens_, for the case that sends it and must be refused.
        int revoked = 0;
        ASSERT_EQ(test::take(store::revoke_station_tokens(*s, "gamma"), revoked), "");
    }
    void TearDown() override {
        // There is no server when SetUp() skipped or the test never started one. Otherwise stop()
        // has to come before the join, as run() returns only then, and the server goes before the
        // database it has open.
        if (server_) {
            server_->stop();
            thread_.join();
        }
        server_.reset();
        db_.reset();
        fs::remove_all(dir_);
    }
    // Overwrites the database and the address in the options and leaves the rest as the test set
    // it. With port 0 the system picks the port, so the client can be made only after create() has
    // bound it and port() can tell it.
    void start(ServeOptions o = {}) {
        o.database = db_->location();
        o.host = "127.0.0.1";
        o.port = 0;
        const std::string error = test::take(CampaignServer::create(o), server_);
        ASSERT_TRUE(server_) << error;
        thread_ = std::thread([this] { server_->run(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_read_timeout(10, 0);
    }
    // An empty token sends no Authorization header at all, rather than an empty one. The station
    // goes into the query unescaped, so it must be a name that needs no escaping.
    httplib::Result post_record(const std::string& station, const std::string& token,
                                const std::string& body) {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return client_->Post(("/api/v1/records?station=" + station).c_str(), h, body,
                             "application/json");
    }
    // Checks the status and the content type before parsing, for refusals too: an error is
    // expected to be JSON like any other answer. Without a connection the failure is recorded and
    // a null value returned. A body that is not JSON makes parse throw, which fails the test.
    json get_json(const std::string& path, int expected = 200) {
        auto r = client_->Get(path.c_str());
        EXPECT_TRUE(r) << path;
        if (!r) return {};
        EXPECT_EQ(r->status, expected) << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return json::parse(r->body);
    }

    fs::path dir_;
    std::unique_ptr<store::testing::TestDatabase> db_;
    std::map<std::string, std::string> tokens_;
    std::unique_ptr<CampaignServer> server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

// The order of the cases matters. The refused uploads must leave nothing behind, or the station's
// own token would not get 201 for a new record, and the last case repeats that upload to get 200
// for a record already there.
TEST_P(ServerTest, UploadsNeedTheStationsOwnLiveToken) {
    ServeOptions o;
    o.allowUpload = true;
    start(o);
    const std::string body = store::run_record_json(record("NEW", 8.4, 77));
    struct Case {
        const char* what;
        std::string station, token;
        int status;
    };
    // A token that is unknown, missing or revoked gives 401, a live one used for another station
    // 403, and a request that names no station 400. The wrong token is the right one with a digit
    // added, so its hash matches nothing.
    const std::vector<Case> cases = {
        {"no token", "alpha", "", 401},
        {"a wrong token", "alpha", tokens_["alpha"] + "0", 401},
        {"a revoked token", "gamma", tokens_["gamma"], 401},
        {"another station's token", "beta", tokens_["alpha"], 403},
        {"no station", "", tokens_["alpha"], 400},
        {"the station's token", "alpha", tokens_["alpha"], 201},
        {"the same record again", "alpha", tokens_["alpha"], 200},
    };
    for (const Case& c : cases) {
        const auto r = post_record(c.station, c.token, body);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        EXPECT_TRUE(json::parse(r->body).is_object()) << c.what;
    }
    // Stored once, as the station's, and shown as new.
    const json runs = get_json("/api/v1/events?after=5");
    // SetUp() stored five runs, so after=5 leaves just the uploaded one, and the refused tries
    // with the same body show up nowhere.
    ASSERT_EQ(runs["runs"].size(), 1u);
    EXPECT_EQ(runs["runs"][0]["chip"], "NEW");
    EXPECT_EQ(runs["runs"][0]["station"], "alpha");
    EXPECT_EQ(get_json("/api/v1/summary")["chips"], 6);
}

// Every case carries a live token of the right station, so each refusal is due to the body or its
// type.
TEST_P(ServerTest, UploadsAreCheckedLikeIngestAndLimitedInSize) {
    ServeOptions o;
    o.allowUpload = true;
    o.maxBodyBytes = 128 << 10;
    start(o);
    const std::string& t = tokens_["alpha"];
    std::string good = store::run_record_json(record("NEW", 8.4, 77));
    // Makes sure that the record fits the limit of 131072 bytes. Otherwise the case with the wrong
    // type could be refused for its size instead.
    ASSERT_LT(good.size(), o.maxBodyBytes);
    struct Case {
        const char* what;
        std::string body, type;
        int status;
    };
    // The first body is one byte over the limit. Text that does not parse and JSON that is no
    // record both give 422, while 415 is for a good record sent as plain text.
    const std::vector<Case> cases = {
        {"over the size limit", std::string(o.maxBodyBytes + 1, ' '), "application/json", 413},
        {"not JSON", "{\"chip\": ", "application/json", 422},
        {"not a record", "{\"chip\": \"x\"}", "application/json", 422},
        {"another type", good, "text/plain", 415},
    };
    for (const Case& c : cases) {
        const auto r = client_->Post("/api/v1/records?station=alpha",
                                     {{"Authorization", "Bearer " + t}}, c.body, c.type.c_str());
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    }
    // Still the five runs of SetUp(): no refused upload was stored.
    EXPECT_EQ(get_json("/api/v1/summary")["runs"], 5);
}

// The token is live and the record good, so the 405 can come only from uploads being off by
// default. The summary says the same in its "uploads" member.
TEST_P(ServerTest, ReadOnlyUnlessUploadsAreAllowed) {
    start();
    const auto r =
        post_record("alpha", tokens_["alpha"], store::run_record_json(record("NEW", 8.4, 77)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(get_json("/api/v1/summary")["uploads"], false);
    // The chip A1 exists, so this 404 is not for an unknown chip.
    EXPECT_EQ(client_->Delete("/api/v1/chips/A1")->status, 404);
}

// The file outside exists and holds the word "secret", so a path that got through would show in
// the status and in the body.
TEST_P(ServerTest, ServesNoFileOutsideTheReportsFolder) {
    const fs::path reports = dir_ / "reports", outside = dir_ / "outside";
    fs::create_directories(reports / "sub");
    fs::create_directories(outside);
    store::testing::spit(reports / "sub" / "run.pdf", "%PDF-1.4 inside");
    store::testing::spit(reports / "notes.txt", "text");
    store::testing::spit(outside / "secret.pdf", "%PDF-1.4 secret");
    // Both links lie inside the reports folder and lead out of it. A check of the path's text
    // alone would let them pass; the target has to be resolved.
    fs::create_symlink(outside / "secret.pdf", reports / "link.pdf");
    fs::create_directory_symlink(outside, reports / "linkdir");
    ServeOptions o;
    o.reportsDir = reports.string();
    start(o);
    // A file that must be served comes first: if nothing were served at all, the 404s below would
    // prove nothing.
    const auto ok = client_->Get("/reports/sub/run.pdf");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "%PDF-1.4 inside");
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/pdf");
    for (const char* path :
         {"/reports/../outside/secret.pdf", "/reports/sub/../../outside/secret.pdf",
          "/reports/%2e%2e/outside/secret.pdf", "/reports/sub/%2E%2E/%2E%2E/outside/secret.pdf",
          "/reports/link.pdf", "/reports/linkdir/secret.pdf", "/reports//etc/passwd",
          "/reports/notes.txt", "/reports/sub/missing.pdf", "/reports/sub"}) {
        // Dots plain and percent-encoded, links, an absolute path, a file of another type, a
        // missing file and a folder all get the same 404, so the answer does not tell what is
        // there.
        const auto r = client_->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body.find("secret"), std::string::npos) << path;
    }
}

TEST_P(ServerTest, AnswersChipsPagedSortedFilteredAndRefusesBadParameters) {
    start();
    // Five chips at two a page make three pages. By falling gain the first page holds 8.4 and 8.3,
    // the chips "<b>x</b>" and "B1".
    json page = get_json("/api/v1/chips?sort=median_gain&order=desc&per_page=2&page=1");
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(page["pages"], 3);
    ASSERT_EQ(page["chips"].size(), 2u);
    EXPECT_EQ(page["chips"][0]["chip"], "<b>x</b>");
    EXPECT_EQ(page["chips"][1]["chip"], "B1");
    page = get_json("/api/v1/chips?verdict=FAIL");
    ASSERT_EQ(page["chips"].size(), 1u);
    EXPECT_EQ(page["chips"][0]["chip"], "low");
    // The text is matched with its case: "A1" and "A2" have a capital A, the other three chips do
    // not.
    page = get_json("/api/v1/chips?q=A");
    EXPECT_EQ(page["total"], 2);

    // A bad value is refused, not replaced by a default. chip_page() would quietly cut
    // per_page=100000 to 500, so the 400 has to come before it, and "2x" must not be read as 2.
    for (const char* bad :
         {"/api/v1/chips?sort=gain;--", "/api/v1/chips?order=sideways", "/api/v1/chips?page=0",
          "/api/v1/chips?per_page=100000", "/api/v1/chips?page=2x", "/api/v1/chips?verdict=pass",
          "/api/v1/distributions/gain?bins=0", "/api/v1/distributions/gain?low=9&high=8",
          "/api/v1/stations/compare?a=alpha&b=alpha"})
        EXPECT_TRUE(get_json(bad, 400).contains("error")) << bad;
    // An unknown name in the path gives 404, where a bad value in the query gives 400.
    EXPECT_TRUE(get_json("/api/v1/chips/nope", 404).contains("error"));
    EXPECT_TRUE(get_json("/api/v1/distributions/colour", 404).contains("error"));
    EXPECT_TRUE(get_json("/api/v1/nothing", 404).contains("error"));
}

// Chips measured in two halves: each run INCOMPLETE, the measurement judged
// whole. The verdict filter, the sort and the rows go by the measurement's
// verdict, the one status gives.
TEST_P(ServerTest, ChipsMeasuredInHalvesFilterAndSortByTheirMeasurementsVerdict) {
    tools::CampaignPlan plan;
    plan.chips = 12;
    plan.halves = true;
    plan.limitsPath = AMPGAIN_SOURCE_DIR "/tools/records_gen_limits.toml";
    acceptance::Limits limits;
    ASSERT_EQ(test::take(acceptance::read_limits(plan.limitsPath), limits), "");
    // The plan carries the hash of the limits file it names, which is why that file is read first.
    plan.limitsHash = limits.hash;
    // The verdicts of a chip's single runs, and below them the verdict of the chip as a whole,
    // which the server's answers are compared with.
    std::map<std::string, std::set<std::string>> runVerdicts;
    std::map<std::string, std::string> expected;
    {
        std::string error;
        auto s = test::value_or(store::Store::open(db_->location(), {}), error);
        ASSERT_TRUE(s) << error;
        for (const store::RunRecord& r : tools::generated_campaign(plan)) {
            ASSERT_EQ(s->ingest(r, "gen.json").status, store::IngestStatus::Stored);
            runVerdicts[r.chip].insert(r.verdict);
        }
        // The expected verdicts are computed from the store by another way than the paged query
        // under test. They cover the five chips of SetUp() too, which the pages also show.
        const Result<store::ChipTable> table = store::compute_chip_table(*s);
        ASSERT_TRUE(table) << table.error().message;
        for (const store::ChipTableRow& r : table->rows)
            expected[r.status.chip] = r.status.verdict;
    }
    // Guards the test itself: more than 6 of the 12 generated chips must have nothing but
    // INCOMPLETE runs and still PASS as a whole. Without such chips a filter by the run's verdict
    // would pass as well.
    int judgedWhole = 0;
    for (const auto& [chip, verdicts] : runVerdicts)
        judgedWhole += verdicts == std::set<std::string>{"INCOMPLETE"} && expected[chip] == "PASS";
    EXPECT_GT(judgedWhole, plan.chips / 2);
    start();
    for (const std::string v : {"PASS", "FAIL", "INCOMPLETE"}) {
        std::set<std::string> want, got;
        for (const auto& [chip, verdict] : expected)
            if (verdict == v) want.insert(chip);
        // 500 is the largest page chip_page() gives, so all the chips of a verdict come at once
        // and can be compared as sets.
        const json page = get_json("/api/v1/chips?per_page=500&verdict=" + v);
        for (const json& row : page["chips"]) {
            got.insert(row["chip"].get<std::string>());
            EXPECT_EQ(row["verdict"], v) << row["chip"];
        }
        EXPECT_EQ(got, want) << v;
        EXPECT_EQ(page["total"], want.size()) << v;
    }
    for (const std::string order : {"asc", "desc"}) {
        const json page = get_json("/api/v1/chips?per_page=500&sort=verdict&order=" + order);
        std::vector<std::string> shown;
        for (const json& row : page["chips"]) {
            shown.push_back(row["verdict"].get<std::string>());
            EXPECT_EQ(shown.back(), expected[row["chip"].get<std::string>()]) << row["chip"];
        }
        EXPECT_EQ(shown.size(), expected.size());
        // is_sorted checks rising order only, so the falling list is turned round first. Rising
        // order by text is FAIL, INCOMPLETE, PASS.
        if (order == "desc") std::reverse(shown.begin(), shown.end());
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << order;
    }
}

TEST_P(ServerTest, ChipPageAndDistributionsComeFromTheDatabase) {
    start();
    // The name holds a slash, sent as %2F, which must stay part of the name and not split the
    // path.
    const json chip = get_json("/api/v1/chips/%3Cb%3Ex%3C%2Fb%3E");
    EXPECT_EQ(chip["chip"], "<b>x</b>");
    ASSERT_EQ(chip["runs"].size(), 1u);
    EXPECT_EQ(chip["runs"][0]["channels"].size(), 32u);
    EXPECT_EQ(chip["status"]["verdict"], "PASS");

    // The 6.5 mV/fC chip is not dropped: it is drawn, or counted below the range.
    json h = get_json("/api/v1/distributions/gain?low=7.5&high=9");
    // The gain of 6.5 lies below 7.5 and the other four between 8.1 and 8.4. The entries count all
    // five, the one below the range included.
    EXPECT_EQ(h["underflow"], 1);
    EXPECT_EQ(h["entries"], 5);
    h = get_json("/api/v1/distributions/gain");
    // With the range left to the server the bins may change, so only the sum is checked: the bins
    // and both sides outside them must account for every chip.
    std::int64_t drawn = h["underflow"].get<std::int64_t>() + h["overflow"].get<std::int64_t>();
    for (const auto& n : h["counts"])
        drawn += n.get<std::int64_t>();
    EXPECT_EQ(drawn, 5);
}

TEST_P(ServerTest, DispositionsAreShownWithTheChipAndAsNews) {
    start();
    {
        // The disposition is written through a second store while the server runs, so it can
        // appear in the answers only if they are read from the database on demand.
        std::string error;
        auto s = test::value_or(store::Store::open(db_->location(), {}), error);
        ASSERT_TRUE(s) << error;
        store::Disposition d;
        d.chip = "low";
        d.decision = "accept";
        d.reason = "used for <tests>";
        d.decidedBy = "qa";
        ASSERT_EQ(test::message_of(store::add_disposition(*s, d)), "");
    }
    // Runs and dispositions have a cursor each: after=5 hides the five runs, and
    // after_disposition=0 lets the first disposition through. With 1, its own id, it is no longer
    // news.
    const json news = get_json("/api/v1/events?after=5&after_disposition=0");
    EXPECT_TRUE(news["runs"].empty());
    ASSERT_EQ(news["dispositions"].size(), 1u);
    EXPECT_EQ(news["dispositions"][0]["chip"], "low");
    EXPECT_EQ(get_json("/api/v1/events?after=5&after_disposition=1")["dispositions"].size(), 0u);
    const json chip = get_json("/api/v1/chips/low");
    ASSERT_EQ(chip["dispositions"].size(), 1u);
    EXPECT_EQ(chip["dispositions"][0]["reason"], "used for <tests>");
    // Accepting a chip does not change its verdict: the FAIL stays, and the decision stands beside
    // it.
    EXPECT_EQ(chip["status"]["verdict"], "FAIL");
    EXPECT_EQ(get_json("/api/v1/chips?verdict=FAIL")["chips"][0]["disposition"], "accept");
}

// The paths take in the page, its scripts and stylesheet, an API answer and an API error, since
// the headers must be there on refusals as well.
TEST_P(ServerTest, EveryAnswerCarriesTheSecurityHeaders) {
    start();
    for (const char* path :
         {"/", "/app.js", "/plot.js", "/plot.css", "/api/v1/summary", "/api/v1/nothing"}) {
        const auto r = client_->Get(path);
        ASSERT_TRUE(r) << path;
        const std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << path;
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
        // Rules out both 'unsafe-inline' and 'unsafe-eval'.
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    }
    const auto page = client_->Get("/");
    // Under script-src 'self' a browser would not run an inline script, so one in the page would
    // silently do nothing.
    EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script";
    // The plots' module, shared with the dashboard, before the page's script.
    EXPECT_LT(page->body.find("src=\"/plot.js\""), page->body.find("src=\"/app.js\""));
    EXPECT_NE(client_->Get("/plot.js")->body.find("const AmpgainPlot"), std::string::npos);
}

TEST_P(ServerTest, SpeaksOnlyTlsWhenGivenACertificate) {
    const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
        "-days 1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    // The certificate is made anew by the openssl command, and a machine without it skips the
    // test.
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
    ServeOptions o;
    o.certFile = cert.string();
    o.keyFile = key.string();
    start(o);
    EXPECT_EQ(server_->url().rfind("https://127.0.0.1:", 0), 0u) << server_->url();
    httplib::SSLClient tls("127.0.0.1", server_->port());
    // The certificate is signed by itself, so no authority the client knows vouches for it.
    tls.enable_server_certificate_verification(false);
    const auto r = tls.Get("/api/v1/summary");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const auto plain = client_->Get("/api/v1/summary");
    // Plain HTTP to the TLS port may break off or get an error answer; either will do, as long as
    // it does not get the summary.
    EXPECT_TRUE(!plain || plain->status != 200);

    // create() itself must refuse a bad pair, before anything is served: first a certificate
    // without a key, then the certificate given in place of the key.
    ServeOptions half;
    half.database = db_->location();
    half.port = 0;
    half.certFile = cert.string();
    EXPECT_EQ(test::message_of(CampaignServer::create(half)), "TLS needs both --cert and --key");
    half.keyFile = cert.string();  // not a key
    EXPECT_EQ(test::message_of(CampaignServer::create(half)),
              "the certificate or key cannot be loaded");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         store::testing::backend_name);

TEST(ServeListen, ReadsHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // The brackets of an IPv6 host are dropped and port 0 is allowed. 65536 is one above the
    // largest port, and "8o" starts with a digit but must be read to its end.
    for (const Case& c : std::vector<Case>{{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                                           {"[::1]:0", true, "::1", 0},
                                           {"localhost:65536", false, "", 0},
                                           {"8080", false, "", 0},
                                           {":80", false, "", 0},
                                           {"host:8o", false, "", 0}}) {
        ServeOptions o;
        const std::string e = test::message_of(parse_listen(c.text, o));
        EXPECT_EQ(e.empty(), c.ok) << c.text << ": " << e;
        if (c.ok) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
        }
    }
}

TEST(StationTokens, AreRandomAndKeptAsAHash) {
    const std::string a = new_token().value(), b = new_token().value();
    // Four characters of prefix and 64 hex digits.
    EXPECT_EQ(a.size(), 68u);
    EXPECT_NE(a, b);
    // A known SHA-256 value. Another digest or spelling of it would no longer match the hashes
    // already stored, and would show here.
    EXPECT_EQ(token_hash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The last of these is one accented letter, two bytes in UTF-8 that are neither letters nor
    // digits in ASCII.
    for (const char* bad : {"", "a b", "../x", "<s>", "\xc3\xa9"})
        EXPECT_FALSE(valid_station_name(bad)) << bad;
    EXPECT_TRUE(valid_station_name("stand-2.b_1"));
}

}  // namespace
}  // namespace ampgain::server
