// Where a run prints: the console lines go to `out`; every message of the
// tool's own goes to `err`, one line each, prefixed with the program's name
// and ": ".
#pragma once

#include <cstdio>
#include <string>

namespace ampgain {

struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    const char* program = "ampgain";
};

// The result of a command: its exit status and, for a failure, the one-line
// message that explains it.
struct Outcome {
    int status = 0;
    std::string error;
};

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 255;

// Prints one "<program>: " line on the error stream.
void warn(Console& console, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one place a command leaves: prints the failure, if any, and returns the
// exit status.
int leave(Console& console, const Outcome& outcome);

}  // namespace ampgain
