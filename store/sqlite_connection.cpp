#include <sqlite3.h>

#include <chrono>
#include <map>

#include "store/sql.h"

namespace ampgain::store {
namespace {

// Long enough for 50 writers queueing on one file, each holding the lock for
// one record's transaction.
constexpr int kBusyTimeoutMs = 120000;

class SqliteConnection final : public SqlConnection {
  public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        for (auto& [sql, stmt] : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    Backend backend() const override { return Backend::SQLite; }

    SqlResult execute(const std::string& sql, const std::vector<SqlValue>& params) override {
        SqlResult out;
        sqlite3_stmt* stmt = prepared(sql, out.error);
        if (stmt == nullptr) return out;
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const SqlValue& p = params[i];
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<std::int64_t>(&p)) {
                rc = sqlite3_bind_int64(stmt, at, *n);
            } else if (const auto* d = std::get_if<double>(&p)) {
                rc = sqlite3_bind_double(stmt, at, *d);
            } else if (const auto* s = std::get_if<std::string>(&p)) {
                rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()),
                                       SQLITE_STATIC);
            } else {
                rc = sqlite3_bind_null(stmt, at);
            }
            if (rc != SQLITE_OK) {
                out.error = sqlite3_errmsg(db_);
                sqlite3_reset(stmt);
                return out;
            }
        }
        const int ncol = sqlite3_column_count(stmt);
        for (int c = 0; c < ncol; ++c)
            out.columns.emplace_back(sqlite3_column_name(stmt, c));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<SqlValue> row(static_cast<std::size_t>(ncol));
            for (int c = 0; c < ncol; ++c) {
                SqlValue& v = row[static_cast<std::size_t>(c)];
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_INTEGER:
                        v = static_cast<std::int64_t>(sqlite3_column_int64(stmt, c));
                        break;
                    case SQLITE_FLOAT:
                        v = sqlite3_column_double(stmt, c);
                        break;
                    case SQLITE_NULL:
                        break;
                    default: {
                        const auto* text = sqlite3_column_text(stmt, c);
                        v = std::string(reinterpret_cast<const char*>(text),
                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
                    }
                }
            }
            out.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) out.error = sqlite3_errmsg(db_);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return out;
    }

    std::string execute_script(const std::string& sql) override {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
        std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return error;
    }

    std::string begin_write() override { return execute_script("BEGIN IMMEDIATE"); }
    std::string begin_schema_change() override { return begin_write(); }
    std::string commit() override { return execute_script("COMMIT"); }
    void rollback() override {
        if (!sqlite3_get_autocommit(db_)) execute_script("ROLLBACK");
    }

    std::string id_column() const override { return "id INTEGER PRIMARY KEY"; }

    bool has_table(const std::string& name, std::string& error) override {
        const SqlResult r = execute(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = $1", {name});
        error = r.error;
        return r.ok() && !r.rows.empty() && r.rows[0][0] != SqlValue(std::int64_t{0});
    }

    SqlResult read_only_query(const std::string& sql) override { return execute(sql, {}); }

  private:
    sqlite3_stmt* prepared(const std::string& sql, std::string& error) {
        if (const auto it = statements_.find(sql); it != statements_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return nullptr;
        }
        statements_.emplace(sql, stmt);
        return stmt;
    }

    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// WAL mode is a property of the file, set by the first program that opens it.
// Setting it takes the file's exclusive lock, and where programs opening a new
// file at the same moment could deadlock SQLite answers SQLITE_BUSY at once,
// without the busy handler: so retry, for as long as the busy timeout.
std::string set_wal_mode(sqlite3* db) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (int attempt = 0;; ++attempt) {
        const int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return "";
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() >= deadline)
            return sqlite3_errmsg(db);
        sqlite3_sleep(1 + attempt % 20);
    }
}

}  // namespace

bool is_postgres_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<SqlConnection> open_sqlite(const std::string& path, bool readOnly,
                                           std::string& error) {
    sqlite3* db = nullptr;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto connection = std::make_unique<SqliteConnection>(db);
    // NORMAL synchronisation in WAL mode survives a crash of the program; a
    // committed record is lost only with the machine's power.
    if (!readOnly) {
        error = set_wal_mode(db);
        if (!error.empty()) return nullptr;
    }
    const char* setup = readOnly ? "PRAGMA query_only = 1; PRAGMA foreign_keys = ON"
                                 : "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON";
    error = connection->execute_script(setup);
    if (!error.empty()) return nullptr;
    return connection;
}

}  // namespace ampgain::store
