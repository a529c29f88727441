/*
 * Judges chip measurements again from their stored runs and adds the verdicts as new judgements.
 * Statuses, earlier judgements and runs are read first, and each selected measurement is judged in
 * memory. Only then does a write transaction open, insert the results and refresh the summaries of
 * chips that gained a judgement. A failure in that transaction rolls back every insert of the
 * call.
 */
#include "store/rejudge.h"

#include <algorithm>
#include <map>
#include <set>

#include "acceptance/chip_measurement.h"
#include "acceptance/verdict.h"
#include "store/chip_status.h"
#include "store/chip_summary.h"
#include "store/store_internal.h"

namespace ampgain::store {
namespace {

// The reference a stored run was compared with, from the gains its channels keep.
std::optional<acceptance::Reference> stored_reference(const RunRecord& r) {
    // A run without a reference is judged with none: the caller turns the empty optional into a
    // null pointer.
    if (!r.reference) return std::nullopt;
    acceptance::Reference ref;
    ref.path = r.reference->path;
    ref.kind = r.reference->kind;
    ref.chip = r.reference->chip;
    ref.tag = r.reference->tag;
    ref.hash = r.reference->hash.value;
    ref.idetConfig = r.idetConfig;
    for (int c = 0; c < kChannels; ++c) {
        const auto& cr = r.channels[static_cast<std::size_t>(c)].reference;
        // A channel without a stored gain keeps its default entry; a gain stored without an error
        // counts as having error 0.0.
        if (cr && cr->gain) ref.channels[c] = {true, *cr->gain, cr->gainError.value_or(0.0)};
    }
    return ref;
}

}  // namespace

Result<void> rejudge(Store& store, const acceptance::Limits& limits,
                     const std::vector<std::string>& chips, bool onlyNewCuts,
                     RejudgeSummary& summary) {
    Result<std::vector<ChipStatus>> read = load_chip_statuses(store);
    if (!read) return std::move(read).error();
    const std::vector<ChipStatus>& statuses = *read;
    const Result<std::vector<Judgement>> judgements = load_judgements(store, "");
    if (!judgements) return judgements.error();
    std::set<std::string> wanted(chips.begin(), chips.end());
    // Unknown names are reported through the summary and do not fail the call; the known chips
    // beside them are still judged.
    for (const std::string& c : chips)
        if (std::none_of(statuses.begin(), statuses.end(),
                         [&](const ChipStatus& s) { return s.chip == c; }))
            summary.unknownChips.push_back(c);
    LoadOptions ids;
    for (const ChipStatus& s : statuses)
        if (wanted.empty() || wanted.count(s.chip))
            ids.ids.insert(ids.ids.end(), s.runIds.begin(), s.runIds.end());
    if (ids.ids.empty()) return {};
    const Result<std::vector<StoredRun>> runs = load_runs(store, ids);
    if (!runs) return runs.error();
    // The pointers refer to elements of runs, which is const and outlives the map and every group
    // built from it.
    std::map<std::int64_t, const StoredRun*> byId;
    for (const StoredRun& r : *runs)
        byId[r.id] = &r;

    std::vector<Judgement> fresh;
    for (const ChipStatus& s : statuses) {
        if (!wanted.empty() && !wanted.count(s.chip)) continue;
        if (onlyNewCuts)
            if (const Judgement* j = latest_judgement(*judgements, s.runIds);
                j != nullptr && j->limitsHash == limits.hash) {
                ++summary.unchanged;
                continue;
            }
        // Oldest first, as the measurement puts them together.
        std::vector<const StoredRun*> group;
        for (std::int64_t id : s.runIds)
            if (const auto it = byId.find(id); it != byId.end()) group.push_back(it->second);
        // The newest run is taken with back() below, which needs a group that is not empty.
        if (group.empty()) continue;
        std::vector<acceptance::ChipMeasurement> measurements;
        for (const StoredRun* r : group)
            measurements.push_back(acceptance::measurement_of(r->record));
        // The newest run decides for the whole group which configuration's limits and which
        // reference apply.
        const RunRecord& last = group.back()->record;
        const std::optional<acceptance::Reference> ref = stored_reference(last);
        const acceptance::MeasurementVerdict v = acceptance::judge_runs(
            measurements, limits.for_config(last.idetConfig), ref ? &*ref : nullptr);
        Judgement j;
        j.chip = s.chip;
        j.measurement = s.measurement;
        j.runIds = s.runIds;
        j.limitsPath = limits.path;
        j.limitsHash = limits.hash;
        if (ref) {
            j.referencePath = ref->path;
            j.referenceHash = ref->hash;
        }
        j.verdict = acceptance::verdict_name(v.verdict.kind);
        j.reasons = v.verdict.reasons;
        j.badChannels = v.verdict.badChannels;
        for (int c : j.badChannels)
            j.channelReasons[c] = v.verdict.channels[c].reasons;
        j.line = v.verdict.line;
        // The origin is part of what makes a judgement a duplicate, so a "calibrate" row with the
        // same verdict does not keep this one out.
        j.judgedBy = "judge";
        fresh.push_back(std::move(j));
    }
    if (fresh.empty()) return {};
    SqlConnection& db = connection_of(store);
    // On SQLite this takes the write lock, so the judging above runs without holding up other
    // writers.
    if (Result<void> begun = db.begin_write(); !begun) return std::move(begun).error();
    const std::string now = utc_now();
    std::vector<std::string> judged;
    for (Judgement& j : fresh) {
        j.judgedAt = now;
        // False means an equal judgement is already stored, which can happen even without
        // onlyNewCuts; it counts as unchanged.
        const Result<bool> inserted = insert_judgement(db, j);
        if (!inserted) {
            db.rollback();
            return inserted.error();
        }
        const bool added = *inserted;
        ++(added ? summary.judged : summary.unchanged);
        if (added) judged.push_back(j.chip);
    }
    // The refresh comes before the commit, so a failed refresh also takes back the new judgements.
    // With nothing added it is skipped, but the commit still ends the transaction.
    Result<void> done = judged.empty() ? Result<void>{} : refresh_chip_summaries(store, judged);
    if (done) done = db.commit();
    if (!done) {
        db.rollback();
        return std::move(done).error();
    }
    return {};
}

}  // namespace ampgain::store
