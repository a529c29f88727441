/*
 * Turns a stream of ADC text into fitted gains. Frames are summed while the reader runs; the
 * profiles, the gain curves and the fits then follow, each built from the one before. The file and
 * memory entry points differ only in the byte source they build and meet in calibrate_source,
 * which puts the decoding in front of calibrate.
 */
#include "driver/calibration.h"

#include <memory>

#include "waveform/decoded_source.h"

namespace ampgain {
namespace {

class ProfileFiller final : public FrameSink {
  public:
    // Keeps a reference to stats and a pointer to observer, so both must outlive the filler.
    ProfileFiller(int idetConfig, FrameStats& stats, FrameSink* observer)
        : steps_(detector_config(idetConfig)), stats_(stats), observer_(observer) {}

    void analyse_frame(const FrameBuffer& frame, int nSamples) override {
        steps_.analyse_frame(frame, nSamples, stats_);
        if (observer_ != nullptr) observer_->analyse_frame(frame, nSamples);
    }
    void add_to(StepProfiles& profiles) const { steps_.add_to(profiles); }

  private:
    StepAccumulator steps_;
    FrameStats& stats_;
    FrameSink* observer_;
};

}  // namespace

void calibrate(ByteSource& source, int idetConfig, AdcReader& reader, Calibration& out,
               FrameSink* observer) {
    const DetectorConfig& config = detector_config(idetConfig);
    out.idetConfig = idetConfig;
    book_profiles(config.nSteps, out.profiles);
    auto state = std::make_unique<FrameState>();
    auto filler = std::make_unique<ProfileFiller>(idetConfig, out.frameStats, observer);
    out.read = reader.read(source, config.minSamples, *state, *filler);
    // The step sums stay inside the filler during the read. They must reach the booked profiles
    // before the curves are built from them.
    filler->add_to(out.profiles);
    build_gain_curves(out.profiles, config, out.curves);
    fit_gains(out.curves, config, out.fits);
}

std::unique_ptr<Calibration> calibrate_source(ByteSource& raw, int idetConfig) {
    auto cal = std::make_unique<Calibration>();
    AdcReader reader;
    DecodedSource source(raw);
    calibrate(source, idetConfig, reader, *cal);
    return cal;
}

std::unique_ptr<Calibration> calibrate_file(int fd, int idetConfig) {
    FdSource raw(fd);
    return calibrate_source(raw, idetConfig);
}

std::unique_ptr<Calibration> calibrate_bytes(std::string_view bytes, int idetConfig) {
    MemorySource raw(bytes);
    return calibrate_source(raw, idetConfig);
}

}  // namespace ampgain
