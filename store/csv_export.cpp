/*
 * Renders the stored runs, their channels and the failed runs as three CSV texts in memory, then
 * writes each to its file. The run and channel columns come from the record's field tables: the
 * function that makes a header and the one that fills a row walk the same list with the same
 * filter, so the two must change together. A table only appends text and does not check that a row
 * has as many cells as its header. Both loads come before the first write, so a failed load leaves
 * existing files as they were.
 */
#include "store/csv_export.h"

#include <charconv>
#include <cstdio>

#include "acceptance/chip_measurement.h"
#include "base/console.h"
#include "base/log_file.h"
#include "record/fields.h"

namespace ampgain::store {
namespace {

// A missing value gives an empty cell, which keeps it apart from a real 0.
std::string number(const OptInt& v) {
    return v ? std::to_string(*v) : "";
}

// The numbers 3 and 7 become "3;7", and an empty list becomes an empty cell. Strings are appended
// directly because std::to_string takes only numbers.
template <class T>
std::string joined(const std::vector<T>& items) {
    std::string out;
    for (const T& item : items) {
        if (!out.empty()) out += ';';
        if constexpr (std::is_same_v<T, std::string>)
            out += item;
        else
            out += std::to_string(item);
    }
    return out;
}

// The comma goes before a cell, and first_ leaves it out at the start of a line. So each row must
// be closed with end_row(), or the next row's cells would run on in the same line.
class Table {
  public:
    explicit Table(const std::vector<const char*>& header) {
        for (const char* h : header)
            cell(h);
        end_row();
    }
    Table& cell(const std::string& v) {
        if (!first_) text_ += ',';
        text_ += csv_cell(v);
        first_ = false;
        return *this;
    }
    // A field's value as record::csv_text gives it; a number is written in
    // place, since its text never needs quoting.
    Table& field(const record::FieldValue& v, record::FieldType type) {
        const auto* d = std::get_if<double>(&v);
        // A Boolean may also be held as a double, so the type is checked besides the value; it
        // must come out as csv_text words it, not as a number.
        if (d == nullptr || type == record::FieldType::Boolean)
            return cell(record::csv_text(v, type));
        if (!first_) text_ += ',';
        first_ = false;
        // With 17 significant digits a reader gets the same double back: 0.1 is written as
        // 0.10000000000000001. The longest such text, with sign and exponent, has 24 characters,
        // so 32 are enough. to_chars writes no terminator, hence the append by range.
        char digits[32];
        const auto end =
            std::to_chars(digits, digits + sizeof digits, *d, std::chars_format::general, 17).ptr;
        text_.append(digits, end);
        return *this;
    }
    void end_row() {
        text_ += '\n';
        first_ = true;
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    bool first_ = true;
};

}  // namespace

std::string csv_cell(const std::string& v) {
    return csv_field(v);
}

namespace {

Table runs_table() {
    std::vector<const char*> header = {"run_id",      "chip",        "tag",     "config",
                                       "run_time",    "ingested_at", "verdict", "verdict_reasons",
                                       "bad_channels"};
    for (const record::SummaryField& f : record::summary_fields())
        if (f.column != nullptr && f.inCsv) header.push_back(f.column);
    for (const char* h :
         {"frames_analysed", "read_stop", "adc_file", "adc_size", "adc_hash", "limits_path",
          "limits_hash", "program_version", "schema_version", "source", "record_key"})
        header.push_back(h);
    return Table(header);
}

// The cells follow the order of runs_table(): nine fixed ones, the summary fields that pass the
// filter, then eleven more. A cell added in one place only would shift the columns after it.
void run_row(Table& r, const StoredRun& s) {
    const RunRecord& x = s.record;
    r.cell(std::to_string(s.id)).cell(x.chip).cell(x.tag).cell(x.config).cell(x.runTime);
    r.cell(s.ingestedAt).cell(x.verdict).cell(joined(x.verdictReasons));
    r.cell(joined(x.badChannels));
    for (const record::SummaryField& f : record::summary_fields())
        if (f.column != nullptr && f.inCsv) r.field(record::field_value(f, x.summary), f.type);
    r.cell(std::to_string(x.framesAnalysed)).cell(x.readStop).cell(x.adcFile);
    r.cell(number(x.sizeBytes)).cell(x.adcHash ? x.adcHash->value : "");
    r.cell(x.limits ? x.limits->path : "").cell(x.limits ? x.limits->hash.value : "");
    r.cell(x.version).cell(std::to_string(x.schemaVersion)).cell(s.source).cell(s.recordKey);
    r.end_row();
}

Table channels_table() {
    std::vector<const char*> header = {"run_id", "chip", "tag", "run_time", "channel"};
    for (const record::ChannelField& f : record::channel_fields())
        if (f.column != nullptr && f.inCsv) header.push_back(f.column);
    return Table(header);
}

// A channel the run did not measure has no gain, fit, ENC or timing: their
// cells are empty, so that a median over the column is the chip's.
void channel_rows(Table& c, const StoredRun& s) {
    const RunRecord& x = s.record;
    // Which channels count as measured is worked out here with the default pulse threshold, and
    // looked up by channel number, not by position in x.channels.
    const acceptance::ChipMeasurement m = acceptance::with_measured_channels(
        acceptance::measurement_of(x), acceptance::kDefaultMinPulseMv);
    for (const ChannelRecord& ch : x.channels) {
        const bool measured = m.channels[ch.channel].measured;
        c.cell(std::to_string(s.id)).cell(x.chip).cell(x.tag).cell(x.runTime);
        c.cell(std::to_string(ch.channel));
        for (const record::ChannelField& f : record::channel_fields()) {
            if (f.column == nullptr || !f.inCsv) continue;
            // This column takes the flag worked out above instead of the record's own field, so
            // that it agrees with the cells left empty in the same row.
            if (f.member == record::FieldMember<ChannelRecord>(&ChannelRecord::measured))
                c.cell(measured ? "true" : "false");
            else if (f.fromPulse && !measured)
                c.cell("");
            else
                c.field(record::field_value(f, ch), f.type);
        }
        c.end_row();
    }
}

}  // namespace

Result<void> export_csv(Store& store, const std::string& dir) {
    const Result<std::vector<StoredRun>> runs = load_runs(store, {});
    if (!runs) return runs.error();
    const Result<std::vector<FailedRun>> failures = store.failures();
    if (!failures) return failures.error();

    Table r = runs_table();
    Table c = channels_table();
    for (const StoredRun& s : *runs) {
        run_row(r, s);
        channel_rows(c, s);
    }
    Table f({"chip", "tag", "adc_file", "exit_status", "failed_at", "message"});
    for (const FailedRun& x : *failures) {
        f.cell(x.chip).cell(x.tag).cell(x.adcFile).cell(std::to_string(x.exitStatus));
        f.cell(x.failedAt).cell(x.message);
        f.end_row();
    }
    // The tables are passed by pointer to avoid copying their text. The first failure ends the
    // export, and the files earlier in this list have been written by then.
    for (const auto& [name, table] : {std::pair<const char*, const Table*>{"runs.csv", &r},
                                      {"channels.csv", &c},
                                      {"failed_runs.csv", &f}}) {
        const std::string path = dir + "/" + name;
        const Result<void> written = write_file_atomically(path, table->text());
        if (!written) return Error{"cannot write '" + path + "': " + written.error().message};
    }
    return {};
}

}  // namespace ampgain::store
