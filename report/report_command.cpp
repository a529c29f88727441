/*
 * Runs the report command from its arguments to the exit status. Arguments are parsed and refused
 * first, then the judgement files are loaded, the outputs started and the ADC file read once into
 * a report. The PDF is written next, then the JSON record and the PNG pages; a failed output is
 * noted in a shared list of messages and the others are still tried. Outputs are addressed by
 * their index in the started run, so the order in which that list is built and the indices used
 * for writing must agree. A failure outranks the verdict in the exit status.
 */
#include "report/report_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log_naming.h"
#include "driver/front_end.h"
#include "report/chip_report.h"
#include "report/drawing.h"
#include "report/report_input.h"
#include "report/report_pages.h"
#include "report/report_verdict.h"
#include "report/run_report.h"

#ifndef AMPGAIN_VERSION
#define AMPGAIN_VERSION "unknown"
#endif

namespace ampgain::report {
namespace {

constexpr const char* kProgram = "ampgain-report";

void warn_text(Console& console, const std::string& message) {
    // The message goes in as an argument, not as the format, so a percent sign in a file name is
    // printed as it stands.
    warn(console, "%s", message.c_str());
}

constexpr const char* kSyntax = "./ampgain-report [options] chipstring config adcfilename";
constexpr const char* kExample =
    "./ampgain-report 100000 20mV_calib-odd "
    "/home/tpc/robot/20180725/123510_korvo100000/"
    "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt";

// Fewer than three positional arguments: what is missing, then the syntax.
void print_missing_arguments(Console& console, std::size_t given) {
    std::fprintf(console.out,
                 "not enough arguments: %zu of chipstring config adcfilename given\nSyntax "
                 "should be:\n%s\nExample:\n%s\nOptions: ./ampgain-report --help\n",
                 given, kSyntax, kExample);
}

struct Arguments {
    std::vector<std::string> positional;
    // Unset means the option was not given; an empty string means it was given an empty value,
    // which parse_arguments refuses.
    std::optional<std::string> pngDir;
    JudgementFiles judgement;
    PdfWhen pdf = PdfWhen::Always;
    bool version = false;
    bool help = false;
    std::string helpText;
};

// Puts the description after the usage line: make_usage appends it, and make_description returns
// nothing so that it is not printed twice.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_description(const CLI::App*) const override { return ""; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "Usage: ampgain-report [options] [--] chipstring config adcfilename\n\n" +
               app->get_description() + "\n";
    }
};

// Each option that parse_arguments checks for an empty value must have a row here, because that
// check dereferences the result of needs_value without testing it.
const char* kValueOptions[][2] = {{"--png", "a directory"},
                                  {"--limits", "a file"},
                                  {"--reference", "a file"},
                                  {"--merge", "a file"},
                                  {"--pdf", "always, failing or never"}};

// The usage error of an option given without its value; none for an option
// that takes no value.
std::optional<Error> needs_value(std::string_view option) {
    for (const auto& o : kValueOptions) {
        if (option == o[0]) return fail_with(kExitUsage, "option '%s' needs %s", o[0], o[1]);
    }
    return std::nullopt;
}

// The options and arguments; fails with a usage error.
Result<Arguments> parse_arguments(int argc, char** argv) {
    Arguments a;
    // "--png=" would take the next argument as its value.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view arg = argv[i];
        // "--png=" is cut to "--png", found in the table and refused. An unknown "--foo=" passes
        // here and is left to the parser. The scan ends at "--", after which everything is
        // positional.
        if (arg.size() > 2 && arg.back() == '=') {
            if (std::optional<Error> e = needs_value(arg.substr(0, arg.size() - 1)))
                return std::move(*e);
        }
    }
    CLI::App app(
        "Draws the calibration report of one test-pulse run (PDF, JSON record)\n"
        "and judges the chip against QA limits.\n\nArguments, as for ampgain.exe:\n"
        "  chipstring    chip identifier\n"
        "  config        configuration tag (" +
            choose_config_text() +
            ")\n"
            "  adcfilename   the run's ADC text file\n",
        kProgram);
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(28);
    // Unknown options are collected instead of raising a parse error, so that the loop over the
    // remaining arguments below can refuse them in this program's own words.
    app.allow_extras();
    app.add_option("--png", a.pngDir, "also write every page as a PNG image into DIR")
        ->type_name("DIR")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--limits", a.judgement.limits,
                   "judge the chip against the QA limits in FILE\n"
                   "(default: share/ampgain/limits.toml)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--reference", a.judgement.reference,
                   "compare every gain with an earlier JSON record\nor gain log of the same chip")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--reference-any-chip", a.judgement.referenceAnyChip,
                 "accept a reference of another chip or\nconfiguration");
    app.add_option("--merge", a.judgement.merge,
                   "judge this run together with the JSON record\nof the chip's other half (odd or "
                   "even run)")
        ->type_name("OTHER.json")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Kept as text until parsing is done, so that a wrong word gets the message below and an
    // absent option leaves the default, Always.
    std::optional<std::string> pdf;
    app.add_option("--pdf", pdf,
                   "when to draw the PDF report: always (the default), failing\n"
                   "(only for a chip that needs a look: not PASS, or a channel\n"
                   "flagged) or never; the JSON record is always written")
        ->type_name("WHEN")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--version", a.version, "print the version and exit");
    // The empty group hides the positional arguments from the option list of the help; the
    // description already explains them.
    app.add_option("args", a.positional)->group("");
    app.footer(
        "Exit status:\n"
        "  0    written; PASS when judged\n"
        "  1    the ADC file could not be opened, an output could not be written,\n"
        "       or the reading stopped early\n"
        "  2    judged: FAIL\n"
        "  3    judged: INCOMPLETE (channels without data, or one half of the\n"
        "       channels pulsed)\n"
        "  255  usage error, unusable limits, reference or record to merge\n"
        "A chip is judged (statuses 2 and 3) when --limits, --reference or --merge\n"
        "is given; the verdict line against the default limits is printed always.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Help returns before the checks below, and the caller prints it before counting
        // arguments, so it works without any positional argument.
        a.help = true;
        a.helpText = app.help();
        return a;
    } catch (const CLI::ParseError& e) {
        const std::string what = e.what();
        // The text before the first colon of the parser's message is looked up as an option name.
        // If it is in the table, the user sees the same wording as for "--png="; otherwise the
        // parser's message is passed on whole. Both exit as usage errors.
        std::optional<Error> missing = needs_value(what.substr(0, what.find(':')));
        return missing ? std::move(*missing) : Error{what, kExitUsage};
    }
    for (const std::string& extra : app.remaining()) {
        // The separator itself may be among the remaining arguments and is not an unknown option.
        if (extra == "--") continue;
        return fail_with(kExitUsage, "unknown option '%s'", extra.c_str());
    }
    // Pointers are paired with the names so that the members themselves are tested. This catches
    // an empty value given as a separate argument, such as --png "", which the scan at the top
    // cannot see.
    for (const auto& [value, option] :
         {std::pair{&a.pngDir, "--png"}, std::pair{&a.judgement.limits, "--limits"},
          std::pair{&a.judgement.reference, "--reference"},
          std::pair{&a.judgement.merge, "--merge"}, std::pair{&pdf, "--pdf"}}) {
        if (*value && (*value)->empty()) return std::move(*needs_value(option));
    }
    if (pdf) {
        const std::optional<PdfWhen> when = parse_pdf_when(*pdf);
        if (!when) {
            return fail_with(kExitUsage, "option '--pdf' takes always, failing or never, not '%s'",
                             pdf->c_str());
        }
        a.pdf = *when;
    }
    return a;
}

// Not PASS, or a channel flagged: the chips whose PDF `--pdf failing` draws.
bool needs_a_look(const ChipReport& report, const Judgement& judgement) {
    // A chip that passes but has a flagged channel still counts, so PASS alone does not suppress
    // the PDF under "failing".
    return judgement.verdict.kind != acceptance::ChipVerdictKind::Pass || !report.flagged.empty();
}

}  // namespace

std::optional<PdfWhen> parse_pdf_when(std::string_view text) {
    // The match is exact and case-sensitive: "Always" gives no value, which the caller turns into
    // a usage error.
    if (text == "always") return PdfWhen::Always;
    if (text == "failing") return PdfWhen::Failing;
    if (text == "never") return PdfWhen::Never;
    return std::nullopt;
}

ReportPaths report_paths(const std::string& adcfilename, const char* chip, const char* tag) {
    ReportPaths p;
    p.gainLog = gain_log_path(adcfilename, chip, tag);
    // Cuts the last four characters without looking at them, so the gain log's path must end in
    // ".log": "run.log" gives the stem "run", then "run.pdf" and "run.json".
    const std::string stem = p.gainLog.substr(0, p.gainLog.size() - std::strlen(".log"));
    p.pdf = stem + ".pdf";
    p.json = stem + ".json";
    return p;
}

std::string png_path(const std::string& dir, const char* chip, const char* tag,
                     const std::string& adcfilename, int page) {
    const std::optional<std::string> key = adc_file_key(adcfilename);
    // With directory "out", chip "100000", tag "t", key "k" and page 2 this gives
    // "out/gain_korvo100000_t-k-page2.png". The temporary string built for the key lives until the
    // call returns, so its pointer stays valid throughout.
    return format_message("%s/gain_korvo%s_%s%s-page%d.png", dir.c_str(), chip, tag,
                          key ? ("-" + *key).c_str() : "", page);
}

namespace {

// The PDF drawn and written as output 0, or, when it is not drawn, an
// earlier one removed; a message for each failure.
void write_pdf(Console& console, const Arguments& args, const ChipReport& report,
               const Judgement& judgement, const ReportPaths& paths, StartedRun& run,
               const FileOps& ops, std::vector<std::string>& failures) {
    const bool mayDraw = args.pdf != PdfWhen::Never;
    // Always draws without asking about the chip, Never does not draw, and Failing draws only if
    // needs_a_look says so.
    const bool draw = args.pdf == PdfWhen::Always || (mayDraw && needs_a_look(report, judgement));
    if (draw) {
        const Result<std::string> pdf = render_pdf(report);
        if (!pdf) {
            // The failure is recorded instead of returned, so that the JSON record and the PNG
            // pages are still written.
            failures.push_back(format_message("cannot draw PDF report '%s': %s", paths.pdf.c_str(),
                                              pdf.error().message.c_str()));
        } else if (Result<void> f = finish_output(run, 0, *pdf, ops); !f) {
            failures.push_back(std::move(f).error().message);
        }
    } else {
        // The PDF of an earlier calibration of this run would belie this one.
        if (::unlink(paths.pdf.c_str()) != 0 && errno != ENOENT) {
            // A PDF that was not there to begin with (ENOENT) is no failure; another error is,
            // since the old file may then still lie beside the new record.
            failures.push_back(format_message("cannot remove the earlier PDF report '%s': %s",
                                              paths.pdf.c_str(), std::strerror(errno)));
        }
        // Printed only for "failing", where the user could have expected a PDF; with "never" its
        // absence is what was asked for.
        if (mayDraw) std::fprintf(console.out, " no PDF report: the chip needs no look\n");
    }
}

// The JSON record, output firstPng - 1, and the PNG pages from output firstPng on.
void write_record_and_pages(const MadeReport& made, std::size_t firstPng, StartedRun& run,
                            const FileOps& ops, std::vector<std::string>& failures) {
    // Made once the PDF is written, so as not to hold memory while it is drawn.
    const std::string json = record::run_record_json(judged_record(made));
    // The record sits just before the first page: index 1 when a PDF output was started, index 0
    // with "never". The subtraction cannot wrap, because the record is always in the list and
    // firstPng is therefore at least 1.
    if (Result<void> f = finish_output(run, firstPng - 1, json, ops); !f) {
        failures.push_back(std::move(f).error().message);
    }
    for (std::size_t i = firstPng; i < run.outputs.size(); ++i) {
        // render_png is given a page index from 0, while the file names count from 1: output
        // firstPng is index 0 and is named page1.
        const int page = static_cast<int>(i - firstPng);
        const Result<std::string> png = render_png(made.report, page, kPngDpi);
        if (!png) {
            failures.push_back(format_message("cannot draw PNG page '%s': %s",
                                              run.outputs[i].path.c_str(),
                                              png.error().message.c_str()));
        } else if (Result<void> f = finish_output(run, i, *png, ops); !f) {
            failures.push_back(std::move(f).error().message);
        }
    }
}

// The exit: the failures (all but the last as warnings), else the verdict
// when the chip was judged.
int finish_report(Console& console, const std::vector<std::string>& failures, bool judging,
                  const Judgement& judgement) {
    // Failures are looked at before the verdict, so a chip judged FAIL whose record could not be
    // written does not exit with the FAIL status. The last message becomes the error and the
    // earlier ones are warnings.
    if (!failures.empty()) {
        for (std::size_t i = 0; i + 1 < failures.size(); ++i)
            warn_text(console, failures[i]);
        return report_outcome(console, Error{failures.back()});
    }
    // The verdict statuses carry an empty message, since the verdict line has already been printed
    // by the caller.
    if (judging && judgement.verdict.kind == acceptance::ChipVerdictKind::Fail) {
        return report_outcome(console, Error{"", kExitVerdictFail});
    }
    if (judging && judgement.verdict.kind == acceptance::ChipVerdictKind::Incomplete) {
        return report_outcome(console, Error{"", kExitVerdictIncomplete});
    }
    return report_outcome(console, {});
}

}  // namespace

int run_report_command_line(int argc, char** argv, Console& console, const FileOps& ops) {
    console.program = kProgram;
    const Result<Arguments> parsed = parse_arguments(argc, argv);
    if (!parsed) return report_outcome(console, parsed.error());
    const Arguments& args = *parsed;
    if (args.help) {
        std::fputs(args.helpText.c_str(), console.out);
        return report_outcome(console, {});
    }
    if (args.version) {
        std::fprintf(console.out, "%s %s\n", kProgram, AMPGAIN_VERSION);
        return report_outcome(console, {});
    }
    if (args.positional.size() < 3) {
        print_missing_arguments(console, args.positional.size());
        return report_outcome(console, Error{"", kExitUsage});
    }
    // These pointers look into the strings held by `parsed`, which lives until the function
    // returns.
    const char* chip = args.positional[0].c_str();
    const char* tag = args.positional[1].c_str();
    const char* adcfilename = args.positional[2].c_str();
    if (const Outcome names = check_log_names(chip, tag); !names) {
        return report_outcome(console, names);
    }
    Judgement judgement;
    // Loaded before the run is started, so that unusable limits, reference or merge record end the
    // command before the ADC file is read.
    if (Outcome loaded =
            load_judgement(args.judgement, console, chip, choose_config(tag), judgement);
        !loaded) {
        return report_outcome(console, loaded);
    }
    // Only these three make the verdict count in the exit status. --reference-any-chip alone does
    // not, and the verdict against the default limits is then merely printed.
    const bool judging = args.judgement.limits || args.judgement.reference || args.judgement.merge;

    const ReportPaths paths = report_paths(adcfilename, chip, tag);
    // Output 0 is the PDF, unless it is never drawn; then the record.
    const bool mayDraw = args.pdf != PdfWhen::Never;
    std::fprintf(console.out, "outfile = %s\n", mayDraw ? paths.pdf.c_str() : paths.json.c_str());
    std::vector<RunOutput> outputs;
    if (mayDraw) outputs.push_back({"PDF report", paths.pdf});
    outputs.push_back({"JSON record", paths.json});
    // 2 when a PDF may be drawn, 1 with "never". With "failing" the PDF keeps its place even if it
    // is not drawn later, so the indices do not depend on the verdict.
    const std::size_t firstPng = outputs.size();
    if (args.pngDir) {
        for (int page = 1; page <= kPageCount; ++page) {
            outputs.push_back({"PNG page", png_path(*args.pngDir, chip, tag, adcfilename, page)});
        }
    }
    StartedRun run;
    // The list is moved into the run; from here on the outputs are reached through run.outputs.
    if (Outcome started = start_run(console, tag, adcfilename, std::move(outputs), run); !started) {
        return report_outcome(console, started);
    }
    FdSource source(run.adcFd);
    // The judgement is moved in and comes back completed inside the result, so the local one must
    // not be used afterwards.
    Result<MadeReport> made =
        make_report(source, {chip, tag, adcfilename, run.adcTime, run.idetConfig},
                    std::move(judgement), console);
    ::close(run.adcFd);
    // The descriptor is closed whether or not the report was made, hence before the check of
    // `made`; -1 marks it as no longer open.
    run.adcFd = -1;
    if (!made) return report_outcome(console, std::move(made).error());

    std::vector<std::string> failures;
    if (args.pngDir) choose_faces_by_name();
    write_pdf(console, args, made->report, made->judgement, paths, run, ops, failures);
    write_record_and_pages(*made, firstPng, run, ops, failures);
    std::fprintf(console.out, "%s\n", made->judgement.verdict.line.c_str());

    const ReadResult& read = made->input.cal->read;
    if (read.stop != ReadStop::EndOfInput) {
        // Put in front, so that it is warned of first and a failed output stays the final error.
        // If it is the only failure, it is the error itself: outputs of a partial reading are
        // written, but the exit is not that of a verdict.
        failures.insert(failures.begin(),
                        format_message("%s: %s", adcfilename, read_stop_text(read).c_str()));
    }
    return finish_report(console, failures, judging, made->judgement);
}

}  // namespace ampgain::report
