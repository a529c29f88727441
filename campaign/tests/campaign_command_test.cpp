// ampgain-campaign's store subcommands as a user runs them: whole processes
// on real files and databases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/console.h"
#include "store/store.h"
#include "store/tests/sample_record.h"
#include "store/tests/store_testing.h"
#include "store/tests/test_databases.h"
#include "tests/support/faults.h"
#include "tests/support/process.h"
#include "tests/support/result.h"

namespace ampgain::campaign {
namespace {

namespace fs = std::filesystem;
using store::Backend;
using store::testing::Ran;
using store::testing::sample_record;

// Runs the program as its own process in cwd and returns its status and both output streams. env
// adds NAME=VALUE settings; a uid other than -1 runs it as that user, which the permission tests
// need when the tests run as root.
Ran campaign(const std::vector<std::string>& args, const fs::path& cwd,
             const std::vector<std::string>& env = {}, int uid = -1) {
    std::vector<std::string> all = {AMPGAIN_CAMPAIGN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return store::testing::run(all, cwd, env, uid);
}

// Counts rows through the store library, not through the program under test, and read-only so that
// checking changes nothing. On a failure it returns -1, which no row count can equal, so the
// caller's comparison fails as well.
std::int64_t count(const std::string& db, const std::string& table) {
    std::string error;
    store::StoreOptions ro;
    ro.readOnly = true;
    auto s = test::value_or(store::Store::open(db, ro), error);
    EXPECT_TRUE(s) << error;
    if (!s) return -1;
    const store::SqlResult r = s->read_only_query("SELECT count(*) FROM " + table);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::get<std::int64_t>(r->rows.at(0).at(0)) : -1;
}

// Writes the record as the JSON that ingest reads. The path is returned so that a caller can put
// it straight into an argument list.
std::string write_record(const fs::path& path, const store::RunRecord& r) {
    store::testing::spit(path, store::run_record_json(r));
    return path.string();
}

// numbered("r", 7) gives "r7".
std::string numbered(const char* prefix, int i) {
    return std::string(prefix).append(std::to_string(i));
}

// Each TEST_P on this fixture runs once per backend, with a folder and a database of its own, so
// the tests share no stored runs.
class CampaignTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = store::testing::scratch_dir();
        // The test database is made inside the scratch folder's lifetime. A skip here keeps the
        // test's body from running, while TearDown still cleans up.
        db_ = std::make_unique<store::testing::TestDatabase>(GetParam(), dir_);
        if (db_->skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    }
    void TearDown() override {
        // The database object goes before the folder it was given.
        db_.reset();
        fs::remove_all(dir_);
    }
    const std::string& db() const { return db_->location(); }
    fs::path dir_;
    std::unique_ptr<store::testing::TestDatabase> db_;
};

// 50 test stands finishing at once: every record stored once, exactly, and
// no "database is locked" reaches anyone.
TEST_P(CampaignTest, FiftyIngestsAtOnce) {
    // Each of the 50 processes ingests one record of its own and one that they all share, so 51
    // runs are expected.
    const int n = 50;
    const std::string shared = write_record(dir_ / "shared.json", sample_record("9", "t", 999));
    // The remainder spreads the records over 7 chips: 0 and 7 both belong to chip 100. The last
    // argument differs for each, so records of one chip are still distinct and each must be
    // stored.
    for (int i = 0; i < n; ++i)
        write_record(dir_ / (numbered("r", i) + ".json"),
                     sample_record(std::to_string(100 + i % 7), "20mV_calib", 1 + i));
    // The children are all started before the first is waited for; waiting inside the loop would
    // run the ingests one after another and no two would meet at the database.
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const fs::path work = dir_ / numbered("w", i);
        fs::create_directories(work);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A child succeeds only if the ingest also left stderr empty, so a warning about a
            // lock counts as a failure. _exit ends it without destructors or exit handlers, which
            // would otherwise tear down the parent's fixture from the copy.
            const Ran r = campaign(
                {"ingest", db(), (dir_ / numbered("r", i)).string() + ".json", shared}, work);
            ::_exit(r.status == 0 && r.err.empty() ? 0 : 1);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        // A child killed by a signal has no exit status, so WIFEXITED is asked first.
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    // 50 own records and the shared one make 51 runs with 32 channels each, 1632 in all: a double
    // store or a half-stored run would show in one of the two counts.
    EXPECT_EQ(count(db(), "runs"), n + 1);
    EXPECT_EQ(count(db(), "channels"), 32 * (n + 1));
    std::string error;
    auto s = test::value_or(store::Store::open(db(), {}), error);
    ASSERT_TRUE(s) << error;
    const auto runs = test::value_or(store::load_runs(*s, {}), error);
    // The pointers refer to elements of runs, which is not changed while the map is in use.
    std::map<std::string, const store::StoredRun*> byKey;
    for (const auto& r : runs)
        byKey[r.recordKey] = &r;
    for (int i = 0; i < n; ++i) {
        // The same arguments build the same record again, so its key finds the stored copy. The
        // gains are compared with no tolerance: a double has to come back from the database
        // exactly.
        store::RunRecord expected = sample_record(std::to_string(100 + i % 7), "20mV_calib", 1 + i);
        const auto it = byKey.find(store::record_key(expected));
        ASSERT_NE(it, byKey.end()) << i;
        EXPECT_EQ(it->second->record.channels[17].gain, expected.channels[17].gain);
        EXPECT_EQ(it->second->record.summary.medianGain, expected.summary.medianGain);
    }
}

// One good record and six bad ones in one folder: the good one must go in, and each bad one must
// be named with its own reason.
TEST_P(CampaignTest, BadRecordsAreRefusedWithTheirReasonAndNothingOfThemStored) {
    write_record(dir_ / "in" / "good.json", sample_record("1", "t", 1));
    const std::string good = store::run_record_json(sample_record("2", "t", 2));
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(good);
    // Each edit works on a fresh copy of the good record, so a file has a single defect and its
    // message can be tied to it.
    auto edited = [&](auto edit) {
        nlohmann::ordered_json k = j;
        edit(k);
        return k.dump(1);
    };
    // NaN is put in as text because the JSON library writes null for it. The value is replaced
    // from the end of the key up to the next comma.
    std::string nan = good;
    const std::string key = "\"medianGain\": ";
    const auto at = nan.find(key) + key.size();
    nan.replace(at, nan.find(',', at) - at, "NaN");
    store::testing::spit(dir_ / "in" / "nan.json", nan);
    // A third of the text ends in the middle of the document. It lies one folder deeper, so its
    // refusal also shows that folders are searched recursively.
    store::testing::spit(dir_ / "in" / "sub" / "truncated.json", good.substr(0, good.size() / 3));
    // Erasing one of the 32 channels leaves 31; the next file repeats the first channel and has
    // 33.
    store::testing::spit(dir_ / "in" / "missing-channel.json",
                         edited([](auto& k) { k["channels"].erase(12); }));
    store::testing::spit(dir_ / "in" / "33.json", edited([](auto& k) {
                             auto extra = k["channels"][0];
                             k["channels"].push_back(extra);
                         }));
    // The text "0.7" would convert to a number, but a string is refused and not converted.
    store::testing::spit(dir_ / "in" / "string.json",
                         edited([](auto& k) { k["channels"][3]["noiseMv"] = "0.7"; }));
    // One byte, stretched to 100 * 1048576 = 104857600 bytes, the size that the message must give.
    // Stretching spares the test from writing that much.
    store::testing::spit(dir_ / "in" / "huge.json", "{");
    fs::resize_file(dir_ / "in" / "huge.json", 100u << 20);

    // The folder is given relative to the working directory, so the messages name the files as
    // in/nan.json and not by the scratch path.
    const Ran r = campaign({"ingest", db(), "in"}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("1 stored, 0 already stored, 6 refused"), std::string::npos) << r.out;
    for (const char* reason :
         {"in/nan.json: not valid JSON", "in/sub/truncated.json: not valid JSON",
          "in/missing-channel.json: channels: 31 channels, 32 expected",
          "in/33.json: channels: 33 channels, 32 expected",
          "in/string.json: channels[3].noiseMv: expected a number or null, found a string",
          "in/huge.json: too large for a record (104857600 bytes"})
        EXPECT_NE(r.err.find(std::string("ampgain-campaign: refused ") + reason), std::string::npos)
            << reason << "\n"
            << r.err;
    // Nothing of the six is left: neither a run row nor channels without a run.
    EXPECT_EQ(count(db(), "runs"), 1);
    EXPECT_EQ(count(db(), "channels"), 32);
}

// Covers the output format, the text of doubles and the refusal of a change, on both backends.
TEST_P(CampaignTest, QueryIsReadOnly) {
    write_record(dir_ / "a.json", sample_record("1", "t", 1));
    ASSERT_EQ(campaign({"ingest", db(), "a.json"}, dir_).status, 0);
    const Ran q = campaign({"query", db(),
                            "SELECT chip, channel, gain FROM runs JOIN channels ON "
                            "run_id = id WHERE channel = 1"},
                           dir_);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "chip\tchannel\tgain\n1\t1\t8.0501\n");
    // Doubles in their shortest form that reads back as the same value.
    const Ran f = campaign({"query", db(),
                            "SELECT CAST(0.1 AS DOUBLE PRECISION) + CAST(0.2 AS DOUBLE PRECISION), "
                            "CAST(8.201 AS DOUBLE PRECISION), CAST(-2.5e-300 AS DOUBLE PRECISION), "
                            "CAST(1e22 AS DOUBLE PRECISION), CAST(3 AS DOUBLE PRECISION)"},
                           dir_);
    EXPECT_EQ(f.status, 0) << f.err;
    // The header is skipped because each database names the columns of such expressions in its own
    // way. A double without a fraction prints as 3, with no point.
    EXPECT_EQ(f.out.substr(f.out.find('\n') + 1),
              "0.30000000000000004\t8.201\t-2.5e-300\t1e+22\t3\n");
    // The refusal has the store's status, and the count that follows shows the 32 channels still
    // in place.
    const Ran d = campaign({"query", db(), "DELETE FROM channels"}, dir_);
    EXPECT_EQ(d.status, 102);
    EXPECT_EQ(d.err.rfind("ampgain-campaign: query refused: ", 0), 0u) << d.err;
    EXPECT_EQ(count(db(), "channels"), 32);
}

// The tables load in pandas as they are, with numbers as numbers and
// missing values as NaN.
TEST_P(CampaignTest, ExportedTablesLoadInPandas) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    // One record with the awkward cases: a gain that is missing, two flags in one cell, and a tag
    // with a comma and quotes that the CSV has to quote.
    store::RunRecord a = sample_record("100000", "20mV_calib", 1);
    a.channels[2].gain.reset();
    a.channels[2].flags = {"no data", "gain not determined"};
    a.tag = "20mV, \"quoted\"";
    write_record(dir_ / "a.json", a);
    write_record(dir_ / "b.json", sample_record("100001", "20mV_calib", 2));
    // Both records go in with one ingest, which gives the 2 runs and 64 channels that the script
    // expects.
    ASSERT_EQ(campaign({"ingest", db(), "a.json", "b.json"}, dir_).status, 0);
    const Ran e = campaign({"export", db(), "--csv", "tables"}, dir_);
    ASSERT_EQ(e.status, 0) << e.err;
    // The script checks types as well as values: one empty gain must not turn the column into
    // text, and the missing gain must be NaN. The two flags arrive joined by a semicolon.
    store::testing::spit(dir_ / "check.py", R"(
import pandas as pd
runs = pd.read_csv("tables/runs.csv")
channels = pd.read_csv("tables/channels.csv")
failed = pd.read_csv("tables/failed_runs.csv")
assert len(runs) == 2 and len(channels) == 64 and len(failed) == 0, (len(runs), len(channels))
assert runs["median_gain"].dtype == "float64"
assert channels["gain"].dtype == "float64" and channels["channel"].dtype == "int64"
assert set(runs["tag"]) == {'20mV, "quoted"', "20mV_calib"}
row = channels[(channels.tag != "20mV_calib") & (channels.channel == 2)].iloc[0]
assert pd.isna(row["gain"]) and row["flags"] == "no data;gain not determined"
assert channels["pass"].dtype == "bool"
print(channels.groupby("chip")["gain"].median().round(4).to_dict())
)");
    const Ran p = store::testing::run({"/usr/bin/python3", "check.py"}, dir_);
    // A Python without pandas is known by its import error. This comes before the status is
    // checked, as such a script also exits with a failure.
    if (p.err.find("No module named 'pandas'") != std::string::npos) GTEST_SKIP() << "no pandas";
    EXPECT_EQ(p.status, 0) << p.err;
    // pandas reads the chips as integers, hence the keys without quotes; each value is the median
    // of the chip's gains, rounded to 4 decimals.
    EXPECT_EQ(p.out, "{100000: 8.8001, 100001: 8.7752}\n");
}

// Each statement would change the database, write a file, run a program or
// signal another session; run as the test's role, a superuser, every one
// is refused and leaves no trace.
TEST(QueryPostgreSQL, RefusesEveryChangeEvenAsSuperuser) {
    const fs::path dir = store::testing::scratch_dir();
    ::chmod(dir.c_str(), 0777);  // the server, another user, could write here
    store::testing::TestDatabase db(Backend::PostgreSQL, dir);
    if (db.skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    write_record(dir / "a.json", sample_record("1", "t", 1));
    ASSERT_EQ(campaign({"ingest", db.location(), "a.json"}, dir).status, 0);
    std::string error;
    // A second connection outside the query command, with the full rights of the role, to see what
    // the refused statements left behind.
    auto admin = test::value_or(store::open_postgres(db.location(), false), error);
    ASSERT_TRUE(admin) << error;
    // The first cell of the first row. A failed statement is reported here and gives an empty
    // value.
    auto scalar = [&](const std::string& sql) {
        const store::SqlResult r = admin->execute(sql);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r->rows.at(0).at(0) : store::SqlValue();
    };
    // The premise of the test: only for a superuser do the refusals show the work of the query
    // command. An ordinary role would be denied much of this anyway.
    ASSERT_EQ(scalar("SELECT rolsuper::int FROM pg_roles WHERE rolname = current_user"),
              store::SqlValue(std::int64_t{1}));
    // Counted before the statements run and compared afterwards, so large objects that already
    // exist on the server do not matter.
    const store::SqlValue objects = scalar("SELECT count(*) FROM pg_largeobject_metadata");
    const std::string d = dir.string();
    // Each statement is paired with a part of its message, which tells where it is stopped: some
    // are no statement that returns rows, others read as a SELECT and fail on missing rights
    // inside it.
    const struct {
        std::string sql, message;
    } refused[] = {
        {"SELECT lo_from_bytea(0, 'x')", "permission denied to create large objects"},
        {"SELECT lo_create(0)", "permission denied to create large objects"},
        {"SELECT lo_export(lo_from_bytea(0, 'x'), '" + d + "/lo')", "permission denied"},
        {"SELECT lo_import('/etc/hostname')", "permission denied"},
        {"COPY (SELECT 1) TO '" + d + "/copy'", "not a statement that returns rows"},
        {"COPY (SELECT 1) TO PROGRAM 'touch " + d + "/program'",
         "not a statement that returns rows"},
        {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()",
         "terminate"},
        {"SELECT pg_reload_conf()", "permission denied"},
        {"SELECT pg_read_file('/etc/hostname')", "permission denied"},
        {"SELECT set_config('role', session_user, false), lo_create(0)",
         "cannot set parameter \"role\" within security-definer function"},
        {"SELECT set_config('session_authorization', session_user, false)",
         "within security-definer function"},
        {"SELECT nextval('runs_id_seq')", "permission denied"},
        {"DELETE FROM runs", "not a statement that returns rows"},
        {"WITH d AS (DELETE FROM runs RETURNING id) SELECT * FROM d", "data-modifying"},
        {"SELECT 1; DELETE FROM runs", "one statement at a time"},
        {"DO $$ BEGIN DELETE FROM runs; END $$", "not a statement that returns rows"},
        {"CREATE TABLE x (a int)", "not a statement that returns rows"},
    };
    // Each statement runs in a process and a connection of its own, so none profits from a setting
    // that an earlier one tried to change.
    for (const auto& q : refused) {
        const Ran r = campaign({"query", db.location(), q.sql}, dir);
        EXPECT_EQ(r.status, 102) << q.sql << "\n" << r.out;
        EXPECT_EQ(r.err.rfind("ampgain-campaign: query refused: ", 0), 0u) << q.sql << r.err;
        // The expected text makes sure that the statement was refused for its own reason and not,
        // say, for a misspelt name.
        EXPECT_NE(r.err.find(q.message), std::string::npos) << q.sql << "\n" << r.err;
    }
    // What the messages cannot prove: no large object was made and none of the three files
    // written.
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_largeobject_metadata"), objects);
    for (const char* name : {"lo", "copy", "program"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_EQ(count(db.location(), "runs"), 1);
    EXPECT_EQ(count(db.location(), "channels"), 32);
    // The counterpart: a statement that reads still works, and a closing semicolon with a line
    // break does not count as a second statement.
    const Ran ok = campaign({"query", db.location(), "SELECT count(*) FROM runs;\n"}, dir);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "count\n1\n");
    admin.reset();
    fs::remove_all(dir);
}

// A role that may not create roles migrates all but the read-only query:
// migrate says so, and query tells what to do.
TEST(QueryPostgreSQL, WithoutItsRoleMigrateWarnsAndQuerySaysWhy) {
    const fs::path dir = store::testing::scratch_dir();
    store::testing::TestDatabase db(Backend::PostgreSQL, dir);
    if (db.skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
    std::string error;
    auto admin = test::value_or(store::open_postgres(db.location(), false), error);
    ASSERT_TRUE(admin) << error;
    // The schema's name is needed twice: to grant rights on it and to name the role after it.
    const store::SqlResult schema = admin->execute("SELECT current_schema()");
    ASSERT_TRUE(schema.ok() && !schema->rows.empty()) << test::message_of(schema);
    const std::string here = std::get<std::string>(schema->rows.at(0).at(0));
    // Roles belong to the whole PostgreSQL server, not to one database, so a fixed name could
    // clash with another test. A schema called t1 gives the role t1_limited.
    const std::string role = here + "_limited";
    // The role may log in and create tables in the schema, but not create roles, the one right
    // that the read-only query needs for its set-up.
    ASSERT_EQ(test::message_of(admin->execute_script("CREATE ROLE " + role +
                                                     " LOGIN NOCREATEROLE; GRANT ALL ON SCHEMA " +
                                                     here + " TO " + role)),
              "");
    // The location already has parameters, so the user is added as one more and the command
    // connects as the limited role.
    const std::string limited = db.location() + "&user=" + role;
    // The missing right costs the warning alone: the status is 0, and stdout reports the schema as
    // on any other database.
    const Ran m = campaign({"migrate", limited}, dir);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, "schema 8: up to date\n");
    EXPECT_EQ(m.err.rfind("ampgain-campaign: warning: query cannot run on this database: ", 0), 0u)
        << m.err;
    EXPECT_NE(m.err.find("permission denied to create role"), std::string::npos) << m.err;
    // The message is compared whole because it is the instruction that the user has to follow:
    // which command to run, and as what kind of role.
    const Ran q = campaign({"query", limited, "SELECT 1"}, dir);
    EXPECT_EQ(q.status, 102);
    EXPECT_EQ(q.err,
              "ampgain-campaign: query refused: this database has no read-only query function: "
              "run 'ampgain-campaign migrate' on it as a role that may create roles\n");
    // The schema goes with the test's database; the role's rights and the
    // role itself go here.
    EXPECT_EQ(test::message_of(admin->execute_script("REASSIGN OWNED BY " + role +
                                                     " TO current_user; DROP OWNED BY " + role +
                                                     "; DROP ROLE " + role)),
              "");
    admin.reset();
    fs::remove_all(dir);
}

// One statement, nothing written: not the database, not another file.
TEST(QuerySQLite, OneStatementThatOnlyReads) {
    const fs::path dir = store::testing::scratch_dir();
    write_record(dir / "a.json", sample_record("1", "t", 1));
    ASSERT_EQ(campaign({"ingest", "c.db", "a.json"}, dir).status, 0);
    const std::string d = dir.string();
    // Some of these would change the database, others would create a second file beside it. VACUUM
    // INTO and ATTACH leave the runs as they are, so only checking the data would miss them.
    const struct {
        std::string sql, message;
    } refused[] = {
        {"SELECT 1; DELETE FROM runs", "one statement at a time: ' DELETE FROM runs' follows"},
        {"SELECT 1;SELECT 2", "one statement at a time"},
        {"VACUUM INTO '" + d + "/copy.db'", "not a statement that only reads"},
        {"ATTACH '" + d + "/other.db' AS other", "not a statement that only reads"},
        {"DELETE FROM runs", "not a statement that only reads"},
        {"BEGIN IMMEDIATE", "not a statement that only reads"},
        {"PRAGMA user_version = 7", "not a statement that only reads"},
        {"PRAGMA journal_mode = DELETE", "not a statement that only reads"},
        {"CREATE TEMP TABLE x (a)", "not a statement that only reads"},
    };
    // The reason has to follow the prefix directly, so a refusal with another reason fails the
    // test.
    for (const auto& q : refused) {
        const Ran r = campaign({"query", "c.db", q.sql}, dir);
        EXPECT_EQ(r.status, 102) << q.sql << "\n" << r.out;
        EXPECT_NE(r.err.find("ampgain-campaign: query refused: " + q.message), std::string::npos)
            << q.sql << "\n"
            << r.err;
    }
    // No file came from VACUUM INTO or ATTACH.
    EXPECT_FALSE(fs::exists(dir / "copy.db"));
    EXPECT_FALSE(fs::exists(dir / "other.db"));
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 1);
    EXPECT_EQ(campaign({"query", "c.db", "PRAGMA user_version"}, dir).out, "user_version\n0\n");
    // Only a comment follows the semicolon, so this is still one statement.
    const Ran ok =
        campaign({"query", "c.db", "SELECT count(*) AS n FROM runs; -- all of them"}, dir);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "n\n1\n");
    fs::remove_all(dir);
}

// Runs the CampaignTest tests on SQLite and on PostgreSQL, with the backend in the test's name;
// without a server the second set is skipped.
INSTANTIATE_TEST_SUITE_P(Backends, CampaignTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         store::testing::backend_name);

// A database file the user may not write: a clear message, nothing stored,
// and the same ingest completes once it may.
// A misspelt subcommand is named; none at all still asks for one.
TEST(CampaignCommandLine, UnknownOrMissingSubcommand) {
    const fs::path dir = store::testing::scratch_dir();
    // The misspelling is deliberate. The second argument looks like a database, and the check
    // below shows that no file of that name was made.
    const Ran bogus = campaign({"injest", "campaign.db"}, dir);
    EXPECT_EQ(bogus.status, ampgain::kExitUsage);
    EXPECT_NE(bogus.err.find("ampgain-campaign: unknown subcommand: injest\n"), std::string::npos)
        << bogus.err;
    // With no argument at all the message comes from the option parser, so a part of it is enough.
    const Ran none = campaign({}, dir);
    EXPECT_EQ(none.status, ampgain::kExitUsage);
    EXPECT_NE(none.err.find("subcommand is required"), std::string::npos) << none.err;
    EXPECT_FALSE(fs::exists(dir / "campaign.db"));
    fs::remove_all(dir);
}

// Values a command line cannot take: one short line naming the option and
// the value.
TEST(CampaignCommandLine, RefusedValuesAreNamedInOneShortLine) {
    const fs::path dir = store::testing::scratch_dir();
    // The run list exists, so the number of jobs is what is wrong with those command lines.
    store::testing::spit(dir / "runs.txt", "");
    // "nan" and "inf" are texts that strtod reads in full, and -1 is a proper number below the
    // range; each has to be stopped by its own condition.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"calibrate", "c.db", "runs.txt", "-j", "0"}, "--jobs: Value 0 not in range 1 to 4096"},
        {{"calibrate", "c.db", "runs.txt", "-j", "-3"}, "--jobs:"},
        {{"history", "c.db", "1", "--min-change", "nan"},
         "--min-change: 'nan' is not a number of percent (0 or more)"},
        {{"history", "c.db", "1", "--min-change", "inf"}, "--min-change: 'inf' is not"},
        {{"history", "c.db", "1", "--min-change", "-1"}, "--min-change: '-1' is not"},
    };
    for (const auto& c : cases) {
        const Ran r = campaign(c.args, dir);
        // args[3] is the option's name in these cases and labels a failure, so a new case needs at
        // least four arguments.
        EXPECT_EQ(r.status, ampgain::kExitUsage) << c.args[3];
        EXPECT_EQ(r.err.rfind(std::string("ampgain-campaign: ") + c.message, 0), 0u) << r.err;
        // The first line must end within 80 characters. Without a line break find returns npos, a
        // huge number, and the test fails too.
        EXPECT_LT(r.err.find('\n'), 80u) << r.err;
    }
    // The values are refused while the command line is parsed, before a database is created.
    EXPECT_FALSE(fs::exists(dir / "c.db"));
    fs::remove_all(dir);
}

// A command that fails ends with one line saying why and its documented
// status; what it printed before, on either stream, stays as it was.
TEST(CampaignCommandLine, EachCommandEndsWithOneLineAndItsStatus) {
    const fs::path dir = store::testing::scratch_dir();
    // The cases share this store with one run of chip 1; chip zz is not in it.
    write_record(dir / "a.json", sample_record("1", "t", 1));
    ASSERT_EQ(campaign({"ingest", "c.db", "a.json"}, dir).status, 0);
    // A plain file where a folder is needed, for export and watch, and a run list with two bad
    // lines: one with too few fields and one that begins with a dash.
    store::testing::spit(dir / "afile", "");
    store::testing::spit(dir / "bad.txt", "a b\n-x t f\n");
    const std::string p = "ampgain-campaign: ";
    // The whole of both streams is given. 255 stands for usage, 103 for files, 102 for the store
    // and 1 for other failures. The same missing limits file is 103 for judge but 255 for
    // calibrate, which reports it before it complains about the lines of bad.txt.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err, out;
    } cases[] = {
        {{"ingest", "c.db", "a.json", "--meta", "bad"},
         255,
         p + "--meta 'bad': not KEY=VALUE\n",
         ""},
        {{"ingest", "c.db", "none.json"},
         103,
         p + "none.json: no such file or directory\n",
         "0 stored, 0 already stored, 0 refused\n"},
        {{"status", "none/c.db"}, 102, p + "'none/c.db': no such database\n", ""},
        {{"history", "c.db", "zz"}, 1, p + "no calibration of chip 'zz' in the database\n", ""},
        {{"export", "c.db", "--csv", "afile/sub"},
         103,
         p + "cannot create 'afile/sub': Not a directory\n",
         ""},
        {{"query", "c.db", "DELETE FROM runs"},
         102,
         p + "query refused: not a statement that only reads (SELECT, or a PRAGMA that "
             "describes the database)\n",
         ""},
        {{"judge", "c.db", "--limits", "none.toml"},
         103,
         p + "cannot read limits file 'none.toml': No such file or directory\n",
         ""},
        {{"disposition", "c.db", "zz", "accept", "--reason", "r", "--by", "me"},
         1,
         p + "no calibration of chip 'zz' in the database\n",
         ""},
        {{"calibrate", "c.db", "none.txt"}, 103, p + "cannot read run list 'none.txt'\n", ""},
        {{"calibrate", "c.db", "bad.txt"},
         103,
         p + "bad.txt:1: not 'chipstring config adcfilename'\n" + p +
             "bad.txt:2: '-x' starts with '-' (ampgain-report would take it for an option)\n",
         ""},
        {{"calibrate", "c.db", "bad.txt", "--limits", "none.toml"},
         255,
         p + "cannot read limits file 'none.toml': No such file or directory\n",
         ""},
        {{"watch", "afile", "c.db"}, 103, p + "'afile': not a folder\n", ""},
        {{"dashboard", "c.db"},
         255,
         p + "dashboard: give DB OUT.html, or --records DIR OUT.html\n",
         ""},
        {{"dashboard", "c.db", "none/out.html"},
         1,
         p + "cannot write dashboard 'none/out.html': cannot create a file in its directory: No "
             "such file or directory\n",
         ""},
#ifdef AMPGAIN_WITH_SERVER
        {{"token", "c.db", "create", "a b"},
         255,
         p + "a station's name is 1 to 64 letters, digits, '-', '_' or '.'\n",
         ""},
        {{"serve", "c.db", "--listen", "nothost"}, 255, p + "--listen takes HOST:PORT\n", ""},
#endif
    };
    // Both streams are compared for equality, so an extra line fails as much as a missing one. An
    // ingest of a missing path still prints its line of zeros on stdout.
    for (const auto& c : cases) {
        const Ran r = campaign(c.args, dir);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    // After all the failures the store still holds its one run.
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 1);
    fs::remove_all(dir);
}

// The database argument: connection strings go to PostgreSQL, paths to
// SQLite, anything that could be either is refused; no file is created
// from a connection string.
TEST(CampaignCommandLine, DatabaseArgumentIsAFileOrAConnectionString) {
    const fs::path dir = store::testing::scratch_dir();
    write_record(dir / "a.json", sample_record("1", "t", 1));
    // A host that is a path makes libpq look for a Unix socket in that folder. No server listens
    // in the scratch folder, so the connection fails without any network.
    const std::string socket = "host=" + dir.string() + " connect_timeout=2";
    // "runs=1.db" could be a file or a keyword with its value, so it is refused, and the message
    // cuts it after the keyword. "./runs=1.db" can only be a path and is accepted.
    const struct {
        std::string db;
        int status;
        const char* message;
    } cases[] = {
        {"dbname=campaign user=ampgain password=S3CRET " + socket, 102,
         "cannot connect to PostgreSQL"},
        {"postgres://nobody@/campaign?host=" + dir.string(), 102, "cannot connect to PostgreSQL"},
        {"postgresql://nobody@/campaign?host=" + dir.string(), 102, "cannot connect to PostgreSQL"},
        {"runs=1.db", 102, "'runs...' is neither a file name nor a PostgreSQL connection string"},
        {"dbname=campaign sslmod=require", 102, "neither a file name nor a PostgreSQL"},
        {"sqlite://c.db", 102, "neither a file name nor a PostgreSQL connection string"},
        {"./runs=1.db", 0, ""},
    };
    for (const auto& c : cases) {
        const Ran r = campaign({"ingest", c.db, "a.json"}, dir);
        EXPECT_EQ(r.status, c.status) << c.db << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.db << "\n" << r.err;
        // The password of the first case must not reach the terminal, neither from this program
        // nor through the text of the connection error.
        EXPECT_EQ(r.err.find("S3CRET"), std::string::npos) << r.err;
    }
    // The folder now holds the record and the one database that was named as a path. Names with a
    // leading dot are left out, and the rest is sorted because a directory is read in no
    // particular order.
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] != '.') files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.json", "runs=1.db"}));
    fs::remove_all(dir);
}

// Names holding terminal controls, line breaks, tabs, backslashes and bytes
// that are not UTF-8: no printed line carries a control byte, no row is
// split, the query's fields decode back, and the CSV is UTF-8.
TEST(CampaignOutput, HostileNamesAreEscapedEverywhere) {
    const fs::path dir = store::testing::scratch_dir();
    // These sequences act on a terminal: one sets the window's title, the other clears the screen.
    // The tag has a line break and a tab, which would split a row.
    store::RunRecord r = sample_record("evil\x1b]0;owned\x07", "t\nx\ty", 1);
    r.adcFile = "runs/\x1b[2J\\a.txt";
    write_record(dir / "a.json", r);
    ASSERT_EQ(campaign({"ingest", "c.db", "a.json"}, dir).status, 0);
    {
        // The failure is put in through the library, since ingest records runs and not failures.
        // The block ends the connection before the commands open the same file.
        std::string error;
        auto s = test::value_or(store::Store::open((dir / "c.db").string(), {}), error);
        ASSERT_TRUE(s) << error;
        ASSERT_EQ(
            test::message_of(s->record_failure({r.chip, r.tag, "b\rc\xff", "died\x1b[31m", 1, ""})),
            "");
    }
    // Line breaks and tabs are allowed because the tables themselves use them; the counts of lines
    // below cover those. The cast matters where char is signed: there 0xff would be negative and
    // pass for a control byte.
    auto has_control = [](const std::string& text) {
        for (const char c : text)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
                return true;
        return false;
    };
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // An unescaped line break in the tag would raise the number of lines above 4, which a search
    // for control bytes alone would miss.
    const Ran status = campaign({"status", "c.db"}, dir);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_FALSE(has_control(status.out)) << status.out;
    EXPECT_EQ(lines(status.out), 4) << status.out;  // header, the chip, the summary, the failure
    EXPECT_NE(status.out.find("evil\\x1b]0;owned\\x07"), std::string::npos) << status.out;
    // The terminal text escapes control bytes but passes 0xff through as it is; the CSV below does
    // not.
    EXPECT_NE(
        status.out.find("failed run: evil\\x1b]0;owned\\x07 t\\nx\\ty b\\rc\xff: died\\x1b[31m"),
        std::string::npos)
        << status.out;
    // A tab inside the chip's name would shift the columns, so the name must be followed directly
    // by the separating tab.
    const Ran tsv = campaign({"status", "c.db", "--format", "tsv"}, dir);
    EXPECT_EQ(tsv.status, 0) << tsv.err;
    EXPECT_FALSE(has_control(tsv.out)) << tsv.out;
    EXPECT_EQ(lines(tsv.out), 2) << tsv.out;  // header and the chip
    EXPECT_NE(tsv.out.find("evil\\x1b]0;owned\\x07\t"), std::string::npos) << tsv.out;
    const Ran history = campaign({"history", "c.db", r.chip}, dir);
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_FALSE(has_control(history.out)) << history.out;
    EXPECT_EQ(lines(history.out), 3) << history.out;  // the run, its metadata, its judgement
    const Ran query = campaign({"query", "c.db", "SELECT chip, tag, adc_file FROM runs"}, dir);
    // The backslash of the path is doubled, so a reader can tell it from one that begins an escape
    // and decode the field exactly.
    EXPECT_EQ(query.out,
              "chip\ttag\tadc_file\n"
              "evil\\x1b]0;owned\\x07\tt\\nx\\ty\truns/\\x1b[2J\\\\a.txt\n");
    // The argument itself is echoed in the message, so it is escaped like a stored name.
    const Ran missing = campaign({"history", "c.db", "no\x1b[2Jchip"}, dir);
    EXPECT_EQ(missing.err,
              "ampgain-campaign: no calibration of chip 'no\\x1b[2Jchip' in the database\n");
    ASSERT_EQ(campaign({"export", "c.db", "--csv", "out"}, dir).status, 0);
    const std::string runs = store::testing::slurp(dir / "out" / "runs.csv");
    // In the CSV the line break and the tab stay as they are, because the quotes around the field
    // protect them.
    EXPECT_NE(runs.find(",\"t\nx\ty\","), std::string::npos) << runs;
    const std::string failed = store::testing::slurp(dir / "out" / "failed_runs.csv");
    // The byte that is not UTF-8 becomes the four characters \xff; the raw byte must not be in the
    // file, or a UTF-8 reader would stop at it.
    EXPECT_NE(failed.find(",\"b\rc\\xff\","), std::string::npos) << failed;
    EXPECT_EQ(failed.find('\xff'), std::string::npos);
    fs::remove_all(dir);
}

TEST(CampaignFaults, ReadOnlyDatabaseFile) {
    const fs::path dir = store::testing::scratch_dir();
    write_record(dir / "a.json", sample_record("1", "t", 1));
    write_record(dir / "b.json", sample_record("2", "t", 2));
    // The store is made while the file is writable; then its write permission is taken away.
    ASSERT_EQ(campaign({"ingest", "c.db", "a.json"}, dir).status, 0);
    ::chmod((dir / "c.db").c_str(), 0444);
    // root writes any file: the ingest then runs as nobody.
    const int uid = ::geteuid() == 0 ? 65534 : -1;
    // The other user must be able to enter the scratch folder, or the ingest would fail for a
    // reason other than the file's permission.
    if (uid != -1) ::chmod(dir.c_str(), 0755);
    const Ran r = campaign({"ingest", "c.db", "b.json"}, dir, {}, uid);
    EXPECT_EQ(r.status, 102) << r.err;
    EXPECT_NE(r.err.find("readonly database"), std::string::npos) << r.err;
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 1);
    ::chmod((dir / "c.db").c_str(), 0644);
    // The same records again, with the file writable: a.json is recognised as stored and b.json
    // goes in, so repeating an ingest does no harm.
    const Ran again = campaign({"ingest", "c.db", "a.json", "b.json"}, dir);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("1 stored, 1 already stored, 0 refused"), std::string::npos);
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 2);
    fs::remove_all(dir);
}

// The database file cannot grow in the middle of an ingest (the disk's room
// ends): the record in hand is not stored, the message says why, and the
// same ingest completes once there is room.
// A damaged page of the runs table and of the kept chip table: every reader
// fails with the file named, none shows an empty campaign.
TEST(CampaignFaults, DamagedStoreIsAnErrorNamingTheFile) {
    const fs::path dir = store::testing::scratch_dir();
    std::vector<std::string> args = {"ingest", "c.db"};
    // 40 runs of 40 different chips, among them chip 7, whose history is asked for below.
    for (int i = 0; i < 40; ++i)
        args.push_back(write_record(dir / (numbered("r", i) + ".json"),
                                    sample_record(std::to_string(i), "t", 1 + i)));
    ASSERT_EQ(campaign(args, dir).status, 0);
    std::vector<std::int64_t> pages;
    std::int64_t size = 0;
    {
        std::string error;
        // The database is opened below the store's level to ask where the two tables begin. The
        // block closes the connection before the file is overwritten.
        auto raw = test::value_or(store::open_sqlite((dir / "c.db").string(), false), error);
        ASSERT_TRUE(raw) << error;
        const store::SqlResult roots = raw->execute(
            "SELECT rootpage FROM sqlite_master WHERE name IN ('runs', 'chip_summary') AND type "
            "= 'table'");
        ASSERT_TRUE(roots.ok()) << roots.error().message;
        for (const auto& row : roots->rows)
            pages.push_back(std::get<std::int64_t>(row.at(0)));
        const store::SqlResult pageSize = raw->execute("PRAGMA page_size");
        ASSERT_TRUE(pageSize.ok()) << pageSize.error().message;
        size = std::get<std::int64_t>(pageSize->rows.at(0).at(0));
    }
    ASSERT_EQ(pages.size(), 2u);
    // With a write-ahead log beside the file, SQLite could read intact copies of the pages from
    // there and the damage would not be seen.
    ASSERT_FALSE(fs::exists(dir / "c.db-wal"));
    for (const std::int64_t page : pages) {
        // in and out together open the file without emptying it. Pages are numbered from 1, so
        // with a page size of 4096 page 3 begins at byte 8192.
        std::fstream f(dir / "c.db", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((page - 1) * size);
        const std::string garbage(static_cast<std::size_t>(size), '\xff');
        f.write(garbage.data(), size);
    }
    // One command for each way of reading: the chip table, the runs of one chip, and the export of
    // everything.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"status", "c.db"},
                                                    {"history", "c.db", "7"},
                                                    {"export", "c.db", "--csv", "out"}}) {
        const Ran r = campaign(command, dir);
        EXPECT_EQ(r.status, 102) << command[0] << "\n" << r.out;
        EXPECT_NE(r.err.find("ampgain-campaign: 'c.db': database disk image is malformed"),
                  std::string::npos)
            << command[0] << "\n"
            << r.err;
        // A damaged store must not look like one that holds no chips.
        EXPECT_EQ(r.out.find("0 chips"), std::string::npos) << r.out;
    }
    // The export fails before it writes runs.csv, so no incomplete table can be taken for the real
    // one.
    EXPECT_FALSE(fs::exists(dir / "out" / "runs.csv"));
    fs::remove_all(dir);
}

// A WAL store in a folder the reader may not write, with no -wal or -shm
// beside it (the last writer closed it): the read-only commands read it.
TEST(CampaignFaults, ReadOnlyCommandsOnAStoreInAFolderTheyCannotWrite) {
    const fs::path dir = store::testing::scratch_dir();
    // The database gets a folder of its own, so that this one can be closed to writing while the
    // export still has somewhere to write.
    const fs::path shelf = dir / "shelf";
    fs::create_directories(shelf);
    write_record(dir / "a.json", sample_record("1", "t", 1));
    ASSERT_EQ(campaign({"ingest", "shelf/c.db", "a.json"}, dir).status, 0);
    // The last connection removes the -wal and -shm files when it closes. The test rests on their
    // absence, because a reader of a WAL database would normally create them.
    ASSERT_FALSE(fs::exists(shelf / "c.db-wal"));
    ASSERT_FALSE(fs::exists(shelf / "c.db-shm"));
    // root writes any folder: the readers then run as nobody.
    const int uid = ::geteuid() == 0 ? 65534 : -1;
    ::chmod(dir.c_str(), 0777);
    ::chmod(shelf.c_str(), 0555);
    // Open to other users, as the export may run as nobody.
    fs::create_directories(dir / "out");
    ::chmod((dir / "out").c_str(), 0777);
    const Ran status = campaign({"status", "shelf/c.db"}, dir, {}, uid);
    EXPECT_EQ(status.status, 0) << status.err;
    // The line break before the 1 ties the match to the start of the line, so a count of 11 would
    // not pass.
    EXPECT_NE(status.out.find("\n1 chips: "), std::string::npos) << status.out;
    const Ran exported = campaign({"export", "shelf/c.db", "--csv", "out"}, dir, {}, uid);
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "runs.csv"));
    // Reads the channels through SQL as well: query opens the store with other options than status
    // and export.
    const Ran q = campaign({"query", "shelf/c.db", "SELECT count(*) FROM channels"}, dir, {}, uid);
    EXPECT_EQ(q.out, "count(*)\n32\n") << q.err;
    // The readers left nothing beside the database.
    EXPECT_FALSE(fs::exists(shelf / "c.db-shm"));
    ::chmod(shelf.c_str(), 0755);
    // The shelf was made writable again first, since removing a file needs write permission on its
    // folder.
    fs::remove_all(dir);
}

TEST(CampaignFaults, NoRoomMidIngest) {
    // prlimit bounds the size of the files that a program may write, which stands for a full disk
    // without filling one.
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
    const fs::path dir = store::testing::scratch_dir();
    const int n = 60;
    // Numbers from 100 on keep the names equally long, r100 to r159, so that sorting by name is
    // sorting by number.
    for (int i = 0; i < n; ++i)
        write_record(dir / "in" / (numbered("r", 100 + i) + ".json"),
                     sample_record(std::to_string(i), "t", static_cast<unsigned>(i + 1)));
    // One run is stored without a limit to learn how big a small store is; four times that size
    // leaves room for some of the 60 records and not for all.
    ASSERT_EQ(campaign({"ingest", "c.db", "in/r100.json"}, dir).status, 0);
    const auto room = fs::file_size(dir / "c.db") * 4;
    const Ran full = store::testing::run({"/usr/bin/prlimit", "--fsize=" + std::to_string(room),
                                          AMPGAIN_CAMPAIGN_EXE, "ingest", "c.db", "in"},
                                         dir);
    // The message names the record in hand and what to do next, and the status is the store's.
    EXPECT_EQ(full.status, 102) << full.out << full.err;
    EXPECT_NE(full.err.find("ampgain-campaign: cannot store '"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("(nothing of it is stored; run the ingest again)"), std::string::npos);
    // How many runs fit is not fixed, so the test asks for fewer than 60 and for exactly 32
    // channels to each: the record that failed left no rows.
    const std::int64_t runs = count((dir / "c.db").string(), "runs");
    EXPECT_LT(runs, n);
    EXPECT_EQ(count((dir / "c.db").string(), "channels"), 32 * runs);
    // Without the limit the same command stores what was missing and skips the rest.
    const Ran again = campaign({"ingest", "c.db", "in"}, dir);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), n);
    EXPECT_EQ(count((dir / "c.db").string(), "channels"), 32 * n);
    fs::remove_all(dir);
}

TEST(CampaignFaults, UnreachablePostgresql) {
    const fs::path dir = store::testing::scratch_dir();
    write_record(dir / "a.json", sample_record("1", "t", 1));
    // The host is a folder without a server's socket, and the timeout bounds the wait.
    const Ran r = campaign(
        {"ingest", "postgresql://nobody@/campaign?host=" + dir.string() + "&connect_timeout=2",
         "a.json"},
        dir);
    EXPECT_EQ(r.status, 102);
    // The reason has to be the first thing on stderr, not something printed after other
    // complaints.
    EXPECT_EQ(r.err.rfind("ampgain-campaign: cannot connect to PostgreSQL: ", 0), 0u) << r.err;
    fs::remove_all(dir);
}

#ifdef AMPGAIN_REPORT_EXE
// Under a memory limit every program ends with one "<program>: ..." line and
// a documented status, never an abort; a run that fails (out of memory, a
// decoding thread that cannot start) leaves the earlier gain log, record and
// PDF as they were, and no temporary file.
TEST(ResourceLimits, OneLineADocumentedStatusAndEarlierOutputsKept) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits leave";
#endif
    // gzip makes the compressed input, for which the programs need a decoding thread.
    if (::access("/usr/bin/gzip", X_OK) != 0) GTEST_SKIP() << "no gzip";
    const fs::path dir = store::testing::scratch_dir();
    ASSERT_EQ(
        store::testing::run({AMPGAIN_GEN_EXE, "--seed", "1", "--frames", "300", "run.txt"}, dir)
            .status,
        0);
    // -k keeps run.txt beside run.txt.gz, as both are read below.
    ASSERT_EQ(store::testing::run({"/usr/bin/gzip", "-k", "run.txt"}, dir).status, 0);
    // Run without a limit, this makes the gain log, record and PDF that later failures must leave
    // alone; the ingest after it makes the store.
    ASSERT_EQ(store::testing::run({AMPGAIN_REPORT_EXE, "1", "t", "run.txt.gz"}, dir).status, 0);
    ASSERT_EQ(campaign({"ingest", "c.db", "gain_korvo1_t.json"}, dir).status, 0);
    const std::vector<std::string> outputs = {"gain_korvo1_t.log", "gain_korvo1_t.json",
                                              "gain_korvo1_t.pdf"};
    // The content of each output as the last successful run left it.
    std::map<std::string, std::string> kept;
    for (const std::string& o : outputs)
        kept[o] = store::testing::slurp(dir / o);
    // Each program comes with the name that its error line must begin with. Status 104 is the one
    // for running out of memory.
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::vector<int> statuses;  // the documented failures
    } programs[] = {
        {"ampgain", {AMPGAIN_EXE, "1", "t", "run.txt.gz"}, {1, 104}},
        {"ampgain-report", {AMPGAIN_REPORT_EXE, "1", "t", "run.txt.gz"}, {1, 104}},
        {"ampgain-report", {AMPGAIN_REPORT_EXE, "1", "t", "run.txt"}, {1, 104}},
        {"ampgain-campaign", {AMPGAIN_CAMPAIGN_EXE, "status", "c.db"}, {102, 104}},
        {"ampgain-campaign",
         {AMPGAIN_CAMPAIGN_EXE, "ingest", "new.db", "gain_korvo1_t.json"},
         {102, 104}},
        {"ampgain-campaign", {AMPGAIN_CAMPAIGN_EXE, "export", "c.db", "--csv", "out"}, {102, 104}},
        {"ampgain-gen", {AMPGAIN_GEN_EXE, "--frames", "10", "gen.txt"}, {1, 104}},
    };
    int outOfMemory = 0;
    for (const auto& p : programs) {
        // The limits climb from too little to start with to enough, so that memory runs out at
        // different places in each program. The shift turns megabytes into bytes: 8 becomes
        // 8388608.
        for (const rlim_t mb : {8, 10, 12, 16, 20, 24, 28, 32, 48, 64}) {
            // Each ingest starts without a database, so it also has to create one under the limit.
            fs::remove(dir / "new.db");
            const Ran r = store::testing::run(p.args, dir, {}, -1, mb << 20);
            const std::string what = p.args[1] + " at " + std::to_string(mb) + " MB";
            // A program that aborts or crashes ends by a signal; this is what must not happen at
            // any limit.
            ASSERT_EQ(r.signal, 0) << what << "\n" << r.err;
            // Here the dynamic loader gave up before the program began, so its message and its
            // status are not the program's own.
            if (r.status == 127 &&
                r.err.find("error while loading shared libraries") != std::string::npos)
                continue;  // too little to start at all
            if (r.status == 104) ++outOfMemory;
            if (r.status != 0) {
                EXPECT_NE(std::find(p.statuses.begin(), p.statuses.end(), r.status),
                          p.statuses.end())
                    << what << ": " << r.status << "\n"
                    << r.err;
                EXPECT_EQ(r.err.rfind(std::string(p.program) + ": ", 0), 0u) << what << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << r.err;
            }
            // Running out of memory must not be reported as a fault in the text of the input file.
            EXPECT_EQ(r.err.find("reading stopped at line 1"), std::string::npos) << what << r.err;
            for (const std::string& o : outputs) {
                const std::string now = store::testing::slurp(dir / o);
                // A run that succeeds may write its outputs anew, and these become what the next
                // failure is compared with. After a failure the three files must be unchanged to
                // the byte.
                if (r.status == 0)
                    kept[o] = now;
                else
                    EXPECT_EQ(now, kept[o]) << o << " changed by " << what;
            }
        }
    }
    // If no limit had been tight enough, the checks above would have passed without testing
    // anything.
    EXPECT_GT(outOfMemory, 0) << "no limit made a program run out of memory";
    // rfind with position 0 gives 0 for a name with this prefix and npos for others, so npos means
    // that no temporary file is left.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().rfind(".ampgain-", 0), std::string::npos)
            << e.path();
    fs::remove_all(dir);
}

// A batch of runs through the real calibration: a failed run counts in the
// exit status and stays listed until a re-run calibrates it; two runs of one
// chip and tag in one folder are both kept.
TEST(CampaignCalibrate, RunsTheListAndRecordsFailures) {
    const fs::path dir = store::testing::scratch_dir();
    // The odd and the even run of one chip, two runs of another with the same tag, and one whose
    // file does not exist yet.
    const fs::path runs = dir / "runs" / "20260105";
    fs::create_directories(runs);
    const std::string a =
        (runs / "101500_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt").string();
    const std::string b =
        (runs / "101600_korvo100000_qorbe00_link00_20mV_calib-even_adc.txt").string();
    const std::string c1 = (runs / "101700_korvo100001_20mV_calib_adc.txt").string();
    const std::string c2 = (runs / "101800_korvo100001_20mV_calib_adc.txt").string();
    const std::string missing = (runs / "101900_korvo100002_20mV_calib_adc.txt").string();
    // --odd-only leaves half of the channels without pulses, so this run is the one that needs a
    // look.
    ASSERT_EQ(store::testing::run(
                  {AMPGAIN_GEN_EXE, "--seed", "1", "--frames", "10", "--odd-only", a}, dir)
                  .status,
              0);
    ASSERT_EQ(
        store::testing::run({AMPGAIN_GEN_EXE, "--seed", "2", "--frames", "10", b}, dir).status, 0);
    ASSERT_EQ(
        store::testing::run({AMPGAIN_GEN_EXE, "--seed", "3", "--frames", "10", c1}, dir).status, 0);
    ASSERT_EQ(
        store::testing::run({AMPGAIN_GEN_EXE, "--seed", "4", "--frames", "10", c2}, dir).status, 0);
    // Five runs and a sixth line that is none. The file of the fifth is not generated, which makes
    // it the failed run.
    store::testing::spit(dir / "runs.txt",
                         "100000 20mV_calib-odd " + a + "\n100000 20mV_calib-even " + b +
                             "\n100001 20mV_calib " + c1 + "\n100001 20mV_calib " + c2 +
                             "\n100002 20mV_calib " + missing + "\nnot a run line\n");
    const std::vector<std::string> env = {"AMPGAIN_REPORT_EXE=" AMPGAIN_REPORT_EXE};
    // Three jobs for five runs: c1 and c2 would write the same record file and still both have to
    // be stored.
    const Ran r = campaign({"calibrate", "c.db", "runs.txt", "--jobs", "3"}, dir, env);
    EXPECT_EQ(r.status, 1) << r.err;  // the failed run; the line that is no run is not counted
    // 4 stored and 1 failed make the 5 runs; the malformed line appears on stderr with its number
    // but not in this count.
    EXPECT_NE(r.out.find("5 runs: 4 stored, 0 already stored, 1 failed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("runs.txt:6: not 'chipstring config adcfilename'"), std::string::npos);
    EXPECT_NE(r.err.find("cannot open ADC file"), std::string::npos) << r.err;
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 4);
    // By default a PDF only for the chip that needs a look: half of it pulsed.
    EXPECT_TRUE(fs::exists(runs / "gain_korvo100000_20mV_calib-odd.pdf"));
    EXPECT_FALSE(fs::exists(runs / "gain_korvo100000_20mV_calib-even.pdf"));
    EXPECT_FALSE(fs::exists(runs / "gain_korvo100001_20mV_calib.pdf"));

    const Ran s = campaign({"status", "c.db"}, dir);
    EXPECT_EQ(s.status, 0) << s.err;
    // Four stored runs show as two chips: the odd and the even run are joined into one
    // measurement.
    EXPECT_NE(s.out.find("20mV_calib odd+even"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("2 chips:"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("1 failed runs"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("failed run: 100002 20mV_calib " + missing), std::string::npos);

    // A threshold of 0 shows any change at all. The two files were generated with different seeds,
    // so their gains differ.
    const Ran h = campaign({"history", "c.db", "100001", "--min-change", "0"}, dir);
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find(c1), std::string::npos);
    EXPECT_NE(h.out.find(c2), std::string::npos);
    EXPECT_NE(h.out.find("    channel 31: gain "), std::string::npos) << h.out;

    // The missing file now exists, and the new list has this run and one that is already stored.
    ASSERT_EQ(store::testing::run({AMPGAIN_GEN_EXE, "--seed", "5", "--frames", "10", missing}, dir)
                  .status,
              0);
    store::testing::spit(dir / "runs.txt",
                         "100002 20mV_calib " + missing + "\n100000 20mV_calib-odd " + a + "\n");
    // The stored run of `a` is not calibrated again (its record stays
    // removed), unless asked to.
    const fs::path aRecord = runs / "gain_korvo100000_20mV_calib-odd.json";
    // With the record gone, its return would prove that the run was calibrated again.
    fs::remove(aRecord);
    const Ran again = campaign({"calibrate", "c.db", "runs.txt"}, dir, env);
    EXPECT_EQ(again.status, 0) << again.err;
    // The run that failed before is stored now, the other is recognised, and the status is 0.
    EXPECT_NE(again.out.find("2 runs: 1 stored, 1 already stored, 0 failed"), std::string::npos)
        << again.out;
    EXPECT_FALSE(fs::exists(aRecord));
    // Storing the run takes it off the list of failed runs.
    EXPECT_NE(campaign({"status", "c.db"}, dir).out.find("0 failed runs"), std::string::npos);
    // --again calibrates both although they are stored. The results are the same as before, so
    // they count as already stored, while the record file and the PDF are written.
    const Ran forced =
        campaign({"calibrate", "c.db", "runs.txt", "--again", "--pdf", "always"}, dir, env);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find("2 runs: 0 stored, 2 already stored, 0 failed"), std::string::npos)
        << forced.out;
    EXPECT_TRUE(fs::exists(aRecord));
    EXPECT_TRUE(fs::exists(runs / "gain_korvo100002_20mV_calib.pdf"));
    // The refused value is named in the message.
    const Ran bad = campaign({"calibrate", "c.db", "runs.txt", "--pdf", "sometimes"}, dir, env);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("sometimes"), std::string::npos) << bad.err;
    fs::remove_all(dir);
}

#endif

// A stand-in for ampgain-report: for chip C it writes the record
// $STUB/C.json (if there is one) where ampgain-report writes it, prints
// $STUB/C.err on stderr and exits with $STUB/C.status; chip "slow" writes
// its process id to $STUB/slow.pid and sleeps.
fs::path write_stub_report(const fs::path& dir) {
    // The script takes the chip, the tag and the file from the last three arguments, so options
    // before them do not matter. A .sleep file delays it and a .kill file makes it kill itself.
    // The sleep of "slow" replaces the shell, so the process id written is the one that sleeps.
    const fs::path stub = dir / "stub-report";
    store::testing::spit(stub, R"sh(#!/bin/bash
chip="${*: -3:1}" tag="${*: -2:1}" adc="${*: -1}"
if [[ $chip == slow ]]; then echo $$ > "$STUB/slow.pid"; exec sleep 60; fi
[[ -f $STUB/$chip.sleep ]] && sleep "$(cat "$STUB/$chip.sleep")"
[[ -f $STUB/$chip.json ]] && cp "$STUB/$chip.json" "$(dirname "$adc")/gain_korvo${chip}_${tag}.json"
[[ -f $STUB/$chip.err ]] && cat "$STUB/$chip.err" >&2
[[ -f $STUB/$chip.kill ]] && kill -KILL $$
exit "$(cat "$STUB/$chip.status")"
)sh");
    // Without the right to execute, calibrate could not start it.
    fs::permissions(stub, fs::perms::owner_all);
    return stub;
}

// What ampgain-report's exit says about a run: 0, 2 (FAIL) and 3
// (INCOMPLETE) with a record are stored; anything else, or no record, is a
// failed run with its reason. The exit status counts the failed runs only.
TEST(CampaignCalibrate, ReportExitStatusesDecideStoredOrFailed) {
    const fs::path dir = store::testing::scratch_dir();
    const fs::path stub = write_stub_report(dir);
    fs::create_directories(dir / "stub");
    fs::create_directories(dir / "runs");
    // Each row sets what the report does and the start of the reason expected for it. For 104 the
    // reason is the last line of stderr without the program's name, not the warning before it. 105
    // ends with a status that is otherwise stored, but has no record.
    const struct {
        const char* chip;
        int status;
        bool record;
        const char* err;
        bool kill;
        const char* failure;  // empty: stored
    } cases[] = {
        {"100", 0, true, "", false, ""},
        {"102", 2, true, "", false, ""},
        {"103", 3, true, "", false, ""},
        {"104", 1, false, "ampgain-report: warning: x\nampgain-report: cannot open ADC file 'a'\n",
         false, "cannot open ADC file 'a'"},
        {"105", 3, false, "", false, "record refused: "},
        {"106", 0, false, "", true, "killed by signal 9"},
    };
    std::string list;
    // Each record gets a seed of its own, so no two are equal.
    unsigned seed = 1;
    for (const auto& c : cases) {
        if (c.record)
            write_record(dir / "stub" / (std::string(c.chip) + ".json"),
                         sample_record(c.chip, "t", seed++));
        // The stub looks for files by chip, so .err and .kill are made only for the chips that
        // need them. The ADC files are not made at all, as the stub does not read them.
        store::testing::spit(dir / "stub" / (std::string(c.chip) + ".status"),
                             std::to_string(c.status));
        if (*c.err) store::testing::spit(dir / "stub" / (std::string(c.chip) + ".err"), c.err);
        if (c.kill) store::testing::spit(dir / "stub" / (std::string(c.chip) + ".kill"), "");
        list += std::string(c.chip) + " t " + (dir / "runs" / c.chip).string() + "_adc.txt\n";
    }
    list += "not a run line\n-x t a.txt\n";
    store::testing::spit(dir / "runs.txt", list);
    // Tells calibrate which program makes the reports, and the stub where its files are.
    const std::vector<std::string> env = {"AMPGAIN_REPORT_EXE=" + stub.string(),
                                          "STUB=" + (dir / "stub").string()};
    const Ran r = campaign({"calibrate", "c.db", "runs.txt", "-j", "2"}, dir, env);
    // The status is the number of failed runs: 104, 105 and 106. The two lines that are no runs
    // are reported but do not raise it to 5.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("6 runs: 3 stored, 0 already stored, 3 failed"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("runs.txt:7: not 'chipstring config adcfilename'"), std::string::npos);
    EXPECT_NE(r.err.find("runs.txt:8: '-x' starts with '-'"), std::string::npos) << r.err;
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 3);
    std::string error;
    auto s = test::value_or(store::Store::open((dir / "c.db").string(), {}), error);
    ASSERT_TRUE(s) << error;
    const auto failures = test::value_or(s->failures(), error);
    ASSERT_EQ(failures.size(), 3u) << error;
    // The failures are looked up by chip, so their order does not matter. The start of the message
    // is compared, which leaves room for details after it.
    for (const auto& c : cases) {
        if (!*c.failure) continue;
        const auto it = std::find_if(failures.begin(), failures.end(),
                                     [&](const store::FailedRun& f) { return f.chip == c.chip; });
        ASSERT_NE(it, failures.end()) << c.chip;
        EXPECT_EQ(it->message.rfind(c.failure, 0), 0u) << c.chip << ": " << it->message;
    }
    fs::remove_all(dir);
}

// Two runs of one chip and tag in one folder write one record, so the second
// waits for the first's to be stored. When the first's record is still being
// read as the last other run ends, the second starts after it: every listed
// run is stored, already stored or failed.
TEST(CampaignCalibrate, ARunWaitingForAnothersRecordStartsWhenItIsStored) {
    const fs::path dir = store::testing::scratch_dir();
    const fs::path stub = write_stub_report(dir);
    fs::create_directories(dir / "stub");
    fs::create_directories(dir / "runs");
    // Long to read (blanks up to near the size limit), while 301 runs on.
    write_record(dir / "stub" / "300.json", sample_record("300", "t", 1));
    // JSON allows blanks after the document, so the record stays valid. The blanks stop 1 MiB
    // below the limit, which leaves room for the record itself.
    store::testing::spit(dir / "stub" / "300.json",
                         store::testing::slurp(dir / "stub" / "300.json") +
                             std::string(record::kMaxRecordBytes - (1u << 20), ' '));
    write_record(dir / "stub" / "301.json", sample_record("301", "t", 2));
    // The report of 301 takes a second, so it is under way while the long record of 300 is being
    // read.
    store::testing::spit(dir / "stub" / "301.sleep", "1");
    for (const char* chip : {"300", "301"})
        store::testing::spit(dir / "stub" / (std::string(chip) + ".status"), "0");
    const std::string runs = (dir / "runs").string();
    // The first and the third line share chip, tag and folder, so both reports write
    // gain_korvo300_t.json. The third has to wait even though a job is free.
    store::testing::spit(dir / "runs.txt", "300 t " + runs + "/a_adc.txt\n301 t " + runs +
                                               "/b_adc.txt\n300 t " + runs + "/c_adc.txt\n");
    const std::vector<std::string> env = {"AMPGAIN_REPORT_EXE=" + stub.string(),
                                          "STUB=" + (dir / "stub").string()};
    const Ran r = campaign({"calibrate", "c.db", "runs.txt", "-j", "2"}, dir, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The stub copies the same record for both runs of 300, so the third run is already stored: 2
    // + 1 makes 3, and none was forgotten.
    EXPECT_NE(r.out.find("3 runs: 2 stored, 1 already stored, 0 failed"), std::string::npos)
        << r.out << r.err;
    fs::remove_all(dir);
}

// True when the process has no entry in /proc or is a zombie, which has ended and waits only for
// its parent to collect it.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter stands two places after the last closing parenthesis: in "12 (sleep) Z 1"
    // that is at 9 and the state at 11. The last one is searched for because the program's name,
    // in parentheses, may contain some itself.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The parent of process `pid`, 0 when it is gone.
pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    // After the name come the state and then the parent: " S 7" gives 7. Splitting the line from
    // its start would fail on a name with a blank in it.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    return ppid;
}

// The processes below `pid`: its children, theirs, and so on.
std::vector<pid_t> descendants(pid_t pid) {
    // Goes down one generation at a time: next collects the children of parents and then takes its
    // place, until a generation is empty. pid itself is not in the result.
    std::vector<pid_t> all;
    std::vector<pid_t> parents = {pid};
    while (!parents.empty()) {
        std::vector<pid_t> next;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            // The folders named by digits alone are the processes; the rest of /proc is skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t p = std::stoi(name);
            // A process that ends during the scan has parent 0, which is not in parents, so it is
            // left out.
            if (std::find(parents.begin(), parents.end(), parent_of(p)) != parents.end())
                next.push_back(p);
        }
        all.insert(all.end(), next.begin(), next.end());
        parents = next;
    }
    return all;
}

// calibrate killed with -9: its ampgain-report children end with it, and a
// calibrate started again finds nothing half-done and stores the run.
TEST(CampaignCalibrate, ChildrenEndWithCalibrate) {
    const fs::path dir = store::testing::scratch_dir();
    const fs::path stub = write_stub_report(dir);
    fs::create_directories(dir / "stub");
    fs::create_directories(dir / "runs");
    // The chip "slow" makes the stub write its process id and sleep for 60 seconds, longer than
    // this test waits.
    store::testing::spit(dir / "runs.txt",
                         "slow t " + (dir / "runs" / "slow").string() + "_adc.txt\n");
    const std::vector<std::string> env = {"AMPGAIN_REPORT_EXE=" + stub.string(),
                                          "STUB=" + (dir / "stub").string()};
    // campaign() returns when the program ends, so it runs in a child and leaves this process free
    // to kill calibrate in the middle.
    const pid_t calibrate = ::fork();
    if (calibrate == 0) {
        campaign({"calibrate", "c.db", "runs.txt"}, dir, env);
        ::_exit(0);
    }
    pid_t child = 0;
    // Waits for the process id up to 500 times 10 ms, 5 seconds, and stops as soon as it is there.
    for (int i = 0; i < 500 && child == 0; ++i) {
        const std::string text = store::testing::slurp(dir / "stub" / "slow.pid");
        if (!text.empty()) child = std::stoi(text);
        ::usleep(10000);
    }
    ASSERT_GT(child, 0) << "the report never started";
    // The test's child runs calibrate as its own child: kill that one, the
    // report's parent or grandparent.
    pid_t calibratePid = parent_of(child);
    // The report may be started through a process in between. If the parent's parent is not the
    // test's child, the search goes one step further up.
    if (parent_of(calibratePid) != calibrate) calibratePid = parent_of(calibratePid);
    // Checked before the kill, so the signal cannot hit another process.
    ASSERT_EQ(parent_of(calibratePid), calibrate);
    ASSERT_EQ(::kill(calibratePid, SIGKILL), 0);
    int ws = 0;
    ::waitpid(calibrate, &ws, 0);
    // SIGKILL gives calibrate no chance to end its children itself, so they have to notice. They
    // get 5 seconds for it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = process_gone(child);
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "ampgain-report " << child << " outlived calibrate";
    // A report that survived is ended here, so a failed test leaves no process behind.
    if (!gone) ::kill(child, SIGKILL);

    // A new chip on the same database: calibrate must be able to work on what the killed one left.
    write_record(dir / "stub" / "slow2.json", sample_record("slow2", "t", 1));
    store::testing::spit(dir / "stub" / "slow2.status", "0");
    store::testing::spit(dir / "runs.txt",
                         "slow2 t " + (dir / "runs" / "slow2").string() + "_adc.txt\n");
    const Ran again = campaign({"calibrate", "c.db", "runs.txt"}, dir, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("1 runs: 1 stored, 0 already stored, 0 failed"), std::string::npos)
        << again.out;
    // One run with its 32 channels and nothing of the interrupted one.
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 1);
    EXPECT_EQ(count((dir / "c.db").string(), "channels"), 32);
    fs::remove_all(dir);
}

#ifdef AMPGAIN_REPORT_EXE
// The reports calibrate makes in its own children are those of the
// ampgain-report program, run for run: the same records byte for byte, the
// same failures with the same messages and statuses, the same summary.
TEST(CampaignCalibrate, ReportsMadeInItsChildrenAreTheProgramsReports) {
    const fs::path dir = store::testing::scratch_dir();
    // Three runs that are stored and two that fail: 204 has no file, and 205 gets a line that
    // stops the reading.
    const struct {
        const char* chip;
        const char* tag;
        std::vector<std::string> gen;  // empty: no ADC file
    } runs[] = {
        {"201", "20mV_calib", {"--seed", "1", "--frames", "8"}},
        {"202", "4mV_calib-odd", {"--seed", "2", "--frames", "8", "--oxel", "--odd-only"}},
        {"203", "20mV_calib", {"--seed", "3", "--frames", "8", "--channel-noise", "4:12"}},
        {"204", "20mV_calib", {}},
        {"205", "20mV_calib", {"--seed", "5", "--frames", "8"}},
    };
    std::string list;
    // Each run has its own folder, and the file's name is made from the chip and the tag.
    for (const auto& r : runs) {
        const fs::path folder = dir / "runs" / r.chip;
        fs::create_directories(folder);
        const fs::path adc = folder / (std::string(r.chip) + "_" + r.tag + "_adc.txt");
        if (!r.gen.empty()) {
            std::vector<std::string> args = {AMPGAIN_GEN_EXE};
            args.insert(args.end(), r.gen.begin(), r.gen.end());
            args.push_back(adc.string());
            ASSERT_EQ(store::testing::run(args, dir).status, 0) << r.chip;
        }
        list += std::string(r.chip) + " " + r.tag + " " + adc.string() + "\n";
    }
    // 205: a line too long stops the reading; its record is written, the run fails.
    std::ofstream(dir / "runs" / "205" / "205_20mV_calib_adc.txt", std::ios::app)
        << std::string(100000, '7') << "\n";
    store::testing::spit(dir / "runs.txt", list);

    // What one pass leaves for comparison: its output, the text of each record, and each failure's
    // message and status.
    struct Calibrated {
        Ran ran;
        std::map<std::string, std::string> records;
        std::map<std::string, std::pair<std::string, int>> failures;
    };
    // One full pass over the list with a database of its own, so the second pass does not find the
    // runs already stored.
    const auto calibrate = [&](const std::string& db, const std::string& program) {
        Calibrated c;
        c.ran = campaign({"calibrate", db, "runs.txt", "-j", "3", "--pdf", "failing",
                          "--report-option=--limits", "--report-option=" AMPGAIN_LIMITS_FILE},
                         dir, {"AMPGAIN_REPORT_EXE=" + program});
        for (const auto& r : runs) {
            // The record is read and then removed. A file left by the first pass could otherwise
            // pass for the work of the second.
            const fs::path json = dir / "runs" / r.chip /
                                  (std::string("gain_korvo") + r.chip + "_" + r.tag + ".json");
            c.records[r.chip] = store::testing::slurp(json);
            fs::remove(json);
        }
        std::string error;
        auto s = test::value_or(store::Store::open((dir / db).string(), {}), error);
        EXPECT_TRUE(s) << error;
        if (!s) return c;
        for (const store::FailedRun& f : test::value_or(s->failures(), error))
            c.failures[f.chip] = {f.message, f.exitStatus};
        EXPECT_EQ(error, "");
        return c;
    };
    const Calibrated program = calibrate("program.db", AMPGAIN_REPORT_EXE);
    // With an empty program name calibrate makes the reports in its own children.
    const Calibrated child = calibrate("child.db", "");
    // Two failed runs give status 2. The fixed expectations make sure that the two passes do not
    // merely agree on being wrong.
    EXPECT_EQ(child.ran.status, 2) << child.ran.err;
    EXPECT_EQ(child.ran.status, program.ran.status);
    EXPECT_NE(child.ran.out.find("5 runs: 3 stored, 0 already stored, 2 failed"), std::string::npos)
        << child.ran.out;
    EXPECT_EQ(child.ran.out, program.ran.out);
    for (const auto& r : runs) {
        EXPECT_EQ(child.records.at(r.chip), program.records.at(r.chip)) << r.chip;
        // Only the run without an ADC file has no record. 205 has one although it failed, so a
        // record on disk does not mean that a run was stored.
        EXPECT_EQ(child.records.at(r.chip).empty(), r.gen.empty()) << r.chip;
    }
    ASSERT_EQ(child.failures.size(), 2u);
    // Compares chips, messages and exit statuses in one step.
    EXPECT_EQ(child.failures, program.failures);
    EXPECT_EQ(child.failures.at("204").first.rfind("cannot open ADC file", 0), 0u);
    EXPECT_NE(child.failures.at("205").first.find("reading stopped at line"), std::string::npos);
    // 3 stored runs with 32 channels each; the record of 205 adds none.
    EXPECT_EQ(count((dir / "child.db").string(), "channels"), 3 * 32);
    fs::remove_all(dir);
}

#ifdef AMPGAIN_FAULT_SHIM
// calibrate killed with -9 while a report of its own is writing its record:
// the child ends too, and removes its temporary file as ampgain-report does.
TEST(CampaignCalibrate, ItsOwnReportsEndWithItAndLeaveNoTemporaryFile) {
    const fs::path dir = store::testing::scratch_dir();
    fs::create_directories(dir / "runs");
    const fs::path adc = dir / "runs" / "301_t_adc.txt";
    ASSERT_EQ(store::testing::run({AMPGAIN_GEN_EXE, "--frames", "4", adc.string()}, dir).status, 0);
    store::testing::spit(dir / "runs.txt", "301 t " + adc.string() + "\n");
    // Started directly and not through campaign(), so the process id returned is that of
    // calibrate. The empty AMPGAIN_REPORT_EXE makes the report its own child, and the fault
    // library's delay of 30 seconds holds it while the record is being written.
    const test::ProcessLaunch launch{
        {AMPGAIN_CAMPAIGN_EXE, "calibrate", "c.db", "runs.txt", "--pdf", "never"},
        dir,
        test::with_fault_library({"AMPGAIN_REPORT_EXE=", "AMPGAIN_FAULT_DELAY_MS=30000"}),
        dir / ".stdout",
        dir / ".stderr"};
    const pid_t calibrate = test::start_process(launch);
    // True while a file with the prefix of the temporary files lies beside the ADC file, which is
    // where the record is written.
    const auto temporary = [&] {
        for (const auto& e : fs::directory_iterator(dir / "runs"))
            if (e.path().filename().string().rfind(".ampgain-", 0) == 0) return true;
        return false;
    };
    // Waits up to 10 seconds for the record to be begun; killing earlier would test nothing.
    for (int i = 0; i < 1000 && !temporary(); ++i)
        ::usleep(10000);
    ASSERT_TRUE(temporary()) << "the record was never begun";
    // The list has to be made before the kill: once calibrate is gone, its children get another
    // parent and can no longer be found from its id.
    const std::vector<pid_t> below = descendants(calibrate);
    ASSERT_FALSE(below.empty()) << "no report child";
    ASSERT_EQ(::kill(calibrate, SIGKILL), 0);
    int ws = 0;
    ::waitpid(calibrate, &ws, 0);
    const auto all_gone = [&] { return std::all_of(below.begin(), below.end(), process_gone); };
    // Waits for both conditions, the processes ended and the temporary file removed, for up to 5
    // seconds.
    for (int i = 0; i < 500 && !(all_gone() && !temporary()); ++i)
        ::usleep(10000);
    // Each process is checked by itself so that the message can name it, and one that is still
    // there is ended.
    for (const pid_t p : below) {
        EXPECT_TRUE(process_gone(p)) << "process " << p << " outlived calibrate";
        if (!process_gone(p)) ::kill(p, SIGKILL);
    }
    EXPECT_FALSE(temporary()) << "a temporary file was left";

    // The same list without the delay stores the run, so the interrupted report left nothing in
    // its way.
    const Ran again = campaign({"calibrate", "c.db", "runs.txt"}, dir, {"AMPGAIN_REPORT_EXE="});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(count((dir / "c.db").string(), "runs"), 1);
    fs::remove_all(dir);
}
#endif
#endif

TEST(CampaignMigrate, SchemaOneDatabaseAfterMigrate) {
    const fs::path dir = store::testing::scratch_dir();
    std::string error;
    {
        // A database as the first schema laid it out is built from a script, below the store's
        // level, since the store would create its current schema. The block closes it before the
        // commands use it.
        auto raw = test::value_or(store::open_sqlite((dir / "old.db").string(), false), error);
        ASSERT_TRUE(raw) << error;
        std::string sql = store::testing::slurp(AMPGAIN_STORE_TEST_DATA "/schema1.sql");
        // The script leaves the type of the id open because the databases differ in it. The 9
        // characters of ID_COLUMN give way to SQLite's form of a key that numbers itself.
        sql.replace(sql.find("ID_COLUMN"), 9, "id INTEGER PRIMARY KEY");
        ASSERT_EQ(test::message_of(raw->execute_script(sql)), "");
    }
    // A reading command does not migrate by itself: it fails and gives the command to run, with
    // the name of this database in it.
    const Ran before = campaign({"status", "old.db"}, dir);
    EXPECT_EQ(before.status, 102);
    EXPECT_NE(before.err.find("run 'ampgain-campaign migrate old.db' first"), std::string::npos)
        << before.err;
    const Ran m = campaign({"migrate", "old.db"}, dir);
    EXPECT_EQ(m.status, 0) << m.err;
    // The expected text uses the constant, so a new migration does not break this test.
    EXPECT_EQ(m.out, "schema 1 -> " + std::to_string(store::kSchemaVersion) + "\n");
    // A second migrate finds nothing to apply and succeeds.
    EXPECT_EQ(campaign({"migrate", "old.db"}, dir).out,
              "schema " + std::to_string(store::kSchemaVersion) + ": up to date\n");
    // The gain of the old database comes through the migrations with all its digits.
    const Ran q =
        campaign({"query", "old.db", "SELECT gain FROM channels WHERE channel = 31"}, dir);
    EXPECT_EQ(q.out, "gain\n9.55436725670984\n");
    EXPECT_EQ(campaign({"status", "old.db"}, dir).status, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ampgain::campaign

namespace ampgain::campaign {
namespace {

// PostgreSQL stops while records go in: the ingest says so and fails, no run
// is stored without its channels, and the same ingest completes once the
// server is back. Needs AMPGAIN_TEST_POSTGRES_CONTROL, a program that stops
// ("stop") and starts ("start") that server; the CI stage runs it alone.
TEST(PostgresOutage, ServerStoppedMidIngest) {
    const char* control = std::getenv("AMPGAIN_TEST_POSTGRES_CONTROL");
    // Stopping a shared server would break other tests, so the test asks for both settings.
    if (store::testing::postgres_server() == nullptr || control == nullptr)
        GTEST_SKIP() << "needs AMPGAIN_TEST_POSTGRES and AMPGAIN_TEST_POSTGRES_CONTROL";
    const fs::path dir = store::testing::scratch_dir();
    store::testing::TestDatabase db(Backend::PostgreSQL, dir);
    // Enough records that the ingest is still at work when the server stops; a check further down
    // makes sure of it.
    const int n = 1500;
    // The integer division gives each chip two runs: 0 and 1 belong to chip 0, 2 and 3 to chip 1.
    for (int i = 0; i < n; ++i)
        write_record(
            dir / "in" / (numbered("r", i) + ".json"),
            sample_record(std::to_string(i / 2), "20mV_calib", static_cast<unsigned>(i + 1)));
    const std::string location = db.location();
    // The ingest runs in a child while this process watches the table and stops the server. The
    // child's memory is its own, so its stderr comes back in a file and its status as the exit
    // status.
    const pid_t child = ::fork();
    if (child == 0) {
        const Ran r = campaign({"ingest", location, "in"}, dir);
        store::testing::spit(dir / "first.err", r.err);
        ::_exit(r.status);
    }
    std::int64_t seen = 0;
    {
        // The watching connection is closed at the end of the block, before the server is stopped.
        std::string error;
        auto watch = test::value_or(store::Store::open(location, {}), error);
        ASSERT_TRUE(watch) << error;
        // Looks every 2 ms until 50 runs are in, so the server stops during the ingest and not
        // before it.
        while (seen < 50) {
            const store::SqlResult r = watch->read_only_query("SELECT count(*) FROM runs");
            ASSERT_TRUE(r.ok()) << r.error().message;
            seen = std::get<std::int64_t>(r->rows.at(0).at(0));
            ::usleep(2000);
        }
    }
    ASSERT_EQ(std::system((std::string(control) + " stop").c_str()), 0);
    int ws = 0;
    ::waitpid(child, &ws, 0);
    // The server is started again before the child's result is checked, so a failed assertion does
    // not leave it stopped.
    ASSERT_EQ(std::system((std::string(control) + " start").c_str()), 0);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 102);
    const std::string err = store::testing::slurp(dir / "first.err");
    EXPECT_NE(err.find("ampgain-campaign: cannot store '"), std::string::npos) << err;
    EXPECT_NE(err.find("run the ingest again"), std::string::npos) << err;

    // What was seen as stored before the stop must still be there, and each of those runs must
    // have its 32 channels.
    const std::int64_t runs = count(location, "runs");
    EXPECT_GE(runs, seen);
    EXPECT_LT(runs, n) << "the ingest ended before the server stopped";
    EXPECT_EQ(count(location, "channels"), 32 * runs);
    const Ran again = campaign({"ingest", location, "in"}, dir);
    EXPECT_EQ(again.status, 0) << again.err;
    // The second ingest makes up exactly the difference: with 200 runs stored before the stop it
    // would report 1300 stored and 200 already stored.
    EXPECT_NE(again.out.find(std::to_string(n - runs) + " stored, " + std::to_string(runs) +
                             " already stored, 0 refused"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(count(location, "runs"), n);
    EXPECT_EQ(count(location, "channels"), 32 * n);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ampgain::campaign
