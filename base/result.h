// How a fallible function fails: it returns a Result<T>, the value it makes
// or the Error that stopped it (Result<void> for an action). A command's
// Outcome is the same type, so a command fails the way a function does and
// its Error's status becomes the exit status (report_outcome).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ampgain {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 255;
// Out of memory, or of another resource (a thread, a process) that the
// system refused: the same status in every program.
inline constexpr int kExitResources = 104;

// Why something failed: the one-line message (control bytes are escaped when
// it is printed) and the exit status it gives a command. An empty message is
// a failure already explained (the usage text printed), or a status with
// nothing to say (a verdict's exit status).
struct Error {
    std::string message;
    int status = kExitFailure;
};

// An Error whose message is formatted as printf does, with kExitFailure or
// the given status.
Error fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
Error fail_with(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace detail {
// A Result read against its state (the value of an error, the error of a
// value) is a fault of the caller: the process stops here, in every build.
[[noreturn]] void result_misuse(const char* what, const std::string* message);
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result holds a value or an Error");

  public:
    template <class U = T>
    requires std::is_constructible_v<T, U&&> Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok().
    T& value() & { return check_value(), std::get<0>(state_); }
    const T& value() const& { return check_value(), std::get<0>(state_); }
    T&& value() && { return check_value(), std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Precondition: !ok().
    const Error& error() const& { return check_error(), std::get<1>(state_); }
    Error&& error() && { return check_error(), std::get<1>(std::move(state_)); }

  private:
    void check_value() const {
        if (!ok())
            detail::result_misuse("value() of a failed Result", &std::get<1>(state_).message);
    }
    void check_error() const {
        if (ok()) detail::result_misuse("error() of a Result that holds a value", nullptr);
    }

    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The exit status: 0, or the error's.
    int status() const { return error_ ? error_->status : 0; }

    // Precondition: !ok().
    const Error& error() const& { return check_error(), *error_; }
    Error&& error() && { return check_error(), std::move(*error_); }

  private:
    void check_error() const {
        if (ok()) detail::result_misuse("error() of a Result that succeeded", nullptr);
    }

    std::optional<Error> error_;
};

// The result of a command: nothing, or the Error whose status is the exit
// status and whose message, if any, explains it.
using Outcome = Result<void>;

}  // namespace ampgain
