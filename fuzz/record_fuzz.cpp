// The JSON record for any bytes: the fast decoder and the tree reader give
// the same record or the same message, in both reading modes; a record read
// has its hash, and strictly read its 32 channels in order (a lenient reader
// leaves a channel it cannot read empty).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record/run_record.h"

namespace {

using namespace ampgain::record;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
        const ParsedRecord fast = parse_run_record(text, "r.json", mode);
        const ParsedRecord tree = parse_run_record_tree(text, "r.json", mode);
        check(fast.ok() == tree.ok());
        if (!fast.ok()) {
            check(fast.error().message == tree.error().message);
            check(fast.error().message.rfind("r.json: ", 0) == 0);
            continue;
        }
        check(*fast == *tree);
        check(fast->recordHash == content_hash(text));
        for (int i = 0; mode == ReadMode::Strict && i < kChannels; ++i)
            check(fast->channels[static_cast<std::size_t>(i)].channel == i);
    }
    return 0;
}
