/*
 * Checks Result from both sides, a value and an Error, and then the functions that end a command.
 * parse_digit supplies a Result of either state; the death tests read one against its state and
 * match the message on standard error. The last two tests give report_outcome and end_outcome
 * temporary files as the console, and read back what was printed.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/console.h"

namespace ampgain {
namespace {

// Both returns convert implicitly: the Error to a failed Result, the int to a value.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("'%c' is not a digit", c);
    return c - '0';
}

TEST(Result, HoldsTheValueOrTheFormattedError) {
    const Result<int> seven = parse_digit('7');
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(*seven, 7);

    const Result<int> x = parse_digit('x');
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().message, "'x' is not a digit");
    EXPECT_EQ(x.error().status, kExitFailure);

    const Error usage = fail_with(kExitUsage, "option '%s' needs a value", "--limits");
    EXPECT_EQ(usage.message, "option '--limits' needs a value");
    EXPECT_EQ(usage.status, kExitUsage);

    // A value that is itself a string is not taken for an error.
    Result<std::string> text = std::string("fine");
    ASSERT_TRUE(text);
    // value() on an rvalue hands the string out by move, so text is not read again afterwards.
    EXPECT_EQ(std::move(text).value(), "fine");
    // A move-only type shows that the value is moved into the Result; a copy would not compile.
    const Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
    // The first * reads the Result, the second the pointer.
    EXPECT_EQ(**owned, 3);
}

TEST(Result, VoidGivesTheExitStatus) {
    EXPECT_EQ(Outcome{}.status(), 0);
    EXPECT_EQ(Outcome(fail("x")).status(), kExitFailure);
    EXPECT_EQ(Outcome(Error{"", 3}).status(), 3);
}

TEST(ResultDeathTest, ReadingAgainstItsStateStopsTheProcess) {
    const Result<int> x = parse_digit('x');
    // The pattern is a regular expression, hence the escaped parentheses. The Error's own message
    // must follow the misuse text.
    EXPECT_DEATH((void)x.value(), "value\\(\\) of a failed Result: 'x' is not a digit");
    EXPECT_DEATH((void)*x, "value\\(\\) of a failed Result");
    const Result<int> seven = parse_digit('7');
    EXPECT_DEATH((void)seven.error(), "error\\(\\) of a Result that holds a value");
    const Outcome done;
    EXPECT_DEATH((void)done.error(), "error\\(\\) of a Result that succeeded");
}

// The command's end prints the message, if any, and returns the status.
TEST(Result, ReportOutcomePrintsTheMessageAndReturnsTheStatus) {
    // One row for each way to end: success, a failure with a message, and two statuses without
    // one. The newline in the second row must come out as the two characters \n, which keeps the
    // message on one line.
    struct Case {
        Outcome outcome;
        int status;
        const char* err;
    } cases[] = {
        {{}, 0, ""},
        {fail("cannot open '%s'", "a\nb"), 1, "ampgain: cannot open 'a\\nb'\n"},
        {Error{"", kExitUsage}, kExitUsage, ""},
        {Error{"", 3}, 3, ""},
    };
    for (const Case& c : cases) {
        Console console{std::tmpfile(), std::tmpfile()};
        EXPECT_EQ(report_outcome(console, c.outcome), c.status);
        // The stream was just written, so it has to be repositioned before it is read.
        std::rewind(console.err);
        char buffer[256] = "";
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, console.err);
        EXPECT_EQ(std::string(buffer, n), c.err);
        std::fclose(console.out);
        std::fclose(console.err);
    }
}

// Output that could not be written: report_outcome says so before the
// message, end_outcome (for output a reader may leave) gives only the message.
TEST(Result, OnlyReportOutcomeWarnsOfLostStandardOutput) {
    for (const bool checked : {true, false}) {
        // Standard output is a stream opened for reading only, so the fputs below fails and leaves
        // the loss for report_outcome to find.
        Console console{std::fopen("/dev/null", "r"), std::tmpfile()};
        ASSERT_NE(console.out, nullptr);
        std::fputs("a line that cannot be written\n", console.out);
        const Outcome failed = fail("cannot write 'x'");
        // Both functions return the Error's status; only the printed text differs.
        EXPECT_EQ(checked ? report_outcome(console, failed) : end_outcome(console, failed), 1);
        std::rewind(console.err);
        char buffer[256] = "";
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, console.err);
        EXPECT_EQ(std::string(buffer, n),
                  std::string(checked ? "ampgain: warning: the console lines could not all be "
                                        "written to standard output\n"
                                      : "") +
                      "ampgain: cannot write 'x'\n");
        std::fclose(console.out);
        std::fclose(console.err);
    }
}

}  // namespace
}  // namespace ampgain
