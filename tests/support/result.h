// Results in tests: a table of cases compares what a call says as a string,
// "" for success.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace ampgain::test {

// The error's message, or "" when `r` holds a value, which then goes to `out`.
template <class T>
std::string take(Result<T> r, T& out) {
    if (!r) return std::move(r).error().message;
    out = std::move(r).value();
    return "";
}

template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "" : r.error().message;
}

}  // namespace ampgain::test
