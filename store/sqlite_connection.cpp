#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "store/sql.h"

namespace ampgain::store {
namespace {

// Long enough for 50 writers queueing on one file, each holding the lock for
// one record's transaction.
constexpr int kBusyTimeoutMs = 120000;

// What a user's query may do: read tables and call functions. Everything
// else (ATTACH, the attach inside VACUUM INTO, writes, transactions, schema
// changes) is refused when the statement is compiled or run.
int authorize_read(void*, int action, const char* a, const char* b, const char*, const char*) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_PRAGMA: {
            // The pragmas that only describe the database, whatever their argument.
            static const char* const kDescribing[] = {
                "table_info",  "table_xinfo",     "table_list",       "index_list",
                "index_info",  "index_xinfo",     "foreign_key_list", "foreign_key_check",
                "quick_check", "integrity_check", "page_count",       "freelist_count",
                "page_size",   "compile_options", "database_list",    "collation_list"};
            for (const char* name : kDescribing)
                if (a != nullptr && sqlite3_stricmp(a, name) == 0) return SQLITE_OK;
            // ... and those read without a value, which set it with one.
            for (const char* name : {"user_version", "application_id", "schema_version"})
                if (a != nullptr && b == nullptr && sqlite3_stricmp(a, name) == 0) return SQLITE_OK;
            return SQLITE_DENY;
        }
        default:
            return SQLITE_DENY;
    }
}

constexpr const char* kOnlyReading =
    "not a statement that only reads (SELECT, or a PRAGMA that describes the database)";

// True when `sql` holds nothing but white space and comments.
bool only_comments(const char* sql) {
    for (const char* p = sql; p != nullptr && *p != '\0';) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p != '\0' && *p != '\n')
                ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = std::strstr(p + 2, "*/");
            if (end == nullptr) return true;
            p = end + 2;
        } else if (*p == ';') {
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

// The statement with its parameters $N written ?N: the N-th parameter either
// way, but SQLite looks a $N up among the statement's names, which costs the
// square of their number in a statement of many rows.
std::string numbered_parameters(const std::string& sql) {
    std::string out = sql;
    char quote = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '$' && i + 1 < out.size() &&
                   std::isdigit(static_cast<unsigned char>(out[i + 1]))) {
            out[i] = '?';
        }
    }
    return out;
}

class SqliteConnection final : public SqlConnection {
  public:
    SqliteConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    ~SqliteConnection() override {
        for (auto& [sql, stmt] : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    Backend backend() const override { return Backend::SQLite; }
    std::string name() const override { return "'" + path_ + "'"; }

    SqlResult execute(const std::string& sql, const std::vector<SqlValue>& params) override {
        Result<sqlite3_stmt*> prepared_stmt = prepared(sql);
        if (!prepared_stmt) return std::move(prepared_stmt).error();
        sqlite3_stmt* stmt = *prepared_stmt;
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
                Error error{sqlite3_errmsg(db_)};
                sqlite3_reset(stmt);
                return error;
            }
        }
        SqlResult out = collect(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return out;
    }

    Result<void> execute_script(const std::string& sql) override {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
        Error error{message != nullptr ? message : sqlite3_errmsg(db_)};
        sqlite3_free(message);
        return error;
    }

    Result<void> begin_write() override { return execute_script("BEGIN IMMEDIATE"); }
    Result<void> begin_schema_change() override { return begin_write(); }
    Result<void> commit() override { return execute_script("COMMIT"); }
    void rollback() override {
        // A failed ROLLBACK leaves nothing more to undo.
        if (!sqlite3_get_autocommit(db_)) (void)execute_script("ROLLBACK");
    }

    std::string id_column() const override { return "id INTEGER PRIMARY KEY"; }
    Result<void> set_up_read_only_query() override { return {}; }

    Result<bool> has_table(const std::string& name) override {
        SqlResult r = execute(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = $1", {name});
        if (!r) return std::move(r).error();
        return !r->rows.empty() && r->rows[0][0] != SqlValue(std::int64_t{0});
    }

    // One statement, refused unless it only reads: no second statement, no
    // ATTACH or VACUUM INTO (which write files, even on a read-only
    // connection), no transaction control, no PRAGMA that sets anything.
    SqlResult read_only_query(const std::string& sql) override {
        SqlResult out = Error{};
        sqlite3_set_authorizer(db_, authorize_read, nullptr);
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) !=
            SQLITE_OK) {
            out = Error{sqlite3_errcode(db_) == SQLITE_AUTH ? kOnlyReading : sqlite3_errmsg(db_)};
        } else if (stmt == nullptr) {
            out = Error{"no statement"};
        } else if (!only_comments(tail)) {
            out = Error{"one statement at a time: '" + std::string(tail) + "' follows the first"};
        } else if (!sqlite3_stmt_readonly(stmt)) {
            out = Error{kOnlyReading};
        } else {
            out = collect(stmt);
            if (sqlite3_errcode(db_) == SQLITE_AUTH) out = Error{kOnlyReading};
        }
        sqlite3_finalize(stmt);
        sqlite3_set_authorizer(db_, nullptr, nullptr);
        return out;
    }

    sqlite3* handle() { return db_; }

  private:
    // The rows of a bound statement, stepped to its end.
    SqlResult collect(sqlite3_stmt* stmt) {
        SqlRows out;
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
        if (rc != SQLITE_DONE) return Error{sqlite3_errmsg(db_)};
        return out;
    }

    Result<sqlite3_stmt*> prepared(const std::string& sql) {
        if (const auto it = statements_.find(sql); it != statements_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        const std::string numbered = numbered_parameters(sql);
        if (sqlite3_prepare_v2(db_, numbered.c_str(), static_cast<int>(numbered.size()), &stmt,
                               nullptr) != SQLITE_OK)
            return Error{sqlite3_errmsg(db_)};
        statements_.emplace(sql, stmt);
        return stmt;
    }

    sqlite3* db_;
    std::string path_;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// WAL mode is a property of the file, set by the first program that opens it.
// Setting it takes the file's exclusive lock, and where programs opening a new
// file at the same moment could deadlock SQLite answers SQLITE_BUSY at once,
// without the busy handler: so retry, for as long as the busy timeout.
Result<void> set_wal_mode(sqlite3* db) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (int attempt = 0;; ++attempt) {
        const int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return {};
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() >= deadline)
            return Error{sqlite3_errmsg(db)};
        sqlite3_sleep(1 + attempt % 20);
    }
}

}  // namespace

namespace {

// A file name as the path of a file: URI, its reserved bytes %-encoded.
std::string file_uri(const std::string& path) {
    std::string out = "file:";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte >= 0x7f || c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::unique_ptr<SqliteConnection>> open_file(const std::string& name, int flags,
                                                    const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        Error error{db != nullptr ? sqlite3_errmsg(db) : "out of memory"};
        sqlite3_close(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return std::make_unique<SqliteConnection>(db, path);
}

}  // namespace

Result<std::unique_ptr<SqlConnection>> open_sqlite(const std::string& path, bool readOnly) {
    if (!readOnly) {
        auto connection = open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, path);
        if (!connection) return std::move(connection).error();
        // NORMAL synchronisation in WAL mode survives a crash of the program; a
        // committed record is lost only with the machine's power.
        Result<void> set = set_wal_mode((*connection)->handle());
        if (set)
            set = (*connection)
                      ->execute_script("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
        if (!set) return std::move(set).error();
        return std::unique_ptr<SqlConnection>(std::move(*connection));
    }
    auto connection = open_file(path, SQLITE_OPEN_READONLY, path);
    if (!connection) return std::move(connection).error();
    Result<void> opened =
        (*connection)->execute_script("PRAGMA query_only = 1; SELECT count(*) FROM sqlite_master");
    // A WAL file needs its -shm beside it, which a reader creates: in a
    // folder it may not write, and with no -wal (so no writer at work), the
    // file is read as it stands.
    std::error_code ec;
    if (!opened &&
        (opened.error().message == "attempt to write a readonly database" ||
         opened.error().message == "unable to open database file") &&
        !std::filesystem::exists(path + "-wal", ec)) {
        connection = open_file(file_uri(path) + "?immutable=1",
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path);
        if (!connection) return std::move(connection).error();
        opened = (*connection)->execute_script("PRAGMA query_only = 1");
    }
    if (!opened) return std::move(opened).error();
    return std::unique_ptr<SqlConnection>(std::move(*connection));
}

}  // namespace ampgain::store
