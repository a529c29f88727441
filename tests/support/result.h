// Results in tests: a table of cases compares what a call says as a string,
// "" for success.
#pragma once

#include <optional>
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

// The value, or T{} with the error's message in `message`, for a check that
// prints it.
template <class T>
T value_or(Result<T> r, std::string& message) {
    if (r) return std::move(r).value();
    message = std::move(r).error().message;
    return T{};
}

template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "" : r.error().message;
}

// The message of an error that may be none.
inline std::string message_of(const std::optional<Error>& e) {
    return e ? e->message : "";
}

}  // namespace ampgain::test
