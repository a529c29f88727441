// The Python module's compiled part, ampgain._ampgain: a run calibrated as
// ampgain-report does it (its record and the gain log ampgain.exe writes), a
// JSON record read back, a campaign store exported to CSV. ampgain/__init__.py
// turns what it returns into numpy arrays and pandas DataFrames.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "acceptance/chip_measurement.h"
#include "python/run_calibration.h"
#include "record/fields.h"
#include "record/run_record.h"
#include "report/report_json.h"
#include "store/chip_status.h"
#include "store/chip_table.h"
#include "store/csv_export.h"
#include "store/store.h"

namespace py = pybind11;

namespace ampgain::python {
namespace {

// A failure with the programs' message, raised as ampgain.Error.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using record::ChannelRecord;
using record::RunRecord;

py::object optional_number(const record::OptDouble& v) {
    return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// Every number of a record that the module gives, as plain Python values and
// numpy arrays of the 32 channels (NaN where the record has none).
py::dict record_dict(const RunRecord& r) {
    py::dict d;
    d["chip"] = r.chip;
    d["tag"] = r.tag;
    d["config"] = r.config;
    d["idet_config"] = r.idetConfig;
    d["adc_file"] = r.adcFile;
    d["run_time"] = r.runTime;
    d["program_version"] = r.version;
    d["schema_version"] = r.schemaVersion;
    d["frames_analysed"] = r.framesAnalysed;
    d["read_stop"] = r.readStop;
    d["verdict"] = r.verdict;
    d["verdict_reasons"] = r.verdictReasons;
    d["bad_channels"] = r.badChannels;
    d["verdict_line"] = r.verdictLine;
    d["median_gain"] = optional_number(r.summary.medianGain);
    d["flagged_channels"] = r.summary.flaggedChannels;

    // Every number of the channels' fields, named by its CSV column (with its
    // unit); as in the CSV export, a quantity of the pulse is NaN where the
    // run did not measure the channel.
    const acceptance::ChipMeasurement m = acceptance::with_measured_channels(
        acceptance::measurement_of(r), acceptance::kDefaultMinPulseMv);
    const double none = std::numeric_limits<double>::quiet_NaN();
    py::dict arrays, units;
    for (const record::ChannelField& f : record::channel_fields()) {
        if (f.column == nullptr ||
            (f.type != record::FieldType::Number && f.type != record::FieldType::Integer))
            continue;
        py::array_t<double> a(record::kChannels);
        auto v = a.mutable_unchecked<1>();
        for (int ch = 0; ch < record::kChannels; ++ch) {
            const record::FieldValue x = record::field_value(f, r.channels[ch]);
            if (f.fromPulse && !m.channels[ch].measured)
                v(ch) = none;
            else if (const auto* real = std::get_if<double>(&x))
                v(ch) = *real;
            else if (const auto* i = std::get_if<std::int64_t>(&x))
                v(ch) = static_cast<double>(*i);
            else
                v(ch) = none;
        }
        arrays[f.column] = a;
        units[f.column] = f.unit;
    }
    d["arrays"] = arrays;
    d["units"] = units;

    py::list status, flags, reasons, measured;
    py::array_t<double> passed(record::kChannels);
    auto passView = passed.mutable_unchecked<1>();
    for (int ch = 0; ch < record::kChannels; ++ch) {
        const ChannelRecord& c = r.channels[ch];
        status.append(c.status);
        flags.append(c.flags);
        reasons.append(c.reasons);
        measured.append(m.channels[ch].measured && m.channels[ch].hasData);
        passView(ch) = c.pass ? (*c.pass ? 1.0 : 0.0) : none;
    }
    d["status"] = status;
    d["flag_names"] = flags;
    d["reasons"] = reasons;
    d["measured"] = measured;
    d["passed"] = passed;

    std::string log = "Channel #  Calib (mV/fC)\n";
    for (const ChannelRecord& c : r.channels)
        if (c.gainLogRecord) {
            log += *c.gainLogRecord;
            log += '\n';
        }
    d["gain_log"] = log;
    return d;
}

py::dict calibrate(const std::string& path, const std::string& chip, const std::string& tag,
                   const std::optional<std::string>& limits) {
    std::optional<Result<CalibrationRun>> result;
    {
        py::gil_scoped_release released;
        result = run_calibration(path, chip, tag, limits);
    }
    if (!*result) throw Error(result->error().message);
    const CalibrationRun& run = **result;
    py::dict d = record_dict(run.record);
    d["gain_log"] = run.gainLog;
    d["warnings"] = run.warnings;
    d["record_json"] = run.recordJson;
    return d;
}

py::dict read_record(const std::string& path) {
    std::optional<record::ParsedRecord> parsed;
    {
        py::gil_scoped_release released;
        parsed = record::read_run_record(path);
    }
    if (!parsed->ok()) throw Error(parsed->error().message);
    return record_dict(parsed->value());
}

// A campaign store, open read-only.
class Campaign {
  public:
    explicit Campaign(const std::string& location) {
        std::string error;
        store::StoreOptions options;
        options.readOnly = true;
        {
            py::gil_scoped_release released;
            if (Result<std::unique_ptr<store::Store>> s = store::Store::open(location, options); s)
                store_ = std::move(*s);
            else
                error = s.error().message;
        }
        if (!store_) throw Error(error);
    }
    // The CSV tables of `ampgain-campaign export` into `dir`.
    void export_csv(const std::string& dir) {
        std::string error;
        {
            py::gil_scoped_release released;
            if (const Result<void> r = store::export_csv(*store_, dir); !r)
                error = r.error().message;
        }
        if (!error.empty()) throw Error(error);
    }
    // One row per chip measurement, as `ampgain-campaign status --format csv`
    // and export's chips.csv give it.
    std::string chips_csv() {
        std::string error;
        store::ChipTable chips;
        {
            py::gil_scoped_release released;
            if (Result<store::ChipTable> r = store::load_chip_table(*store_); r)
                chips = std::move(*r);
            else
                error = r.error().message;
        }
        if (!error.empty()) throw Error(error);
        return store::format_chip_table(chips, store::TableFormat::Csv);
    }
    std::string location() const { return store_->location(); }

  private:
    std::unique_ptr<store::Store> store_;
};

}  // namespace
}  // namespace ampgain::python

PYBIND11_MODULE(_ampgain, m) {
    using namespace ampgain::python;
    m.doc() = "The compiled part of the ampgain module.";
    py::register_exception<Error>(m, "Error", PyExc_RuntimeError);
    m.def("calibrate", &calibrate, py::arg("path"), py::arg("chip"), py::arg("tag"),
          py::arg("limits") = py::none());
    m.attr("FLAG_NAMES") = ampgain::report::flag_names(~0u);
    m.def("read_record", &read_record, py::arg("path"));
    py::class_<Campaign>(m, "Campaign")
        .def(py::init<const std::string&>(), py::arg("db"))
        .def("export_csv", &Campaign::export_csv, py::arg("dir"))
        .def("chips_csv", &Campaign::chips_csv)
        .def_property_readonly("location", &Campaign::location);
}
