/*
 * Reads a source once, feeding the calibration and both observers while the stored bytes are
 * hashed beneath the decoder; the overload for a started run also closes its descriptor.
 */
#include "report/report_input.h"

#include <unistd.h>

#include "report/content_hash.h"
#include "waveform/decoded_source.h"

namespace ampgain::report {

ReportInput read_report_input(ByteSource& source, int idetConfig) {
    ReportInput in;
    in.cal = std::make_unique<Calibration>();
    in.shapes = std::make_unique<health::PulseShapes>(idetConfig);
    in.spreads = std::make_unique<health::FrameSpreads>(idetConfig);
    BothSinks observers(*in.shapes, *in.spreads);
    HashingSource hashing(source);
    {
        // The hash is of the bytes as stored; a compressed file is decoded after it.
        DecodedSource decoded(hashing);
        AdcReader reader;
        calibrate(decoded, idetConfig, reader, *in.cal, &observers);
    }
    bool complete = !hashing.failed();
    // A calibration that stopped early leaves bytes unread, so they are drained for the hash; if
    // reading fails, the hash stays empty and the size counts only what was read.
    if (complete && in.cal->read.stop != ReadStop::EndOfInput) complete = hashing.drain();
    in.file.sizeBytes = hashing.bytes();
    if (complete) in.file.hash = hashing.hex();
    return in;
}

ReportInput read_report_input(StartedRun& run) {
    FdSource source(run.adcFd);
    ReportInput in = read_report_input(source, run.idetConfig);
    ::close(run.adcFd);
    run.adcFd = -1;
    return in;
}

}  // namespace ampgain::report
