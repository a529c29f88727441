/*
 * Runs SQL over one libpq connection and turns the answers into SqlResult values. A parameterised
 * statement is prepared on first use and found again by its SQL text, while scripts and
 * transaction commands go to the server as plain text; both paths end in the same result reader,
 * which fills either the rows or the error. Parameters and results travel as text, so numbers are
 * formatted on the way out and parsed by column type on the way back. Failures are returned as
 * one-line messages, not thrown.
 */
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "store/sql.h"

namespace ampgain::store {
namespace {

// Type OIDs of pg_type that come back as numbers.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

// libpq's message on one line: each line break and the indent after it
// become one space.
std::string trimmed(const char* message) {
    // The text "ERROR: a\n\tDETAIL: b\n" becomes "ERROR: a DETAIL: b". A break is only noted when
    // seen and written with the next character, so the final one leaves no trace. A null message
    // gives an empty string.
    std::string out;
    bool breakPending = false;
    for (const char* p = message != nullptr ? message : ""; *p != '\0'; ++p) {
        if (*p == '\n') {
            breakPending = true;
        } else if (!(breakPending && (*p == ' ' || *p == '\t'))) {
            if (breakPending && !out.empty()) out += ' ';
            breakPending = false;
            out += *p;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Owns the PGconn and closes it in the destructor; a copy would close it twice, so copying is
// ruled out.
class PostgresConnection final : public SqlConnection {
  public:
    explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
    ~PostgresConnection() override { PQfinish(conn_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    Backend backend() const override { return Backend::PostgreSQL; }

    SqlResult execute(const std::string& sql, const std::vector<SqlValue>& params) override {
        SqlResult out;
        const std::string* name = prepared(sql, out.error);
        if (name == nullptr) return out;
        // Sized up front because `values` keeps pointers into these strings; growing the vector
        // could move them and leave the pointers dangling.
        std::vector<std::string> text(params.size());
        std::vector<const char*> values(params.size(), nullptr);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const SqlValue& p = params[i];
            if (const auto* n = std::get_if<std::int64_t>(&p)) {
                text[i] = std::to_string(*n);
            } else if (const auto* d = std::get_if<double>(&p)) {
                char buf[32];
                // 17 significant digits are enough for the server to read back the same double.
                std::snprintf(buf, sizeof buf, "%.17g", *d);
                text[i] = buf;
            } else if (const auto* s = std::get_if<std::string>(&p)) {
                text[i] = *s;
            } else {
                // The pointer stays null, which libpq sends as SQL NULL; an empty string has a
                // pointer and stays an empty string.
                continue;
            }
            values[i] = text[i].c_str();
        }
        PGresult* res = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                       values.data(), nullptr, nullptr, 0);
        read_result(res, out);
        PQclear(res);
        return out;
    }

    std::string execute_script(const std::string& sql) override {
        // PQexec accepts several statements separated by semicolons, which a prepared statement
        // does not. It returns the result of the last one run, and an error stops the rest.
        PGresult* res = PQexec(conn_, sql.c_str());
        SqlResult out;
        read_result(res, out);
        PQclear(res);
        return out.error;
    }

    std::string begin_write() override { return execute_script("BEGIN"); }
    std::string commit() override { return execute_script("COMMIT"); }
    void rollback() override {
        // A transaction with a failed statement is not idle and still needs its ROLLBACK. Without
        // an open transaction the command is skipped, as there is nothing to undo.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) execute_script("ROLLBACK");
    }

  private:
    const std::string* prepared(const std::string& sql, std::string& error) {
        if (const auto it = statements_.find(sql); it != statements_.end()) return &it->second;
        // Names run s0, s1, s2 and so on. The map grows only after a successful prepare, so a name
        // whose prepare failed is used again for the next statement.
        std::string name = std::to_string(statements_.size());
        name.insert(name.begin(), 's');
        PGresult* res = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
        SqlResult out;
        read_result(res, out);
        PQclear(res);
        if (!out.ok()) {
            error = out.error;
            return nullptr;
        }
        // The pointer stays valid as statements are added, since a std::map does not move its
        // entries.
        return &statements_.emplace(sql, name).first->second;
    }

    void read_result(PGresult* res, SqlResult& out) {
        // libpq returns a null result when it is out of memory or cannot send the command; the
        // message is then on the connection, not on the result.
        const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            out.error = trimmed(res != nullptr ? PQresultErrorMessage(res) : nullptr);
            if (out.error.empty()) out.error = trimmed(PQerrorMessage(conn_));
            if (PQstatus(conn_) == CONNECTION_BAD)
                out.error = "lost the connection to PostgreSQL: " + out.error;
            return;
        }
        const int ncol = PQnfields(res);
        const int nrow = PQntuples(res);
        for (int c = 0; c < ncol; ++c)
            out.columns.emplace_back(PQfname(res, c));
        out.rows.reserve(static_cast<std::size_t>(nrow));
        for (int r = 0; r < nrow; ++r) {
            std::vector<SqlValue> row(static_cast<std::size_t>(ncol));
            for (int c = 0; c < ncol; ++c) {
                // The cell keeps its default value. Without this check NULL would look like an
                // empty string, which is what PQgetvalue returns for it.
                if (PQgetisnull(res, r, c)) continue;
                const char* v = PQgetvalue(res, r, c);
                SqlValue& cell = row[static_cast<std::size_t>(c)];
                switch (PQftype(res, c)) {
                    case kInt2:
                    case kInt4:
                    case kInt8:
                        cell = static_cast<std::int64_t>(std::strtoll(v, nullptr, 10));
                        break;
                    case kFloat4:
                    case kFloat8:
                    case kNumeric:
                        cell = std::strtod(v, nullptr);
                        break;
                    case kBool:
                        // The server sends a boolean as "t" or "f"; it becomes the integer 1 or 0.
                        cell = static_cast<std::int64_t>(v[0] == 't' ? 1 : 0);
                        break;
                    default:
                        // Columns of other types, timestamps among them, stay in the server's text
                        // form.
                        cell = std::string(v, static_cast<std::size_t>(PQgetlength(res, r, c)));
                }
            }
            out.rows.push_back(std::move(row));
        }
    }

    PGconn* conn_;
    std::map<std::string, std::string> statements_;
};

void ignore_notice(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlConnection> open_postgres(const std::string& conninfo, bool readOnly,
                                             std::string& error) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        error = "cannot connect to PostgreSQL: " +
                trimmed(conn != nullptr ? PQerrorMessage(conn) : "out of memory");
        // A failed connection still has to be released; PQfinish accepts a null pointer.
        PQfinish(conn);
        return nullptr;
    }
    // "relation already exists, skipping" and the like are not for the user.
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    // From here the object owns `conn`, so the early return below closes it.
    auto connection = std::make_unique<PostgresConnection>(conn);
    // With UTC set, timestamps with a time zone come back the same whatever the server's own
    // setting. In read-only mode the server itself refuses writes in the transactions that follow.
    error = connection->execute_script(
        readOnly ? "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY; SET TIME ZONE 'UTC'"
                 : "SET TIME ZONE 'UTC'");
    if (!error.empty()) return nullptr;
    return connection;
}

}  // namespace ampgain::store
