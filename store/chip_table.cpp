/*
 * Joins chip statuses with judgements, dispositions and run metadata into the chip table, and
 * writes that table as CSV, TSV, JSON or aligned text. chip_table does the joining on data already
 * loaded; compute_chip_table feeds it from the run records, while load_chip_table takes the rows
 * kept in the database. format_chip_table works on a table from either source, and
 * export_stand_tables writes the chip table together with the judgements, dispositions and
 * metadata as CSV files.
 */
#include "store/chip_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/console.h"
#include "base/log_file.h"
#include "store/chip_summary.h"
#include "store/csv_export.h"

namespace ampgain::store {
namespace {

using json = nlohmann::ordered_json;

// For CSV and TSV: the shortest digits that read back as the same double, independent of the
// locale, so 8.4 gives "8.4". to_chars writes no terminating null, hence the string made from the
// two pointers. An absent value gives an empty cell.
std::string number(const OptDouble& v) {
    if (!v) return "";
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, *v).ptr);
}

// For the text table, where a fixed number of decimals keeps the column easy to compare: 8.4 with
// 3 digits gives "8.400". An absent value shows as "-".
std::string fixed(const OptDouble& v, int digits) {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, *v);
    return text;
}

// Strings are appended as they are, anything else through std::to_string. The choice is made at
// compile time because to_string has no form for strings.
template <class T>
std::string joined(const std::vector<T>& items, const char* separator) {
    std::string out;
    for (const T& item : items) {
        if (!out.empty()) out += separator;
        if constexpr (std::is_same_v<T, std::string>)
            out += item;
        else
            out += std::to_string(item);
    }
    return out;
}

// Standard keys have columns of their own in every table; the others become the free keys, whose
// columns depend on the data.
bool is_standard(const std::string& key) {
    return std::find(std::begin(kStandardKeys), std::end(kStandardKeys), key) !=
           std::end(kStandardKeys);
}

// The columns of the CSV, TSV and JSON forms, in order.
const char* const kColumns[] = {"chip",
                                "measurement",
                                "verdict",
                                "disposition",
                                "disposition_reason",
                                "disposition_by",
                                "disposition_at",
                                "cuts_path",
                                "cuts_hash",
                                "judged_at",
                                "judged_by",
                                "median_gain_mv_per_fc",
                                "gain_spread_percent",
                                "bad_channels",
                                "bad_channel_reasons",
                                "reasons",
                                "run_ids",
                                "run_time",
                                "calibrations"};

// One cell for each name in kColumns, in the same order; a column added to one must be added to
// the other at the same place, or the values slide under the wrong headings.
std::vector<std::string> cells(const ChipTableRow& r) {
    const ChipStatus& s = r.status;
    return {s.chip,
            s.measurement,
            s.verdict,
            r.disposition,
            r.dispositionReason,
            r.dispositionBy,
            r.dispositionAt,
            r.limitsPath,
            r.limitsHash,
            r.judgedAt,
            r.judgedBy,
            number(s.medianGain),
            number(s.gainSpreadPercent),
            joined(s.badChannels, ";"),
            bad_channel_text(s),
            joined(s.reasons, ";"),
            joined(s.runIds, ";"),
            s.runTime,
            std::to_string(s.calibrations)};
}

// TSV: a tab, line break or backslash in a value is written as \t, \n, \\.
std::string tsv_cell(const std::string& v) {
    return tsv_field(v);
}

// An absent value becomes a JSON null and not 0 or an empty text.
json optional_number(const OptDouble& v) {
    return v ? json(*v) : json();
}

}  // namespace

// Channels are parted by "; " and the reasons of one channel by ", ": channel 3 with two reasons
// and channel 7 with none give "3: low gain, high noise; 7". The numbers index the channel array
// directly, so they must lie within 0 to kChannels - 1.
std::string bad_channel_text(const ChipStatus& s) {
    std::string out;
    for (int c : s.badChannels) {
        if (!out.empty()) out += "; ";
        out += std::to_string(c);
        const auto& reasons = s.channels[static_cast<std::size_t>(c)].reasons;
        if (!reasons.empty()) out += ": " + joined(reasons, ", ");
    }
    return out;
}

// Gives one row per status, in the order of `statuses`. A stored judgement of the status's runs
// takes precedence over the verdict computed from the records; gain, spread and run time stay
// those of the status in both cases.
ChipTable chip_table(std::vector<ChipStatus> statuses, const std::vector<StoredRun>& runs,
                     const std::vector<Judgement>& judgements,
                     const std::vector<Disposition>& dispositions,
                     const std::map<std::int64_t, Metadata>& metadata) {
    std::map<std::int64_t, const StoredRun*> byId;
    for (const StoredRun& r : runs)
        byId[r.id] = &r;
    // Later entries overwrite earlier ones, so each chip ends with its last disposition. The key
    // is the chip and not the measurement: a decision stays on the row when the chip is measured
    // again.
    std::map<std::string, const Disposition*> latestDisposition;
    for (const Disposition& d : dispositions)
        latestDisposition[d.chip] = &d;  // in the order they were made
    ChipTable table;
    std::set<std::string> freeKeys;
    for (ChipStatus& s : statuses) {
        ChipTableRow row;
        if (const Judgement* j = latest_judgement(judgements, s.runIds)) {
            // The verdict, its reasons and the bad channels are replaced together, so that the row
            // never shows a stored verdict with reasons computed now.
            s.verdict = j->verdict;
            s.reasons = j->reasons;
            s.badChannels = j->badChannels;
            // Cleared first, since the judgement lists only some channels and the others would
            // keep the reasons computed from the records.
            for (auto& c : s.channels)
                c.reasons.clear();
            for (const auto& [channel, reasons] : j->channelReasons)
                if (channel >= 0 && channel < kChannels)
                    s.channels[static_cast<std::size_t>(channel)].reasons = reasons;
            row.limitsPath = j->limitsPath;
            row.limitsHash = j->limitsHash;
            row.judgedAt = j->judgedAt;
            row.judgedBy = j->judgedBy;
            row.judgementId = j->id;
        } else if (!s.runIds.empty()) {
            // Judged now from the records, with the cuts of the latest run.
            if (const auto it = byId.find(s.runIds.back());
                it != byId.end() && it->second->record.limits) {
                // Just the path and hash of the cuts are filled in here. judgedAt and judgedBy
                // stay empty, which tells such a row from one with a stored judgement.
                row.limitsPath = it->second->record.limits->path;
                row.limitsHash = it->second->record.limits->hash.value;
            }
        }
        // A chip without a disposition keeps the row's empty fields, shown as "-" in the text
        // table and null in JSON.
        if (const auto it = latestDisposition.find(s.chip); it != latestDisposition.end()) {
            row.disposition = it->second->decision;
            row.dispositionReason = it->second->reason;
            row.dispositionBy = it->second->decidedBy;
            row.dispositionAt = it->second->decidedAt;
        }
        for (std::int64_t id : s.runIds)  // oldest first: the latest value of a key wins
            if (const auto it = metadata.find(id); it != metadata.end())
                for (const auto& [key, value] : it->second) {
                    // A stored pair that the check refuses is left out.
                    (void)set_metadata(row.metadata, key, value);
                    if (!is_standard(key)) freeKeys.insert(key);
                }
        // Last, because the lookups above still need the chip name and run ids of s.
        row.status = std::move(s);
        table.rows.push_back(std::move(row));
    }
    // The set has removed duplicates and sorted the keys, so the free columns come in the same
    // order for the same data.
    table.freeKeys.assign(freeKeys.begin(), freeKeys.end());
    return table;
}

Result<ChipTable> load_chip_table(Store& store) {
    return load_kept_chip_table(store);
}

// Works the table out from the runs and does not read the kept rows. Any load that fails ends it
// with that load's error.
Result<ChipTable> compute_chip_table(Store& store) {
    Result<std::vector<ChipStatus>> statuses = load_chip_statuses(store);
    if (!statuses) return std::move(statuses).error();
    // chip_table needs only the id and the limits of a run, so the channels are not loaded again.
    LoadOptions ids;
    ids.channels = false;
    // Restricts the runs and the metadata to those the statuses rest on; the other runs of a chip
    // add nothing to its row.
    for (const ChipStatus& s : *statuses)
        ids.ids.insert(ids.ids.end(), s.runIds.begin(), s.runIds.end());
    Result<std::vector<StoredRun>> runs =
        ids.ids.empty() ? std::vector<StoredRun>{} : load_runs(store, ids);
    if (!runs) return std::move(runs).error();
    const Result<std::vector<Judgement>> judgements = load_judgements(store, "");
    if (!judgements) return judgements.error();
    const Result<std::vector<Disposition>> dispositions = load_dispositions(store, "");
    if (!dispositions) return dispositions.error();
    const Result<std::map<std::int64_t, Metadata>> metadata = load_metadata(store, ids.ids);
    if (!metadata) return metadata.error();
    return chip_table(std::move(*statuses), *runs, *judgements, *dispositions, *metadata);
}

// CSV and TSV share one path and differ in separator and escaping. JSON is built from the rows
// directly, and any other format gives the aligned text.
std::string format_chip_table(const ChipTable& t, TableFormat format) {
    std::vector<std::string> header(std::begin(kColumns), std::end(kColumns));
    for (const char* k : kStandardKeys)
        header.emplace_back(k);
    // The prefix keeps a free key from clashing with a fixed column: a key named "chip" becomes
    // "meta_chip".
    for (const std::string& k : t.freeKeys)
        header.push_back("meta_" + k);
    // Follows the order of the header: fixed columns, standard keys, free keys. Every key of the
    // table is asked for, whether or not this row has it, so all lines have as many cells as the
    // header.
    auto row_cells = [&](const ChipTableRow& r) {
        std::vector<std::string> c = cells(r);
        for (const char* k : kStandardKeys)
            c.push_back(metadata_value(r.metadata, k));
        for (const std::string& k : t.freeKeys)
            c.push_back(metadata_value(r.metadata, k));
        return c;
    };
    std::string out;
    if (format == TableFormat::Csv || format == TableFormat::Tsv) {
        const bool csv = format == TableFormat::Csv;
        auto line = [&](const std::vector<std::string>& c) {
            for (std::size_t i = 0; i < c.size(); ++i) {
                if (i) out += csv ? ',' : '\t';
                out += csv ? csv_cell(c[i]) : tsv_cell(c[i]);
            }
            out += '\n';
        };
        line(header);
        for (const ChipTableRow& r : t.rows)
            line(row_cells(r));
        return out;
    }
    if (format == TableFormat::Json) {
        // The ordered JSON type keeps the keys in the order they are written here. The names are
        // spelled out again below, so a column added to kColumns does not appear in this form by
        // itself.
        json all = json::array();
        for (const ChipTableRow& r : t.rows) {
            const ChipStatus& s = r.status;
            json bad = json::array();
            // The reasons sit with their channel in one object, in place of the separate
            // bad_channel_reasons column of CSV and TSV.
            for (int c : s.badChannels)
                bad.push_back(
                    {{"channel", c}, {"reasons", s.channels[static_cast<std::size_t>(c)].reasons}});
            json meta = json::object();
            for (const auto& [k, v] : r.metadata)
                meta[k] = v;
            // Makes null of an empty text, so that "no verdict" or "not judged" is explicit to
            // whoever reads the JSON.
            auto text = [](const std::string& v) { return v.empty() ? json() : json(v); };
            all.push_back({{"chip", s.chip},
                           {"measurement", s.measurement},
                           {"verdict", text(s.verdict)},
                           {"disposition", text(r.disposition)},
                           {"disposition_reason", text(r.dispositionReason)},
                           {"disposition_by", text(r.dispositionBy)},
                           {"disposition_at", text(r.dispositionAt)},
                           {"cuts_path", text(r.limitsPath)},
                           {"cuts_hash", text(r.limitsHash)},
                           {"judged_at", text(r.judgedAt)},
                           {"judged_by", text(r.judgedBy)},
                           {"median_gain_mv_per_fc", optional_number(s.medianGain)},
                           {"gain_spread_percent", optional_number(s.gainSpreadPercent)},
                           {"bad_channels", bad},
                           {"reasons", s.reasons},
                           {"run_ids", s.runIds},
                           {"run_time", text(s.runTime)},
                           {"calibrations", s.calibrations},
                           {"metadata", meta}});
        }
        return all.dump(2) + "\n";
    }
    // Holds the fixed-width part of a line; snprintf cuts off what goes beyond it. The reasons can
    // be long and are therefore appended to `out` separately.
    char line[512];
    std::snprintf(line, sizeof line, "%-12s %-24s %-10s %-8s %14s %10s %5s %-20s %-12s %-10s %s\n",
                  "chip", "measurement", "verdict", "disposed", "gain [mV/fC]", "spread [%]",
                  "runs", "time [UTC]", "station", "cuts", "bad channels: reasons");
    out += line;
    for (const ChipTableRow& r : t.rows) {
        const ChipStatus& s = r.status;
        std::string why = bad_channel_text(s);
        // The reason "bad channels" is left out, since the channels themselves are already listed
        // in front. Channel 3 with "low gain" and a chip reason "spread" give "3: low gain;
        // spread".
        for (const std::string& reason : s.reasons)
            if (reason != "bad channels") {
                if (!why.empty()) why += "; ";
                why += reason;
            }
        // The widths repeat those of the heading above and have to change with them. Names and
        // metadata pass through escape_control_bytes so that a line break in one cannot split the
        // row. The temporary strings live until the call ends, which is as long as their c_str()
        // pointers are needed.
        std::snprintf(
            line, sizeof line, "%-12s %-24s %-10s %-8s %14s %10s %5d %-20s %-12s %-10s ",
            escape_control_bytes(s.chip).c_str(), escape_control_bytes(s.measurement).c_str(),
            s.verdict.empty() ? "-" : s.verdict.c_str(),
            r.disposition.empty() ? "-" : r.disposition.c_str(), fixed(s.medianGain, 3).c_str(),
            fixed(s.gainSpreadPercent, 2).c_str(), s.calibrations, s.runTime.c_str(),
            escape_control_bytes(metadata_value(r.metadata, "station")).c_str(),
            r.limitsHash.empty() ? "-" : r.limitsHash.substr(0, 10).c_str());
        out += line;
        out += escape_control_bytes(why.empty() ? "-" : why);
        out += '\n';
    }
    return out;
}

// Loads all four tables before writing anything, so a failed read leaves the files in `dir` as
// they were.
Result<void> export_stand_tables(Store& store, const std::string& dir) {
    const Result<ChipTable> chips = load_chip_table(store);
    if (!chips) return chips.error();
    const Result<std::vector<Judgement>> judgements = load_judgements(store, "");
    if (!judgements) return judgements.error();
    const Result<std::vector<Disposition>> dispositions = load_dispositions(store, "");
    if (!dispositions) return dispositions.error();
    const Result<std::map<std::int64_t, Metadata>> metadata = load_metadata(store, {});
    if (!metadata) return metadata.error();
    // Appends one CSV line; each cell goes through csv_cell, so commas and quotes in a reason do
    // not break the columns.
    auto row = [](std::string& out, const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) out += ',';
            out += csv_cell(cells[i]);
        }
        out += '\n';
    };
    std::string j, d, m;
    row(j, {"judgement_id", "chip", "measurement", "run_ids", "verdict", "reasons", "bad_channels",
            "bad_channel_reasons", "cuts_path", "cuts_hash", "reference_path", "reference_hash",
            "judged_at", "judged_by"});
    // The channel reasons are written from the judgement as stored, in the same "3: low gain, high
    // noise; 7: ..." form as in the chip table, but by the channels that have an entry and not by
    // the list of bad channels.
    for (const Judgement& x : *judgements) {
        std::string reasons;
        for (const auto& [channel, list] : x.channelReasons) {
            if (!reasons.empty()) reasons += "; ";
            reasons += std::to_string(channel) + ": " + joined(list, ", ");
        }
        row(j, {std::to_string(x.id), x.chip, x.measurement, joined(x.runIds, ";"), x.verdict,
                joined(x.reasons, ";"), joined(x.badChannels, ";"), reasons, x.limitsPath,
                x.limitsHash, x.referencePath, x.referenceHash, x.judgedAt, x.judgedBy});
    }
    row(d, {"disposition_id", "chip", "decision", "reason", "decided_by", "decided_at",
            "judgement_id", "verdict"});
    // A judgement id of 0 stands for no judgement and gives an empty cell.
    for (const Disposition& x : *dispositions)
        row(d, {std::to_string(x.id), x.chip, x.decision, x.reason, x.decidedBy, x.decidedAt,
                x.judgementId ? std::to_string(x.judgementId) : "", x.verdict});
    row(m, {"run_id", "key", "value"});
    // One line per pair: a run with three keys takes three lines, and a run without metadata takes
    // none.
    for (const auto& [id, pairs] : *metadata)
        for (const auto& [key, value] : pairs)
            row(m, {std::to_string(id), key, value});
    // The files are replaced one after another. When one fails, the export stops there: those
    // before it are already new, and those after it are not written.
    for (const auto& [name, text] : {std::pair<const char*, std::string>{
                                         "chips.csv", format_chip_table(*chips, TableFormat::Csv)},
                                     {"judgements.csv", j},
                                     {"dispositions.csv", d},
                                     {"run_metadata.csv", m}}) {
        const std::string path = dir + "/" + name;
        if (Result<void> f = write_file_atomically(path, text); !f)
            return Error{"cannot write '" + path + "': " + f.error().message};
    }
    return {};
}

}  // namespace ampgain::store
