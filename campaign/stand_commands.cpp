// The subcommands of a test stand's QA beyond calibrating: judge (the stored
// measurements against other cuts) and disposition (the QA coordinator's
// decision on a chip); and what calibrate, ingest and watch share.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

// As in the limits reader: toml++'s internal assertions off (see limits.cpp).
#define TOML_EXCEPTIONS 0
#pragma push_macro("NDEBUG")
#undef NDEBUG
// Must stand before the toml++ include, as must TOML_EXCEPTIONS: with exceptions off, toml::parse
// returns a result to test, which read_sidecar relies on. NDEBUG is put back after the include, so
// the headers below see it as it was.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include "base/console.h"
#include "campaign/campaign_command.h"
#include "campaign/stand.h"
#include "store/chip_table.h"
#include "store/rejudge.h"

namespace ampgain::campaign {

namespace fs = std::filesystem;

// Appended to the whole name, extension included: "run1.bin" gives "run1.bin.meta.toml", so files
// that differ only in extension keep separate sidecars.
std::string sidecar_path(const std::string& adcFile) {
    return adcFile + ".meta.toml";
}

// Flattens the file's top-level keys to text. The first key that cannot be used fails the whole
// read, so a caller never gets part of a sidecar.
Result<store::Metadata> read_sidecar(const std::string& adcFile) {
    store::Metadata out;
    const std::string path = sidecar_path(adcFile);
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    Result<std::string> text = acceptance::read_file_text(path);
    if (!text) return Error{"cannot read metadata '" + path + "': " + text.error().message};
    // The path is passed only as the source's name; errors below are built as path, line and
    // description.
    toml::parse_result parsed = toml::parse(*text, path);
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        return Error{path + ":" + std::to_string(e.source().begin.line) + ": " +
                     std::string(e.description())};
    }
    for (const auto& [key, node] : parsed.table()) {
        std::string value;
        if (const auto* s = node.as_string()) {
            value = s->get();
        } else if (const auto* i = node.as_integer()) {
            value = std::to_string(i->get());
        } else if (const auto* d = node.as_floating_point()) {
            // Without a precision to_chars writes the shortest digits that read back as the same
            // number, whatever the locale: 0.1 stays "0.1". The longest double takes 24
            // characters, so 32 are enough. No null is written, hence the end pointer.
            char digits[32];
            value.assign(digits, std::to_chars(digits, digits + sizeof digits, d->get()).ptr);
        } else if (const auto* b = node.as_boolean()) {
            value = b->get() ? "true" : "false";
        } else {
            return Error{path + ": '" + std::string(key.str()) +
                         "': a string, number or boolean (no tables, arrays or dates)"};
        }
        // set_metadata has its own checks, and a refusal is reported with the file's path in
        // front.
        if (Result<void> set = store::set_metadata(out, std::string(key.str()), value); !set)
            return Error{path + ": " + set.error().message};
    }
    return out;
}

// The order sets who wins: the sidecar is read first and the given values are written over it, so
// station "A" in the file and "B" in --meta give "B".
Result<store::Metadata> run_metadata(const std::string& adcFile, const store::Metadata& given) {
    Result<store::Metadata> read = read_sidecar(adcFile);
    if (!read) return read;
    store::Metadata& out = *read;
    // The keys were checked when given, and station takes any value.
    for (const auto& [k, v] : given)
        (void)store::set_metadata(out, k, v);
    // An empty station counts as none, so the host name replaces it as well.
    if (store::metadata_value(out, "station").empty()) {
        // One byte more than the longest host name, for the closing null. If no name can be had
        // the station stays unset, without an error.
        char host[HOST_NAME_MAX + 1] = "";
        if (::gethostname(host, sizeof host) == 0 && host[0] != '\0')
            (void)store::set_metadata(out, "station", host);
    }
    return read;
}

// Works on the text of the path: "/data/a/../b.json" becomes "/data/b.json", links are not
// followed and the file need not exist. If the current folder cannot be found, the path comes back
// unchanged.
std::string absolute_source(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

Result<acceptance::Limits> read_cuts(const std::string& path) {
    Result<acceptance::Limits> read = acceptance::read_limits(path);
    // A relative path would mean another file when a later command runs from a different folder.
    if (read) read->path = absolute_source(path);
    return read;
}

Result<void> judge_stored(store::Store& s, const acceptance::Limits& cuts,
                          const std::vector<std::string>& chips, bool onlyNewCuts, int& judged,
                          Unknown unknownChips) {
    store::RejudgeSummary summary;
    Result<void> judgedAll = store::rejudge(s, cuts, chips, onlyNewCuts, summary);
    // Copied before the result is tested, so the caller has the count even when rejudge stopped
    // with an error.
    judged = summary.judged;
    if (!judgedAll) return judgedAll;
    // Tested after rejudge has returned, so judgements it stored remain although this is an error.
    // Only the first unknown chip is named.
    if (unknownChips == Unknown::Error && !summary.unknownChips.empty())
        return Error{"no calibration of chip '" + summary.unknownChips.front() +
                     "' in the database"};
    return {};
}

// Calls store::rejudge itself and not judge_stored, so that it can name every unknown chip and
// print how many judgements were unchanged.
void add_judge(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "judge",
        "judge the stored measurements again against a cuts file, from the database alone "
        "(no ADC file is read), and store each judgement");
    struct Options {
        std::string db, limits;
        std::vector<std::string> chips;
    };
    auto o = std::make_shared<Options>();
    sub->add_option("DB", o->db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("--limits", o->limits, "the cuts (a limits file)")->required();
    sub->add_option("--chips", o->chips, "only these chips (default: all)");
    commands.push_back(
        {sub, [o]() -> Outcome {
             // The cuts are read before the store is opened, so an unusable limits file ends with
             // kExitFiles and the database is left alone.
             const Result<acceptance::Limits> read = read_cuts(o->limits);
             if (!read) return Error{read.error().message, kExitFiles};
             const acceptance::Limits& cuts = *read;
             Result<std::unique_ptr<store::Store>> opened = open_store(o->db, {});
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             store::RejudgeSummary summary;
             // The false is onlyNewCuts, in the place where judge_stored passes it: measurements
             // already judged against these cuts are not left out.
             if (const Result<void> r = store::rejudge(*s, cuts, o->chips, false, summary); !r)
                 return Error{"cannot judge: " + r.error().message, kExitStore};
             for (const std::string& c : summary.unknownChips)
                 print_error("no calibration of chip '" + escape_control_bytes(c) +
                             "' in the database");
             std::printf("%d judged against %s (%s), %d unchanged\n", summary.judged,
                         escape_control_bytes(cuts.path).c_str(), cuts.hash.c_str(),
                         summary.unchanged);
             // Comes after the summary line, because the known chips were still judged. The
             // message is empty, as each unknown chip was named above.
             if (!summary.unknownChips.empty()) return Error{"", kExitFailure};
             return {};
         }});
}

// Ties the decision to the judgement the chip has at that moment: the chip table is read first and
// the matching row's judgement and verdict go into the stored disposition.
void add_disposition(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "disposition",
        "record the QA decision on a chip (accept, reject, hold or scrap) with the reason and "
        "who decided; dispositions are kept, never changed or removed");
    struct Options {
        std::string db, chip, decision, reason, by;
    };
    auto o = std::make_shared<Options>();
    sub->add_option("DB", o->db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("CHIP", o->chip, "chip identifier")->required();
    sub->add_option("DECISION", o->decision, "accept, reject, hold or scrap")
        ->required()
        ->check(CLI::IsMember({"accept", "reject", "hold", "scrap"}));
    sub->add_option("--reason", o->reason, "why")->required();
    sub->add_option("--by", o->by, "who decided")->required();
    commands.push_back(
        {sub, [o]() -> Outcome {
             Result<std::unique_ptr<store::Store>> opened = open_store(o->db, {});
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             const Result<store::ChipTable> table = store::load_chip_table(*s);
             if (!table) return Error{table.error().message, kExitStore};
             store::Disposition d;
             d.chip = o->chip;
             d.decision = o->decision;
             d.reason = o->reason;
             d.decidedBy = o->by;
             // Without a matching row the judgement and verdict keep their defaults, and it is
             // left to store::add_disposition to take or refuse the chip.
             for (const store::ChipTableRow& r : table->rows)
                 if (r.status.chip == o->chip) {
                     d.judgementId = r.judgementId;
                     d.verdict = r.status.verdict;
                 }
             if (const Result<void> r = store::add_disposition(*s, d); !r) {
                 const std::string& e = r.error().message;
                 // The status depends on how the store's message begins: "no calibration" at the
                 // very start gives kExitFailure, anything else kExitStore. The two wordings have
                 // to change together.
                 return Error{e, e.rfind("no calibration", 0) == 0 ? kExitFailure : kExitStore};
             }
             // A chip without a verdict shows a dash, as in "C12: hold (verdict -) by QA". The
             // decision needs no escaping, since the parser admits just four words.
             std::printf("%s: %s (verdict %s) by %s\n", escape_control_bytes(d.chip).c_str(),
                         d.decision.c_str(), d.verdict.empty() ? "-" : d.verdict.c_str(),
                         escape_control_bytes(d.decidedBy).c_str());
             return {};
         }});
}

}  // namespace ampgain::campaign
