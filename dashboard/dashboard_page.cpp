/*
 * Renders a finished campaign view as the text of one page. The header, limits and chip table go
 * into a mustache template as ready strings, while the same view travels along as JSON for the
 * page's script. That JSON is built in nested steps, from page to chip to run to one array per
 * quantity, and is escaped for embedding only once it is complete. The view is only read, and with
 * a nonce given in the options the result depends on the arguments alone.
 */
#include "dashboard/dashboard_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <random>

#include "dashboard/dashboard_assets.h"

namespace ampgain::dashboard {
namespace {

using json = nlohmann::json;
using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Six significant digits: what the page shows and sorts by, at a third of
// the size of a full double.
json number(const std::optional<double>& v) {
    // JSON has no NaN or infinity, so these are written as null, just like an absent value.
    if (!v || !std::isfinite(*v)) return nullptr;
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", *v);
    // Reading the short text back gives the double nearest to it, which the JSON library then
    // writes with few digits: 7.8123456 ends up as 7.81235.
    return std::strtod(text, nullptr);
}

// Text for a table cell. An absent or non-finite value leaves the cell empty, so that it cannot be
// mistaken for a measured 0.
std::string fixed(const std::optional<double>& v, int decimals) {
    if (!v || !std::isfinite(*v)) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v);
    return text;
}

// The separator depends on out having text already, so empty parts at the start do not leave a
// leading separator.
std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

std::string verdict_text(const std::string& verdict) {
    return verdict.empty() ? "not judged" : verdict;
}

// Maps to four fixed names, so unexpected verdict text is never used as a class. Such a verdict is
// still shown as it stands by verdict_text.
std::string verdict_class(const std::string& verdict) {
    if (verdict == "PASS") return "pass";
    if (verdict == "FAIL") return "fail";
    if (verdict == "INCOMPLETE") return "incomplete";
    return "unjudged";
}

// Lays the values out by channel number, so position i means channel i in each array and the
// arrays of a run can be read side by side. Channels without an entry stay null, numbers outside
// the range are skipped, and of two entries with one number the later wins.
json channel_array(const RunResult& run, int channels,
                   const std::function<json(const ChannelResult&)>& get) {
    json a = json::array();
    for (int i = 0; i < channels; ++i)
        a.push_back(nullptr);
    for (const ChannelResult& c : run.channels)
        if (c.channel >= 0 && c.channel < channels) a[static_cast<std::size_t>(c.channel)] = get(c);
    return a;
}

// Writes one array per quantity rather than one object per channel, so the field names are not
// repeated for each channel. change may be null, as it is for a merged measurement; otherwise it
// is the run's row from gain_history and already in channel order.
json run_json(const RunResult& run, int channels,
              const std::vector<std::optional<double>>* change) {
    json pages = json::array();
    // Each page becomes a two-element array with the label first, not an object.
    for (const RunPage& p : run.pages)
        pages.push_back({p.label, p.href});
    json j = {{"tag", run.tag},
              {"time", run.time},
              {"config", run.config},
              {"adcFile", run.adcFile},
              {"verdict", run.verdict},
              {"reasons", run.reasons},
              {"badChannels", run.badChannels},
              {"limits", run.limitsHash},
              {"pages", std::move(pages)}};
    j["gain"] = channel_array(run, channels, [](const ChannelResult& c) { return number(c.gain); });
    j["gainError"] =
        channel_array(run, channels, [](const ChannelResult& c) { return number(c.gainError); });
    j["noise"] =
        channel_array(run, channels, [](const ChannelResult& c) { return number(c.noiseMv); });
    j["enc"] =
        channel_array(run, channels, [](const ChannelResult& c) { return number(c.encElectrons); });
    // Keeps three states apart: 1 for passed, 0 for failed and null for not judged.
    j["pass"] = channel_array(run, channels, [](const ChannelResult& c) {
        return c.pass ? json(*c.pass ? 1 : 0) : json(nullptr);
    });
    // A channel with an entry but no reasons gives an empty array, while one without an entry
    // gives null.
    j["why"] = channel_array(run, channels, [](const ChannelResult& c) { return json(c.reasons); });
    bool anyChange = false;
    json a = json::array();
    if (change != nullptr) {
        for (const std::optional<double>& v : *change) {
            a.push_back(number(v));
            anyChange = anyChange || v.has_value();
        }
    }
    // A row without a single change, typical of a chip's first run, is written as one null instead
    // of a whole array of them.
    j["change"] = anyChange ? std::move(a) : json(nullptr);
    return j;
}

// Unset limits are kept as null, so the object has the same five keys whichever limits are known.
json limit_lines_json(const LimitLines& l) {
    return {{"gainLow", number(l.gainLow)},
            {"gainHigh", number(l.gainHigh)},
            {"chipGainLow", number(l.chipGainLow)},
            {"chipGainHigh", number(l.chipGainHigh)},
            {"encMax", number(l.encMax)}};
}

// A bin edge as round as it was meant: 7.8, not 7.800000000000001.
double tidy(double v) {
    char text[32];
    // Twelve digits cut off the rounding noise, which sits in the last few of a double's 15 to 17
    // digits, and leave the edge itself as it was.
    std::snprintf(text, sizeof text, "%.12g", v);
    return std::strtod(text, nullptr);
}

// One distribution as the page's plots draw it: the range [low, high) in
// bins, and what lies outside it counted in the under- and overflow bins.
struct Distribution {
    const char* id;
    const char* quantity;
    const char* title;
    const char* label;
    const char* unit;
    const char* of;  // "channels" or "chips"
    // Points into the view and owns nothing, so a Distribution must not outlive the view it was
    // made from.
    const Histogram* histogram;
    // Name and value of each line to draw; distribution_json drops those without a value.
    std::vector<std::pair<const char*, std::optional<double>>> cuts;
};

// Turns the bins into a range the page can draw: with low -5, a width of 5 and 22 counts, high is
// 105. The upper edge follows from the size of counts, because make_histogram may return another
// number of bins than it was asked for.
json distribution_json(const Distribution& d) {
    const Histogram& h = *d.histogram;
    json cuts = json::array();
    for (const auto& [name, v] : d.cuts) {
        if (!v || !std::isfinite(*v)) continue;
        char text[64];
        // Gives a label such as "low 7.5", with the same six digits as the number beside it.
        std::snprintf(text, sizeof text, "%s %.6g", name, *v);
        cuts.push_back({number(v), text});
    }
    return {{"id", d.id},
            {"quantity", d.quantity},
            {"title", d.title},
            {"label", d.label},
            {"unit", d.unit},
            {"of", d.of},
            {"low", tidy(h.low)},
            {"high", tidy(h.low + h.binWidth * static_cast<double>(h.counts.size()))},
            {"width", tidy(h.binWidth)},
            {"counts", h.counts},
            {"underflow", h.below},
            {"overflow", h.above},
            {"entries", h.entries},
            {"cuts", std::move(cuts)}};
}

// Pairs each histogram with the limits drawn on it; noise and spread have none, and both ENC plots
// share one maximum. The limits must be those the histograms were binned with, or a line could
// fall outside its plot. set_limit_lines keeps the two in step by setting them together.
json distributions_json(const CampaignView& view) {
    const LimitLines& l = view.limitLines;
    const std::vector<Distribution> shown = {
        {"hist-gain-channels",
         "gain",
         "Gain of every channel",
         "gain",
         "mV/fC",
         "channels",
         &view.gainChannels,
         {{"low", l.gainLow}, {"high", l.gainHigh}}},
        {"hist-gain-chips",
         "medianGain",
         "Median gain of each chip",
         "median gain",
         "mV/fC",
         "chips",
         &view.gainChips,
         {{"low", l.chipGainLow}, {"high", l.chipGainHigh}}},
        {"hist-spread-chips",
         "gainSpread",
         "Gain spread of each chip",
         "gain spread",
         "%",
         "chips",
         &view.spreadChips,
         {}},
        {"hist-noise-channels",
         "noise",
         "Noise of every channel",
         "noise",
         "mV",
         "channels",
         &view.noiseChannels,
         {}},
        {"hist-noise-chips",
         "medianNoise",
         "Median noise of each chip",
         "median noise",
         "mV",
         "chips",
         &view.noiseChips,
         {}},
        {"hist-enc-channels",
         "enc",
         "ENC of every channel",
         "ENC",
         "e\u207B",
         "channels",
         &view.encChannels,
         {{"max", l.encMax}}},
        {"hist-enc-chips",
         "medianEnc",
         "Median ENC of each chip",
         "median ENC",
         "e\u207B",
         "chips",
         &view.encChips,
         {{"max", l.encMax}}},
    };
    json out = json::array();
    for (const Distribution& d : shown)
        out.push_back(distribution_json(d));
    return out;
}

// Takes the low 16 bits of each of eight random values as four hex digits, which makes 32
// characters.
std::string random_nonce() {
    std::random_device device;
    std::string nonce;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned v = device();
        for (int k = 0; k < 4; ++k)
            nonce += kDigits[(v >> (4 * k)) & 0xF];
    }
    return nonce;
}

// One chip of the page's data: its summary, runs and merged measurement.
json chip_json(const CampaignView& view, const ChipSummary& s) {
    // s.runs lists the indices oldest first, which is the order gain_history needs to compare each
    // run with the ones before it. The pointers refer to view.runs, so no run is copied.
    std::vector<const RunResult*> chipRuns;
    for (std::size_t index : s.runs)
        chipRuns.push_back(&view.runs[index]);
    const std::vector<std::vector<std::optional<double>>> history =
        gain_history(chipRuns, view.channels);
    json runs = json::array();
    // gain_history returns one row per run in the same order, so k picks the run and its changes
    // alike.
    for (std::size_t k = 0; k < chipRuns.size(); ++k)
        runs.push_back(run_json(*chipRuns[k], view.channels, &history[k]));
    json merged = nullptr;
    if (!s.mergedChannels.empty()) {
        // The merged measurement is put into a RunResult so that run_json writes it in the same
        // layout as a real run. Time, config and pages stay empty, and no change row is passed
        // because the history is made from the single runs.
        RunResult m;
        m.tag = s.measurement;
        m.verdict = s.verdict;
        m.reasons = s.reasons;
        m.channels = s.mergedChannels;
        merged = run_json(m, view.channels, nullptr);
        json source = json::array();
        // Filled up with null, or cut, to view.channels entries, so that it has the same length as
        // the channel arrays beside it.
        for (int i = 0; i < view.channels; ++i)
            source.push_back(static_cast<std::size_t>(i) < s.mergedSource.size()
                                 ? json(s.mergedSource[static_cast<std::size_t>(i)])
                                 : json(nullptr));
        merged["source"] = std::move(source);
    }
    // A bad count that is not set is written as null, which the page can tell from 0 failing
    // channels. The figures pass through number and so are rounded to six digits, while the count
    // stays an exact integer.
    return {{"name", s.chip},
            {"measurement", s.measurement},
            {"merged", std::move(merged)},
            {"verdict", s.verdict},
            {"reasons", s.reasons},
            {"channelReasons", s.channelReasons},
            {"medianGain", number(s.medianGain)},
            {"gainSpread", number(s.gainSpreadPercent)},
            {"medianNoise", number(s.medianNoiseMv)},
            {"medianEnc", number(s.medianEncElectrons)},
            {"bad", s.badChannels ? json(*s.badChannels) : json(nullptr)},
            {"date", s.date},
            {"disposition", s.disposition},
            {"metadata", s.metadata},
            {"runs", std::move(runs)}};
}

}  // namespace

// Makes finished JSON fit to stand inside a script element: a closing script tag within a chip
// name can no longer end the element, yet it parses back to the same name. Bytes other than those
// handled here pass through unchanged.
std::string script_safe_json(std::string_view text) {
    std::string out;
    // Leaves a sixteenth of spare room, since an escape takes six bytes where the original took
    // one or three. With more escapes the string simply grows.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // '<', '>' and '&' only occur inside JSON strings, where \u escapes
        // mean the same characters.
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them in strings,
            // but JavaScript before ES2019 took them for line ends and rejected such a string
            // literal.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Steps over two of the three bytes just replaced; the loop's own increment takes the
            // third.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Percent-encodes the name's bytes behind a fixed prefix: "A/7" becomes "chip-A%2F7". The percent
// sign is encoded as well, so different names do not end up with one anchor.
std::string chip_anchor(std::string_view name) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out = "chip-";
    for (const char ch : name) {
        // A plain char may be negative for bytes from 0x80 up, which std::isalnum does not accept
        // and which would turn the shift below into a wrong index.
        const auto c = static_cast<unsigned char>(ch);
        // What encodeURIComponent leaves as it is.
        if (std::isalnum(c) || std::strchr("-_.!~*'()", ch) != nullptr) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        }
    }
    return out;
}

// Encodes a path for use in a link but keeps '/', so that it still separates folders: "run
// 1/plot.png" becomes "run%201/plot.png". It must be applied once only, because a second pass
// would turn "%20" into "%2520".
std::string url_path(std::string_view path) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        }
    }
    return out;
}

// Writes the chips in the view's order, which has to stay that way: the heat map's rows name their
// chips by position in this list.
std::string dashboard_data_json(const CampaignView& view) {
    json chips = json::array();
    for (const ChipSummary& s : view.chips)
        chips.push_back(chip_json(view, s));
    json rows = json::array();
    for (const HeatMapRow& r : view.heatMap.rows) {
        json gains = json::array();
        for (const std::optional<double>& g : r.gain)
            gains.push_back(number(g));
        // A row is a three-element array: first chip, last chip (inclusive) and the mean gain per
        // channel, with null where there is none.
        rows.push_back({r.firstChip, r.lastChip, std::move(gains)});
    }
    const json j = {{"format", 1},
                    {"generatedAt", view.generatedAt},
                    {"channels", view.channels},
                    {"limitLines", limit_lines_json(view.limitLines)},
                    {"distributions", distributions_json(view)},
                    {"chips", std::move(chips)},
                    {"heatMap", {{"chipsPerRow", view.heatMap.chipsPerRow}, {"rows", rows}}}};
    // The indent of -1 puts everything on one line without padding. The replace handler
    // substitutes U+FFFD for invalid UTF-8 where dump would otherwise throw, which matters for
    // strings that did not pass valid_utf8, such as a page's href.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The header: the counts of chips, runs and verdicts, and when the page was made.
void set_summary(data& page, const CampaignView& view, const PageOptions& options) {
    page.set("version", options.version);
    page.set("generatedAt", view.generatedAt);
    page.set("chips", std::to_string(view.chips.size()));
    page.set("runs", std::to_string(view.runs.size()));
    page.set("pass", std::to_string(view.counts.pass));
    page.set("fail", std::to_string(view.counts.fail));
    page.set("incomplete", std::to_string(view.counts.incomplete));
    page.set("notJudged", std::to_string(view.counts.notJudged));
    // Mustache sections can test a value but not compare numbers, so conditions are handed over
    // ready-made as booleans.
    page.set("anyNotJudged", view.counts.notJudged > 0);
    page.set("hasChips", !view.chips.empty());
}

// The limits files the chips were judged with, and where the drawn lines come from.
void set_limits_in_force(data& page, const CampaignView& view) {
    data limits{data::type::list};
    for (const LimitsInForce& l : view.limits) {
        data item;
        // Happens where a run recorded only a hash; build_campaign_view leaves out runs with
        // neither path nor hash.
        item.set("path", l.path.empty() ? "(no path)" : l.path);
        item.set("hash", l.hash);
        item.set("chips", std::to_string(l.chips));
        limits.push_back(item);
    }
    page.set("limits", limits);
    page.set("anyLimitsNote", !view.limitsNote.empty());
    page.set("limitsNote", view.limitsNote);
}

// The chip table's rows, in the view's order (failing chips first).
data chip_rows(const CampaignView& view) {
    data rows{data::type::list};
    for (std::size_t i = 0; i < view.chips.size(); ++i) {
        const ChipSummary& s = view.chips[i];
        data row;
        // The position in view.chips is also the position in the JSON's chip array, so a table row
        // can be matched with its data.
        row.set("index", std::to_string(i));
        row.set("anchor", chip_anchor(s.chip));
        row.set("chip", s.chip);
        row.set("verdict", verdict_text(s.verdict));
        row.set("verdictClass", verdict_class(s.verdict));
        // Puts the chip's own failed rules before the reasons of its channels, as in "spread;
        // noise (32 channels)". The semicolon appears only when both parts have text.
        std::string reasons = join(s.reasons, ", ");
        if (!reasons.empty() && !s.channelReasons.empty()) reasons += "; ";
        row.set("reasons", reasons + join(s.channelReasons, ", "));
        row.set("medianGain", fixed(s.medianGain, 3));
        row.set("gainSpread", fixed(s.gainSpreadPercent, 2));
        row.set("medianNoise", fixed(s.medianNoiseMv, 3));
        row.set("medianEnc", fixed(s.medianEncElectrons, 0));
        // An empty cell means not judged, while "0" means judged with no bad channel.
        row.set("bad", s.badChannels ? std::to_string(*s.badChannels) : "");
        row.set("runs", std::to_string(s.runs.size()));
        row.set("date", s.date);
        rows.push_back(row);
    }
    return rows;
}

// The page's style, its script (the plots' module first) and the data it reads.
void set_assets(data& page, const CampaignView& view) {
    page.set("style", std::string(kPlotCss) + std::string(kDashboardCss));
    // The line break keeps the second script off the last line of the first, where a trailing line
    // comment would swallow its beginning.
    page.set("script", std::string(kPlotJs) + "\n" + std::string(kDashboardJs));
    page.set("data", script_safe_json(dashboard_data_json(view)));
}

}  // namespace

std::string render_dashboard(const CampaignView& view, const PageOptions& options) {
    data page;
    // An empty nonce asks for a new random one on each call; a given nonce makes the output
    // repeatable for the same view.
    page.set("nonce", options.nonce.empty() ? random_nonce() : options.nonce);
    set_summary(page, view, options);
    set_limits_in_force(page, view);
    page.set("rows", chip_rows(view));
    set_assets(page, view);
    mustache tmpl{std::string(kDashboardTemplate)};
    // Mustache escapes HTML in ordinary variables while rendering, so the steps above hand over
    // names and reasons as plain text. Escaping them earlier as well would make the entities
    // themselves visible on the page.
    return tmpl.render(page);
}

}  // namespace ampgain::dashboard
