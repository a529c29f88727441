// The databases the store's tests run on: an SQLite file in a scratch folder,
// and, when AMPGAIN_TEST_POSTGRES holds a connection string, a schema of its
// own on that PostgreSQL server (the tests that need it skip otherwise).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/store_testing.h"
#include "tests/support/result.h"

namespace ampgain::store::testing {

inline const char* postgres_server() {
    const char* s = std::getenv("AMPGAIN_TEST_POSTGRES");
    return s != nullptr && *s != '\0' ? s : nullptr;
}

// A connection string whose tables live in `schema`.
inline std::string with_search_path(const std::string& conninfo, const std::string& schema) {
    if (is_postgres_uri(conninfo))
        return conninfo + (conninfo.find('?') == std::string::npos ? "?" : "&") +
               "options=-csearch_path%3D" + schema;
    return conninfo + " options=-csearch_path=" + schema;
}

class TestDatabase {
  public:
    // An empty database of the backend; `skip` is set when it is not there.
    TestDatabase(Backend backend, const std::filesystem::path& dir) : backend_(backend) {
        if (backend == Backend::SQLite) {
            location_ = (dir / "campaign.db").string();
            return;
        }
        const char* server = postgres_server();
        if (server == nullptr) {
            skip = true;
            return;
        }
        schema_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(std::rand() % 100000);
        std::string error;
        admin_ = test::value_or(open_postgres(server, false), error);
        if (!admin_) {
            ADD_FAILURE() << error;
            skip = true;
            return;
        }
        error = test::message_of(admin_->execute_script("DROP SCHEMA IF EXISTS " + schema_ +
                                                        " CASCADE; CREATE SCHEMA " + schema_));
        if (!error.empty()) ADD_FAILURE() << error;
        location_ = with_search_path(server, schema_);
    }
    ~TestDatabase() {
        // The schema's read-only query role goes with it; what a failure
        // leaves behind is scratch on a scratch server.
        if (admin_)
            (void)admin_->execute_script(
                "DROP SCHEMA IF EXISTS " + schema_ +
                " CASCADE; DO $$ BEGIN EXECUTE format('DROP ROLE IF EXISTS "
                "%I', left(current_database() || '." +
                schema_ + ".query', 63)); END $$");
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& location() const { return location_; }
    Backend backend() const { return backend_; }
    bool skip = false;

  private:
    Backend backend_;
    std::string location_, schema_;
    std::unique_ptr<SqlConnection> admin_;
};

// A test of each backend on a store opened in a fresh database, removed after.
class OpenStoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = scratch_dir();
        db_ = std::make_unique<TestDatabase>(GetParam(), dir_);
        if (db_->skip) GTEST_SKIP() << "no PostgreSQL server: set AMPGAIN_TEST_POSTGRES";
        std::string error;
        store_ = test::value_or(Store::open(db_->location(), {}), error);
        ASSERT_TRUE(store_) << error;
    }
    void TearDown() override {
        store_.reset();
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<Store> store_;
};

}  // namespace ampgain::store::testing

namespace ampgain::store {
// gtest names the parameter of a test by this.
inline void PrintTo(Backend b, std::ostream* os) {
    *os << (b == Backend::SQLite ? "SQLite" : "PostgreSQL");
}
}  // namespace ampgain::store

namespace ampgain::store::testing {

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

}  // namespace ampgain::store::testing
