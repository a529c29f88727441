// Where a run prints: the console lines go to `out`; every message of the
// tool's own goes to `err`, one line each, prefixed with the program's name
// and ": ".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ampgain {

struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    const char* program = "ampgain";
};

// The one exit place of a program's main: runs `body` and returns its
// status; std::bad_alloc or std::system_error escaping it (an allocation
// or a thread refused under a memory limit) end the program with one
// "<program>: ..." line and kExitResources, after the stack has unwound (so
// that every temporary output file is removed and earlier outputs stay).
int guarded_main(const char* program, int (*body)(int, char**), int argc, char** argv);

// Prints one "<program>: " line on the error stream, its control bytes
// escaped (a chip identifier or path may hold any byte).
void warn(Console& console, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `text` with every control byte (0x00-0x1f, 0x7f) written as "\n", "\r",
// "\t" or "\xHH", so that it cannot move the cursor or colour a terminal.
std::string escape_control_bytes(std::string_view text);

// The one escaping rule for what the programs print and export:
// - text for the terminal (messages, status and history lines):
//   escape_control_bytes, so that no byte of a name moves the cursor, sets
//   the title or splits a line;
// - a field of a tab-separated row (query): the same, and a backslash
//   written "\\", so that a row is one line, its fields split at the tabs
//   and every field decodes back to its bytes;
// - a CSV cell (export): valid UTF-8 kept as it is, each byte that is not
//   part of a UTF-8 character written "\xHH" (the file is always UTF-8);
//   the cell quoted ("", RFC 4180) when it holds a comma, a quote, CR or LF,
//   or starts or ends with a space.
std::string tsv_field(std::string_view text);
std::string csv_field(std::string_view text);

std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one place a command ends: warns if the console lines could not all be
// written, prints the outcome's failure message, if any, and returns its exit
// status for main to return.
int report_outcome(Console& console, const Outcome& outcome);
// The same without the check of standard output, for a program whose output
// may go to a reader that goes away (| head) or whose writes report their own
// failures.
int end_outcome(Console& console, const Outcome& outcome);

}  // namespace ampgain
