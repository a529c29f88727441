#pragma once
// The two databases the store runs on, behind one small interface: SQL text
// with $1, $2, ... parameters (numbered in the order they appear), results as
// rows of plain values, and explicit transactions. What differs between
// SQLite and PostgreSQL (identity columns, the catalogue, locks, the
// read-only query) is answered by the connection, not by its callers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace ampgain::store {

using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

inline bool is_null(const SqlValue& v) {
    return std::holds_alternative<std::monostate>(v);
}

// A cell as an integer or a number, empty when it is none (int_of: 0): a
// database may hand back either kind for a numeric column.
inline std::optional<std::int64_t> opt_int(const SqlValue& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}
inline std::int64_t int_of(const SqlValue& v) {
    return opt_int(v).value_or(0);
}
inline std::optional<double> double_of(const SqlValue& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    return std::nullopt;
}
// A text cell, "" when it holds none.
inline std::string text_of(const SqlValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return "";
}
// Empty text as NULL: what schema 1 leaves out, or a value not given.
inline SqlValue text_or_null(const std::string& v) {
    return v.empty() ? SqlValue() : SqlValue(v);
}

// "$k, $k+1, ...": `values` appended to `params` as the list of an IN (...).
inline std::string parameter_list(const std::vector<std::string>& values,
                                  std::vector<SqlValue>& params) {
    std::string list;
    for (const std::string& v : values) {
        params.push_back(SqlValue(v));
        list += (list.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    return list;
}

// The rows a statement gave, under its column names.
struct SqlRows {
    std::vector<std::string> columns;
    std::vector<std::vector<SqlValue>> rows;
};
using SqlResult = Result<SqlRows>;

enum class Backend { SQLite, PostgreSQL };

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;
    virtual Backend backend() const = 0;
    // The database as messages name it: 'campaign.db', PostgreSQL database 'campaign'.
    virtual std::string name() const = 0;
    // One statement with parameters.
    virtual SqlResult execute(const std::string& sql, const std::vector<SqlValue>& params) = 0;
    SqlResult execute(const std::string& sql) { return execute(sql, {}); }
    // Statements separated by ';', without parameters.
    virtual Result<void> execute_script(const std::string& sql) = 0;
    // A transaction that will write: it holds the write lock from its start
    // (SQLite), so that concurrent writers wait instead of failing later.
    virtual Result<void> begin_write() = 0;
    // A write transaction that changes the schema: concurrent programs
    // changing it wait for this one to end.
    virtual Result<void> begin_schema_change() = 0;
    virtual Result<void> commit() = 0;
    virtual void rollback() = 0;

    // The column definition of a table's BIGINT identity key named id.
    virtual std::string id_column() const = 0;
    // Whether the database (its current schema) holds a table of that name.
    virtual Result<bool> has_table(const std::string& name) = 0;
    // One statement of a user's, run so that it cannot change anything.
    virtual SqlResult read_only_query(const std::string& sql) = 0;
    // Within a schema change: whatever read_only_query needs in the database.
    virtual Result<void> set_up_read_only_query() = 0;

    // The rows of a statement without parameters, read in one go: PostgreSQL
    // streams them (COPY ... TO STDOUT) instead of building one result.
    virtual SqlResult read_all(const std::string& sql) { return execute(sql); }
    // The same rows handed to `row` one at a time as they come, none kept;
    // on an error the rows handed before it are to be dropped.
    using RowSink = std::function<void(std::vector<SqlValue>& row)>;
    virtual Result<void> read_each(const std::string& sql, const RowSink& row) {
        SqlResult r = execute(sql);
        if (!r) return std::move(r).error();
        for (std::vector<SqlValue>& cells : r->rows)
            row(cells);
        return {};
    }

    // Whether each statement costs a round trip to a server: the store then
    // writes a batch of records table by table (copy_rows) rather than one
    // record after the other.
    virtual bool batches_writes() const { return false; }
    // Rows added to `table` within the caller's transaction: `cells` holds
    // them one after the other, a value for each of `columns`. PostgreSQL
    // sends them with COPY; otherwise each row is one INSERT.
    virtual Result<void> copy_rows(const std::string& table,
                                   const std::vector<std::string>& columns,
                                   const std::vector<SqlValue>& cells) {
        if (columns.empty()) return {};
        std::string names, values;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            names += (c ? ", " : "") + columns[c];
            values += (c ? ", $" : "$") + std::to_string(c + 1);
        }
        const std::string sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
        for (std::size_t at = 0; at + columns.size() <= cells.size(); at += columns.size()) {
            const std::vector<SqlValue> row(
                cells.begin() + static_cast<std::ptrdiff_t>(at),
                cells.begin() + static_cast<std::ptrdiff_t>(at + columns.size()));
            if (SqlResult r = execute(sql, row); !r) return std::move(r).error();
        }
        return {};
    }
    // `n` new values of the identity key id of `table`, increasing, for rows
    // this transaction adds with copy_rows.
    virtual Result<std::vector<std::int64_t>> reserve_ids(const std::string& table, std::size_t n) {
        SqlResult r = execute("SELECT COALESCE(max(id), 0) FROM " + table);
        if (!r) return std::move(r).error();
        const auto* last = r->rows.empty() ? nullptr : std::get_if<std::int64_t>(&r->rows[0][0]);
        std::vector<std::int64_t> ids;
        ids.reserve(n);
        for (std::size_t k = 1; k <= n; ++k)
            ids.push_back((last != nullptr ? *last : 0) + static_cast<std::int64_t>(k));
        return ids;
    }
};

// SQLite file: WAL, a busy timeout, foreign keys. readOnly opens an existing
// file without the right to change it.
Result<std::unique_ptr<SqlConnection>> open_sqlite(const std::string& path, bool readOnly);

// PostgreSQL from a libpq connection string (postgresql://...). readOnly makes
// every transaction of the session read-only.
Result<std::unique_ptr<SqlConnection>> open_postgres(const std::string& conninfo, bool readOnly);

// A postgresql:// or postgres:// connection URI.
bool is_postgres_uri(const std::string& location);

// The database a location names: a connection URI or a libpq key=value
// string is PostgreSQL, a path is SQLite. Anything else that holds '=' or
// "://" (a misspelt keyword, another scheme) could be meant as either and is
// refused, so that no file is created from a connection string.
Result<Backend> location_backend(const std::string& location);

}  // namespace ampgain::store
