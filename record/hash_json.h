// The {"algorithm", "value"} object a record's hashes are written as, in the
// store's JSON documents (ordered in the record, sorted in the database: the
// two keys come out the same either way).
#pragma once

#include "record/run_record.h"

namespace ampgain::record {

template <typename Json>
Json hash_json(const HashRecord& h) {
    return {{"algorithm", h.algorithm}, {"value", h.value}};
}

}  // namespace ampgain::record
