// The channels of a record just written, as the store takes them without
// reading them back, against the channels the store does read back.
#include <gtest/gtest.h>

#include <limits>

#include "record/fields.h"
#include "store/store_internal.h"
#include "store/tests/sample_record.h"
#include "store/tests/test_databases.h"
#include "tests/support/result.h"

namespace ampgain::store {
namespace {

// Stores one record holding awkward values, then checks each channel that channel_as_stored
// predicts against the one load_runs returns. The fixture opens a fresh store per backend, and
// GetParam() passes that same backend to the prediction. Channels are compared twice, as whole
// objects and as column text.
class WrittenChannelsTest : public testing::OpenStoreTest {};

// Every column's value as text, so that -0.0 and 0.0 differ.
std::string columns_text(const ChannelRecord& c) {
    std::string out;
    // Fields with a null column are left out, so only the whole-object comparison can show a
    // difference in them.
    for (const record::ChannelField& f : record::channel_fields())
        if (f.column != nullptr)
            out += std::string(f.column) + "=" +
                   record::csv_text(record::field_value(f, c), f.type) + "\n";
    return out;
}

TEST_P(WrittenChannelsTest, AreTheChannelsTheStoreReadsBack) {
    RunRecord r = testing::sample_record_with_optional_parts("100000", "20mV_calib-odd", 3);
    ChannelRecord& c = r.channels[0];
    c.gain = -0.0;
    c.intercept = 0.0;
    c.chi2.reset();
    // The smallest positive double, about 4.9e-324, becomes zero if a conversion flushes
    // subnormals.
    c.chi2PerNdf = std::numeric_limits<double>::denorm_min();
    c.maxAmplitude = 1e300;
    c.flags = {"noisy", "a \"quoted\"\tflag", "\xc3\xa9"};
    c.saturatedSteps = {{24, 120.0, -0.0, std::nullopt}};
    c.reference = ChannelReference{-0.0, std::nullopt, 1.5, 2.0};
    r.channels[1].measured = false;
    r.channels[1].pass.reset();
    r.channels[1].reasons = {"no pulse"};
    ASSERT_EQ(store_->ingest(r, "a.json").status, IngestStatus::Stored);
    std::string error;
    const std::vector<StoredRun> runs = test::value_or(load_runs(*store_, {}), error);
    // Checked before the size so that a failed load shows its message; the size check then guards
    // runs[0].
    ASSERT_EQ(error, "");
    ASSERT_EQ(runs.size(), 1u);
    // Channels are paired by index, so the order read back matters too.
    for (std::size_t i = 0; i < r.channels.size(); ++i) {
        const ChannelRecord written = channel_as_stored(r.channels[i], GetParam());
        EXPECT_EQ(written, runs[0].record.channels[i]) << "channel " << i;
        EXPECT_EQ(columns_text(written), columns_text(runs[0].record.channels[i]))
            << "channel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, WrittenChannelsTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         testing::backend_name);

}  // namespace
}  // namespace ampgain::store
