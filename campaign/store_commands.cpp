// The subcommands that read records into the store or show what it holds.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/console.h"
#include "base/log_file.h"
#include "campaign/campaign_command.h"
#include "campaign/stand.h"
#include "store/chip_status.h"
#include "store/chip_table.h"
#include "store/csv_export.h"
#include "store/ingest.h"

namespace ampgain::campaign {
namespace {

using store::IngestStatus;

// An undetermined value prints as "-", so it is not mistaken for a measured 0. With 3 digits
// 8.0501 becomes 8.050. snprintf bounds the text to the buffer, terminator included.
std::string fixed(const store::OptDouble& v, int digits) {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, *v);
    return text;
}

// A stored text (a chip, a path, a message) as the terminal shows it.
std::string shown(const std::string& text) {
    return escape_control_bytes(text);
}

// A run without a verdict still fills its place in the line, so the fields after it do not shift.
std::string verdict_text(const std::string& v) {
    return v.empty() ? "-" : v;
}

// For the commands that only show or export. allowOlderSchema keeps its default here, and a
// database of an older schema is then turned away with the advice to run migrate.
store::StoreOptions read_only() {
    store::StoreOptions o;
    o.readOnly = true;
    return o;
}
// For query: the statement names the tables and columns itself, so it does not depend on this
// program's schema as the typed loaders do. It builds on read_only() so that both rights stay in
// step.
store::StoreOptions read_any_schema() {
    store::StoreOptions o = read_only();
    o.allowOlderSchema = true;
    return o;
}
// For migrate, which has to open the old database that it is about to change: writable, unlike
// read_any_schema().
store::StoreOptions older_schema() {
    store::StoreOptions o;
    o.allowOlderSchema = true;
    return o;
}
// Narrows load_runs to one chip and leaves the other options at their defaults.
store::LoadOptions only_chip(const std::string& chip) {
    store::LoadOptions o;
    o.chip = chip;
    return o;
}

// hardware_concurrency may return 0 when the number is unknown; ingest_files then still gets one
// worker. So 0 gives 1, and 8 stays 8.
unsigned cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Declares the options now and queues an action for after the parse. In the action the order is
// fixed: check the --meta values, list the files, open the store, ingest, print the counts, and
// last choose the exit status.
void add_ingest(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand("ingest",
                                   "store JSON records (files, or folders searched "
                                   "recursively for *.json)");
    // The values live on the heap because CLI11 keeps references to them and fills them while
    // parsing, after this function has returned. The action holds copies of the pointers, which
    // keep them alive until it runs. The other subcommands do the same.
    auto db = std::make_shared<std::string>();
    auto paths = std::make_shared<std::vector<std::string>>();
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("PATH", *paths, "record files or folders")->required();
    auto meta = std::make_shared<std::vector<std::string>>();
    // A vector option of CLI11 takes the arguments that follow it as further values. With
    // allow_extra_args(false) each --meta takes one value, so in "--meta lot=7 c.db in" the
    // database and the folder stay positional arguments.
    sub->add_option("--meta", *meta,
                    "KEY=VALUE for every run ingested (repeatable; over the run's sidecar "
                    "<adcfile>.meta.toml): station, operator, temperature_c, lot, wafer or any key")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    commands.push_back(
        {sub, [db, paths, meta]() -> Outcome {
             // The --meta values are checked before a file is listed or the database opened, so a
             // malformed one ends as a usage error and leaves the database untouched.
             store::Metadata given;
             for (const std::string& m : *meta)
                 if (const Result<void> r = store::parse_metadata_argument(m, given); !r)
                     return Error{r.error().message, kExitUsage};
             // ingest_files calls this for a record to get its source and its metadata. It
             // captures given by reference, which holds because given outlives the call below.
             // When the metadata cannot be had, the error goes back in place of a description.
             auto describe = [&given](
                                 const std::string& file,
                                 const store::RunRecord& record) -> Result<store::RunDescription> {
                 Result<store::Metadata> read = run_metadata(record.adcFile, given);
                 if (!read) return std::move(read).error();
                 return store::RunDescription{absolute_source(file), std::move(*read)};
             };
             // A path that cannot be read does not stop the ingest: its error is printed, the
             // files that were found still go in, and the exit status tells of it at the end.
             const store::RecordFiles files = store::list_record_files(*paths);
             for (const std::string& e : files.errors)
                 print_error(e);
             // Default options: the store is opened for writing. This comes after the listing, so
             // the path errors are already on stderr if the database cannot be opened.
             Result<std::unique_ptr<store::Store>> opened = open_store(*db, {});
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             const store::IngestSummary r =
                 store::ingest_files(*s, files.files, cores(), {}, describe);
             // Refused records are reported one by one; the good ones of the same ingest are
             // stored all the same.
             for (const std::string& e : r.refused)
                 print_error("refused " + e);
             // The counts are printed before the exit status is chosen, so a failing ingest also
             // says how far it came.
             std::printf("%d stored, %d already stored, %zu refused\n", r.stored, r.alreadyStored,
                         r.refused.size());
             // The gravest outcome decides the status: a store error (102), then unreadable paths
             // (103), then refused records (1). An ingest with a missing path and a refused record
             // thus ends with 103. The last two carry an empty message because their reasons are
             // already printed.
             if (r.storeError)
                 return Error{"cannot store '" + r.failedFile + "': " + r.storeError->message +
                                  " (nothing of it is stored; run the ingest again)",
                              kExitStore};
             if (!files.errors.empty()) return Error{"", kExitFiles};
             if (!r.refused.empty()) return Error{"", kExitFailure};
             return {};
         }});
}

// Loads the chip table and the failed runs, prints the table in the chosen format, and adds the
// counts and the failed runs for text alone.
void add_status(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "status",
        "per chip measurement the latest judgement and its cuts, the latest disposition and "
        "the runs' metadata; odd and even runs of a measurement taken together");
    auto db = std::make_shared<std::string>();
    auto format = std::make_shared<std::string>("text");
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    // The check rejects other words while parsing, so the action may take whatever is not csv, tsv
    // or json as text.
    sub->add_option("--format", *format,
                    "text (aligned, units in the headings, with a summary), or csv, tsv or json: "
                    "one row per chip measurement, as export's chips.csv")
        ->check(CLI::IsMember({"text", "csv", "tsv", "json"}))
        ->default_str("text");
    commands.push_back({sub, [db, format]() -> Outcome {
                            Result<std::unique_ptr<store::Store>> opened =
                                open_store(*db, read_only());
                            if (!opened) return std::move(opened).error();
                            const std::unique_ptr<store::Store> s = std::move(*opened);
                            // Both reads finish before anything is printed, so an error in either
                            // leaves stdout empty instead of ending a table halfway. This holds
                            // for csv, tsv and json too, though they do not print the failed runs.
                            const Result<store::ChipTable> read = store::load_chip_table(*s);
                            const Result<std::vector<store::FailedRun>> failures = s->failures();
                            // The first read that failed gives the message; an empty text means
                            // that both succeeded.
                            const std::string error = !read       ? read.error().message
                                                      : !failures ? failures.error().message
                                                                  : "";
                            if (!error.empty()) return Error{error, kExitStore};
                            const store::TableFormat f =
                                *format == "csv"    ? store::TableFormat::Csv
                                : *format == "tsv"  ? store::TableFormat::Tsv
                                : *format == "json" ? store::TableFormat::Json
                                                    : store::TableFormat::Text;
                            const store::ChipTable& table = *read;
                            std::fputs(store::format_chip_table(table, f).c_str(), stdout);
                            // The formats meant for programs end here: a summary line after the
                            // table would be read as another row, or break the JSON.
                            if (f != store::TableFormat::Text) return {};
                            // Whatever is neither PASS nor FAIL, an empty verdict included, counts
                            // as other, so the three counts add up to the number of chips.
                            int pass = 0, fail = 0, other = 0;
                            for (const store::ChipTableRow& r : table.rows) {
                                const std::string& v = r.status.verdict;
                                (v == "PASS" ? pass : v == "FAIL" ? fail : other)++;
                            }
                            std::printf("%zu chips: %d PASS, %d FAIL, %d other; %zu failed runs\n",
                                        table.rows.size(), pass, fail, other, failures->size());
                            // These texts come from records and file names. Escaped, a line break
                            // in one cannot start a new line, and each failure keeps to one.
                            for (const store::FailedRun& failed : *failures)
                                std::printf("failed run: %s %s %s: %s\n",
                                            escape_control_bytes(failed.chip).c_str(),
                                            escape_control_bytes(failed.tag).c_str(),
                                            escape_control_bytes(failed.adcFile).c_str(),
                                            escape_control_bytes(failed.message).c_str());
                            return {};
                        }});
}

// Prints a chip's runs, each followed by its metadata, its judgements and the channels that
// changed, and then the chip's dispositions.
void add_history(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "history",
        "every calibration of a chip, with the channels that changed since their "
        "previous measurement");
    auto db = std::make_shared<std::string>();
    auto chip = std::make_shared<std::string>();
    auto percent = std::make_shared<double>(1.0);
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("CHIP", *chip, "chip identifier")->required();
    // The text is checked here, before the conversion to double, because a plain conversion would
    // let "nan" and "inf" through, and comparing a change with NaN is never true.
    sub->add_option("--min-change", *percent,
                    "show gain changes of more than this many percent (default 1)")
        ->check(CLI::Validator(
            [](std::string& text) {
                char* end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                // An empty text leaves end at the start, and "5%" leaves it at the percent sign;
                // both are refused. "nan" and "inf" are read to their end but are not finite.
                // "2.5" passes. To CLI11 an empty string means valid, any other is the error
                // message.
                if (end != text.c_str() && *end == '\0' && std::isfinite(v) && v >= 0)
                    return std::string();
                return "'" + escape_control_bytes(text) +
                       "' is not a number of percent (0 or more)";
            },
            "PERCENT"));
    commands.push_back(
        {sub, [db, chip, percent]() -> Outcome {
             Result<std::unique_ptr<store::Store>> opened = open_store(*db, read_only());
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             const Result<std::vector<store::StoredRun>> read =
                 store::load_runs(*s, only_chip(*chip));
             if (!read) return Error{read.error().message, kExitStore};
             const std::vector<store::StoredRun>& runs = *read;
             // A chip without runs is a failure with a message, not an empty success, so a
             // mistyped identifier shows in the exit status.
             if (runs.empty())
                 return fail("no calibration of chip '%s' in the database", chip->c_str());
             // All three are loaded before the first line is printed, so that a failing read
             // leaves no partial history. The metadata is looked up by run id further down.
             const auto judgements = store::load_judgements(*s, *chip);
             const auto dispositions = store::load_dispositions(*s, *chip);
             const auto metadata = store::load_metadata(*s, {});
             if (!judgements || !dispositions || !metadata)
                 return Error{(!judgements     ? judgements.error()
                               : !dispositions ? dispositions.error()
                                               : metadata.error())
                                  .message,
                              kExitStore};
             // The hash decides whether cuts were used, not the path; it also tells apart two
             // versions of a file kept under one path.
             auto cuts = [](const std::string& path, const std::string& hash) {
                 return hash.empty() ? std::string("no cuts file")
                                     : "cuts " + escape_control_bytes(path) + " (" + hash + ")";
             };
             // chip_history applies the --min-change threshold and gives for each run the changes
             // to show.
             for (const store::HistoryEntry& e : store::chip_history(runs, *percent)) {
                 const store::RunRecord& r = e.run->record;
                 // A record without a run time shows when it was ingested instead, so the line
                 // still begins with a time. The id is cast because %lld needs long long, which
                 // std::int64_t is not on every platform.
                 std::printf("%s  run %lld %-24s %-10s median gain %s mV/fC  %s\n",
                             shown(r.runTime.empty() ? e.run->ingestedAt : r.runTime).c_str(),
                             static_cast<long long>(e.run->id), escape_control_bytes(r.tag).c_str(),
                             verdict_text(r.verdict).c_str(),
                             fixed(r.summary.medianGain, 3).c_str(),
                             escape_control_bytes(r.adcFile).c_str());
                 // Runs without metadata get no line. The pairs are joined first, as in "lot=7,
                 // operator=x", and the whole is escaped once, which covers keys and values alike.
                 if (const auto m = metadata->find(e.run->id); m != metadata->end()) {
                     std::string line;
                     for (const auto& [k, v] : m->second)
                         line += (line.empty() ? "" : ", ") + k + "=" + v;
                     std::printf("    %s\n", escape_control_bytes(line).c_str());
                 }
                 // The judgements whose latest run this is.
                 for (const store::Judgement& j : *judgements)
                     if (!j.runIds.empty() && j.runIds.back() == e.run->id)
                         std::printf("    judged %s by %s: %s %s, %s\n", shown(j.judgedAt).c_str(),
                                     shown(j.judgedBy).c_str(),
                                     escape_control_bytes(j.measurement).c_str(), j.verdict.c_str(),
                                     cuts(j.limitsPath, j.limitsHash).c_str());
                 // A run that was not compared says nothing about channels. "No channel changed"
                 // is kept for runs that were compared and showed no change above the threshold.
                 if (!e.compared) continue;
                 if (e.changes.empty())
                     std::printf("    no channel changed since its previous measurement\n");
                 for (const store::ChannelChange& c : e.changes)
                     std::printf("    %s\n", shown(store::change_text(c)).c_str());
             }
             // Dispositions are printed after the runs because they are decisions on the chip and
             // are not matched to a run here.
             for (const store::Disposition& d : *dispositions)
                 std::printf("%s  disposition %s by %s (verdict %s): %s\n",
                             shown(d.decidedAt).c_str(), shown(d.decision).c_str(),
                             escape_control_bytes(d.decidedBy).c_str(),
                             d.verdict.empty() ? "-" : d.verdict.c_str(),
                             escape_control_bytes(d.reason).c_str());
             return {};
         }});
}

// Writes the tables in two steps, the store's own first and the stand's after them, and turns a
// failure into the status for files or for the store.
void add_export(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand("export",
                                   "tidy tables for pandas.read_csv: runs.csv, channels.csv, "
                                   "failed_runs.csv, chips.csv (status --format csv), "
                                   "judgements.csv, dispositions.csv and run_metadata.csv");
    auto db = std::make_shared<std::string>();
    auto dir = std::make_shared<std::string>();
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("--csv", *dir, "folder for the tables (created if missing)")->required();
    commands.push_back(
        {sub, [db, dir]() -> Outcome {
             Result<std::unique_ptr<store::Store>> opened = open_store(*db, read_only());
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             // The folder is made once the database is open, so a mistyped database leaves no
             // empty folder behind. With the error_code an existing folder is no error, and a
             // failure comes back as a value instead of an exception.
             std::error_code ec;
             std::filesystem::create_directories(*dir, ec);
             if (ec) return Error{"cannot create '" + *dir + "': " + ec.message(), kExitFiles};
             Result<void> exported = store::export_csv(*s, *dir);
             // The second step runs when the first succeeded, so exported holds the first error
             // met. Tables written before that error stay in the folder.
             if (exported) exported = store::export_stand_tables(*s, *dir);
             if (!exported) {
                 const std::string& error = exported.error().message;
                 // The kind of failure is read from the start of the message: rfind with position
                 // 0 matches at the beginning alone. Rewording "cannot write" in the export
                 // functions would turn their file errors from status 103 into 102.
                 return Error{error, error.rfind("cannot write", 0) == 0 ? kExitFiles : kExitStore};
             }
             return {};
         }});
}

// Passes the statement to the store, which decides whether it only reads, and prints the result
// with one line per row.
void add_query(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand("query",
                                   "run one SQL statement, read-only; prints "
                                   "tab-separated rows under a header");
    auto db = std::make_shared<std::string>();
    auto sql = std::make_shared<std::string>();
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("SQL", *sql, "the statement")->required();
    commands.push_back({sub, [db, sql]() -> Outcome {
                            Result<std::unique_ptr<store::Store>> opened =
                                open_store(*db, read_any_schema());
                            if (!opened) return std::move(opened).error();
                            const std::unique_ptr<store::Store> s = std::move(*opened);
                            const store::SqlResult r = s->read_only_query(*sql);
                            if (!r.ok())
                                return Error{"query refused: " + r.error().message, kExitStore};
                            // tsv_field escapes the tabs and line breaks inside a value, so the
                            // tabs and newlines printed here are the ones that separate cells and
                            // rows.
                            auto print_row = [](const std::vector<std::string>& cells) {
                                for (std::size_t i = 0; i < cells.size(); ++i)
                                    std::printf("%s%s", i ? "\t" : "", tsv_field(cells[i]).c_str());
                                std::printf("\n");
                            };
                            // The header is printed even when no row follows, so an empty result
                            // still names its columns.
                            print_row(r->columns);
                            for (const auto& row : r->rows) {
                                // Each value is turned into text by the type it holds. Integers go
                                // through to_string, so a large id keeps all its digits.
                                std::vector<std::string> cells;
                                for (const store::SqlValue& v : row) {
                                    if (const auto* n = std::get_if<std::int64_t>(&v)) {
                                        cells.push_back(std::to_string(*n));
                                    } else if (const auto* d = std::get_if<double>(&v)) {
                                        // The shortest text that reads back as the same double.
                                        char text[32];
                                        // The shortest form of a double takes at most 24
                                        // characters, so the 32 of the buffer suffice and the
                                        // error code needs no test.
                                        const auto end =
                                            std::to_chars(text, text + sizeof text, *d).ptr;
                                        // to_chars writes no terminating zero; the cell is
                                        // therefore built from the range it filled.
                                        cells.emplace_back(text, end);
                                    } else if (const auto* t = std::get_if<std::string>(&v)) {
                                        cells.push_back(*t);
                                    } else {
                                        // A value of none of these types leaves an empty cell, so
                                        // the later cells stay under their headings.
                                        cells.emplace_back("");
                                    }
                                }
                                print_row(cells);
                            }
                            return {};
                        }});
}

// The one command here that opens an older schema for writing.
void add_migrate(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "migrate",
        "bring the database's schema to this program's, one numbered migration at a time");
    auto db = std::make_shared<std::string>();
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    commands.push_back(
        {sub, [db]() -> Outcome {
             Result<std::unique_ptr<store::Store>> opened = open_store(*db, older_schema());
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             // Read before migrate() runs, since afterwards the store reports the new version and
             // the starting point would be lost.
             const int from = s->schema_version();
             const Result<std::vector<int>> migrated = s->migrate();
             if (!migrated) return Error{migrated.error().message, kExitStore};
             const std::vector<int>& applied = *migrated;
             // Being unable to run query does not undo the migration: the warning goes to stderr
             // and the command still succeeds. It is given even when there was nothing to migrate.
             if (const std::optional<Error>& warning = s->query_warning())
                 print_error("warning: query cannot run on this database: " + warning->message);
             if (applied.empty())
                 std::printf("schema %d: up to date\n", from);
             else
                 std::printf("schema %d -> %d\n", from, s->schema_version());
             return {};
         }});
}

}  // namespace ampgain::campaign
