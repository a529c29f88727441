// ampgain-report as a whole process: its outputs against ampgain.exe's gain
// log, the rendered pages, and the fault cases of ampgain.exe for the new
// outputs.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report/content_hash.h"
#include "tests/support/faults.h"
#include "tests/support/log_checks.h"
#include "tests/support/process.h"
#include "tools/adc_gen.h"

namespace ampgain::report {
namespace {

namespace fs = std::filesystem;
using test::list_dir;
using test::ProcessResult;
using test::read_file;
using test::run_in;
using test::TempDir;
using test::write_file;

// Runs the built ampgain-report in a scratch directory on generated ADC files and checks its exit
// status, both output streams and the files it leaves. The fixture writes the run, starts the
// program and reads the JSON record back; ampgain.exe runs beside it where the gain log is the
// measure. Pages are rendered with poppler or read as PNG and judged by their share of inked
// pixels. Later tests block outputs, limit file sizes, send signals and cut the reading short to
// see what remains on disk.
const std::string kChip = "100000";
const std::string kTag = "20mV_calib-odd";
const std::string kAdc = "123510_korvo100000_20mV_calib-odd_adc.txt";
// The stem of the output names, made of kChip and kTag; it has to change together with them, or
// out() looks for files the program does not write.
const std::string kStem = "gain_korvo100000_20mV_calib-odd";

GenOptions small_run() {
    GenOptions opt;
    opt.frames = 10;
    return opt;
}

// A run with one saturating channel, one without a gain and one far from the others.
GenOptions troubled_run() {
    // The ordinary gains rise by 0.05 a channel, from 8.0 to 9.55, so only the three set below
    // stand out: channel 20, for example, would be 9.0 and gets 6.5.
    GenOptions opt = small_run();
    for (int ch = 0; ch < kNChan; ++ch)
        opt.gains[ch] = 8.0 + 0.05 * ch;
    opt.gains[3] = 30.0;
    opt.gains[7] = 600.0;
    opt.gains[20] = 6.5;
    return opt;
}

class ReportCommand : public ::testing::Test {
  protected:
    fs::path dir() const { return scratch_.path(); }
    fs::path out(const std::string& suffix) const { return dir() / (kStem + suffix); }

    void write_run(const GenOptions& opt, const std::string& name = kAdc) {
        write_file(dir() / name, generate_run_string(opt));
    }

    // Puts the program's path in front of the arguments and runs it inside the scratch directory,
    // so relative names in the tests and in the expected messages are relative to that directory.
    ProcessResult report(std::vector<std::string> args) {
        args.insert(args.begin(), AMPGAIN_REPORT_EXE);
        return run_in(args, dir());
    }
    ProcessResult report() { return report({kChip, kTag, kAdc}); }

    // Reads the record of the default chip and tag beside the run; a test with another tag or
    // folder must build the path itself.
    nlohmann::json json() const { return nlohmann::json::parse(read_file(out(".json"))); }

    // GoogleTest makes a new fixture object for each test, so no test sees another's files.
    TempDir scratch_;
};

// channel -> the record line of the gain log.
std::map<int, std::string> log_records(const std::string& log) {
    // The first two characters of a line are the channel, and std::stoi skips the leading blank,
    // so a line starting with \" 3\" goes under key 3. A line without a number there throws, and a
    // repeated channel keeps its last line.
    std::map<int, std::string> records;
    std::istringstream in(log);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line))
        records[std::stoi(line.substr(0, 2))] = line;
    return records;
}

// Rebuilds a log line from the JSON numbers: the channel two wide, seven blanks, then the gain
// with two decimals, five wide. Channel 3 with 8.25 and 0.02 ends in \"8.25 +/- 0.02\". It must
// follow the log's layout to the blank, because whole lines are compared.
std::string format_record(double gain, double error, int ch) {
    char line[128];
    std::snprintf(line, sizeof line, "%2d%7s %5.2f +/- %3.2f", ch, "", gain, error);
    return line;
}

TEST_F(ReportCommand, JsonGainsAreTheGainLogsNumbers) {
    const struct {
        const char* what;
        GenOptions opt;
        std::string tag;
    } cases[] = {{"TPC, troubled chip", troubled_run(), kTag},
                 {"Oxel",
                  [] {
                      GenOptions o = small_run();
                      o.config = kOxel;
                      o.seed = 9;
                      return o;
                  }(),
                  "4mV_calib"},
                 {"TPC, odd channels only",
                  [] {
                      GenOptions o = small_run();
                      o.oddOnly = true;
                      return o;
                  }(),
                  kTag}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_run(c.opt);
        // Runs first, on the same file and arguments, to make the gain log and the error text that
        // the report is measured against.
        const ProcessResult exe = run_in({AMPGAIN_EXE, kChip, c.tag, kAdc}, dir());
        ASSERT_EQ(exe.status, 0) << exe.err;
        const ProcessResult rep = report({kChip, c.tag, kAdc});
        ASSERT_EQ(rep.status, 0) << rep.err;
        // Both programs tell the same about channels without a gain.
        std::string expectedErr = exe.err;
        for (std::size_t at = 0; (at = expectedErr.find("ampgain: ", at)) != std::string::npos;) {
            // Only the program's name may differ between the two error texts. The search goes on
            // 16 characters later, the length of the new prefix, so it continues behind what was
            // just inserted.
            expectedErr.replace(at, 9, "ampgain-report: ");
            at += 16;
        }
        EXPECT_EQ(rep.err, expectedErr);

        const std::string stem = "gain_korvo" + kChip + "_" + c.tag;
        const auto records = log_records(read_file(dir() / (stem + ".log")));
        const auto j = nlohmann::json::parse(read_file(dir() / (stem + ".json")));
        std::map<int, std::string> fromJson;
        for (const auto& ch : j["channels"]) {
            // Channels without a fit have no line in the log and are left out here.
            if (ch["status"] != "fitted") continue;
            const int n = ch["channel"];
            fromJson[n] = ch["gainLogRecord"];
            EXPECT_EQ(format_record(ch["gain"], ch["gainError"], n), records.at(n));
        }
        // Comparing the whole maps also catches a channel that only one side has, which the
        // line-by-line check above would miss for lines found only in the log.
        EXPECT_EQ(fromJson, records);
        EXPECT_EQ(j["chip"], kChip);
        EXPECT_EQ(j["tag"], c.tag);
        EXPECT_EQ(j["adcFile"], kAdc);
        EXPECT_EQ(j["framesAnalysed"], c.opt.frames);
        EXPECT_EQ(j["config"], c.opt.config == kOxel ? "Oxel" : "TPC");
        // The first and third cases share a tag and thus a log name; removing the log keeps one
        // case from reading the log of another.
        fs::remove(dir() / (stem + ".log"));
    }
}

TEST_F(ReportCommand, TroubledChipIsFlaggedInTheRecord) {
    write_run(troubled_run());
    ASSERT_EQ(report().status, 0);
    const auto j = json();
    // Exactly the three channels given odd gains in troubled_run(), in ascending order; the slow
    // rise of the other gains must not flag any of them.
    EXPECT_EQ(j["summary"]["flaggedChannels"], nlohmann::json::array({3, 7, 20}));
    EXPECT_EQ(j["channels"][3]["flags"],
              nlohmann::json::array({"saturated steps", "far from median"}));
    EXPECT_EQ(j["channels"][3]["saturatedSteps"][0]["step"], 0);
    EXPECT_EQ(j["channels"][7]["status"], "all saturated");
    EXPECT_EQ(j["channels"][7]["gainNotDetermined"], "all steps saturated");
    EXPECT_TRUE(j["channels"][7]["gain"].is_null());
    EXPECT_EQ(j["channels"][20]["flags"], nlohmann::json::array({"far from median"}));
    // All 32 channels but number 7, whose steps are all saturated; channel 3 loses some steps and
    // is still fitted.
    EXPECT_EQ(j["summary"]["channelsFitted"], 31);
}

// Page 1 of the PDF rendered by poppler, at a low resolution: the fraction of
// pixels that are not white.
double inked_fraction_of_ppm(const std::string& ppm) {
    std::istringstream in(ppm);
    std::string magic;
    int w = 0;
    int h = 0;
    int maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Takes the single whitespace byte after the header, so that tellg() gives the offset of the
    // first pixel. Skipping whitespace with another >> could swallow pixel bytes that look like
    // blanks.
    in.get();
    // The result -1.0 marks an image that cannot be read; it fails the lower bound of 0.01 in the
    // callers, so a broken image never passes as a blank one.
    if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255) return -1.0;
    const std::size_t offset = static_cast<std::size_t>(in.tellg());
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (ppm.size() < offset + 3 * n) return -1.0;
    std::size_t inked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(ppm.data() + offset + 3 * i);
        // A pixel counts once any of its colours is below 200, so faint antialiasing at 210 is
        // left out and a saturated colour such as pure yellow is counted.
        if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++inked;
    }
    return static_cast<double>(inked) / static_cast<double>(n);
}

// Poppler's tools are required: without them the pages are not checked at all.
bool have_poppler(const fs::path& dir) {
    const bool found =
        run_in({"pdfinfo", "-v"}, dir).status == 0 && run_in({"pdftoppm", "-v"}, dir).status == 0;
    // Records the failure but does not end the test; callers wrap the result in ASSERT_TRUE to
    // stop before using the tools.
    if (!found) ADD_FAILURE() << "pdfinfo/pdftoppm not found: install poppler-utils";
    return found;
}

TEST_F(ReportCommand, PdfHasFourInkedPages) {
    write_run(troubled_run());
    ASSERT_EQ(report().status, 0);
    ASSERT_TRUE(have_poppler(dir()));
    const ProcessResult info = run_in({"pdfinfo", kStem + ".pdf"}, dir());
    ASSERT_EQ(info.status, 0) << info.err;
    // The newline after the 4 is part of the match, so a count such as 40 does not pass.
    EXPECT_NE(info.out.find("Pages:           4\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("A4"), std::string::npos) << info.out;
    for (const int page : {1, 2, 3, 4}) {
        SCOPED_TRACE(page);
        const std::string p = std::to_string(page);
        // With -singlefile the image is named page.ppm without a page number, so each turn of the
        // loop overwrites the one before.
        const ProcessResult ppm = run_in(
            {"pdftoppm", "-r", "36", "-f", p, "-l", p, "-singlefile", kStem + ".pdf", "page"},
            dir());
        ASSERT_EQ(ppm.status, 0) << ppm.err;
        const double inked = inked_fraction_of_ppm(read_file(dir() / "page.ppm"));
        // Text, frames and points: clearly something, clearly not a filled page.
        EXPECT_GT(inked, 0.01);
        EXPECT_LT(inked, 0.5);
    }
}

double inked_fraction_of_png(const fs::path& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    double fraction = -1.0;
    // Cairo returns a surface even when loading fails, so the status is checked instead of the
    // pointer, and the surface is destroyed on both paths.
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        const int w = cairo_image_surface_get_width(s);
        const int h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        long inked = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Rows are stride bytes apart, which may be more than 4 * w. The mask drops the
                // top byte, which is not colour, and any colour other than pure white counts as
                // ink, stricter than the limit of 200 used for PPM images.
                const auto px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x);
                if ((px & 0xFFFFFF) != 0xFFFFFF) ++inked;
            }
        }
        fraction = static_cast<double>(inked) / (static_cast<double>(w) * h);
        // 297 mm is 1169.3 pixels and 210 mm is 826.8 pixels at 100 dpi, both rounded up to whole
        // pixels.
        EXPECT_EQ(w, 1170);  // A4 landscape at 100 dpi
        EXPECT_EQ(h, 827);
    }
    cairo_surface_destroy(s);
    return fraction;
}

TEST_F(ReportCommand, PngOptionWritesEveryPage) {
    write_run(small_run());
    fs::create_directory(dir() / "png");
    const ProcessResult r = report({"--png", "png", kChip, kTag, kAdc});
    ASSERT_EQ(r.status, 0) << r.err;
    // The page names carry a key taken from the ADC file behind the usual stem; the PDF and JSON
    // names do not.
    const std::string stem = kStem + "-" + *adc_file_key((dir() / kAdc).string());
    std::vector<std::string> pages;
    std::string lines;
    for (const int page : {1, 2, 3, 4}) {
        pages.push_back(stem + "-page" + std::to_string(page) + ".png");
        lines += " writing file png/" + pages.back() + "\n";
    }
    EXPECT_EQ(list_dir(dir() / "png"), pages);
    for (const std::string& name : list_dir(dir() / "png")) {
        SCOPED_TRACE(name);
        const double inked = inked_fraction_of_png(dir() / "png" / name);
        EXPECT_GT(inked, 0.01);
        EXPECT_LT(inked, 0.5);
    }
    // The whole output is compared, which fixes the order too: PDF, JSON record, the pages from 1
    // to 4, and the verdict last.
    EXPECT_EQ(r.out, "outfile = ./" + kStem + ".pdf\n idetConfig = 0 TPC\n reading file " + kAdc +
                         "\n writing file ./" + kStem + ".pdf\n writing file ./" + kStem +
                         ".json\n" + lines + "verdict = PASS\n");
}

// Runs of one chip and tag in different folders share a page folder without
// overwriting each other's pages; a run drawn again replaces its own.
TEST_F(ReportCommand, PngPagesOfDifferentAdcFilesNeverCollide) {
    fs::create_directories(dir() / "a");
    fs::create_directories(dir() / "b");
    fs::create_directory(dir() / "png");
    write_run(small_run(), "a/" + kAdc);
    write_run(troubled_run(), "b/" + kAdc);
    for (const std::string& adc : {"a/" + kAdc, "b/" + kAdc, "./a/" + kAdc}) {
        ASSERT_EQ(report({"--png", "png", kChip, kTag, adc}).status, 0) << adc;
    }
    // Three runs of four pages give 8 files and not 12, because the third names the first run's
    // ADC file by another path and replaces its pages.
    EXPECT_EQ(list_dir(dir() / "png").size(), 8u);
    EXPECT_NE(adc_file_key((dir() / "a" / kAdc).string()),
              adc_file_key((dir() / "b" / kAdc).string()));
    // The detour through \"..\" must not change the key, or one file would get two sets of pages.
    EXPECT_EQ(adc_file_key((dir() / "a" / kAdc).string()),
              adc_file_key((dir() / "a" / ".." / "a" / kAdc).string()));
}

// Page 1 names the gain log as this run's only when there is one.
TEST_F(ReportCommand, FooterSaysWhetherTheGainLogExists) {
    write_run(small_run());
    ASSERT_TRUE(have_poppler(dir()));
    const auto page_one = [&] {
        const ProcessResult t =
            run_in({"pdftotext", "-f", "1", "-l", "1", kStem + ".pdf", "-"}, dir());
        // EXPECT and not ASSERT, because GoogleTest's fatal checks can only be used in functions
        // that return nothing, and this lambda returns the text.
        EXPECT_EQ(t.status, 0) << t.err;
        return t.out;
    };
    ASSERT_EQ(report().status, 0);
    std::string text = page_one();
    EXPECT_NE(text.find("no gain log beside the run yet"), std::string::npos) << text;
    EXPECT_EQ(text.find("gain log of this run"), std::string::npos);
    // Creates the gain log between two reports of the same run, so the footer's change can only
    // come from the log being there.
    ASSERT_EQ(run_in({AMPGAIN_EXE, kChip, kTag, kAdc}, dir()).status, 0);
    ASSERT_EQ(report().status, 0);
    text = page_one();
    EXPECT_NE(text.find("gain log of this run: ./" + kStem + ".log"), std::string::npos) << text;
}

TEST_F(ReportCommand, WritesBesideTheAdcFileAndLeavesTheGainLogAlone) {
    fs::create_directory(dir() / "runs");
    write_run(small_run(), "runs/" + kAdc);
    write_file(dir() / "runs" / (kStem + ".log"), "an earlier log\n");
    const ProcessResult r = report({kChip, kTag, "runs/" + kAdc});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "outfile = runs/" + kStem + ".pdf\n idetConfig = 0 TPC\n reading file runs/" +
                         kAdc + "\n writing file runs/" + kStem + ".pdf\n writing file runs/" +
                         kStem + ".json\nverdict = PASS\n");
    // The exact listing also shows that no temporary file stays in the folder.
    EXPECT_EQ(list_dir(dir() / "runs"),
              std::vector<std::string>({kAdc, kStem + ".json", kStem + ".log", kStem + ".pdf"}));
    EXPECT_EQ(read_file(dir() / "runs" / (kStem + ".log")), "an earlier log\n");
    EXPECT_EQ(read_file(dir() / "runs" / (kStem + ".pdf")).substr(0, 5), "%PDF-");
    // The record names the gain log by the path as given on the command line, folder included, not
    // by an absolute one.
    EXPECT_EQ(nlohmann::json::parse(read_file(dir() / "runs" / (kStem + ".json")))["gainLog"],
              "runs/" + kStem + ".log");
}

TEST_F(ReportCommand, SameRunGivesTheSameBytes) {
    write_run(troubled_run());
    // 2018-07-25 12:35:10 UTC: the PDF's creation date is the ADC file's time.
    const struct timespec times[2] = {{1532522110, 0}, {1532522110, 0}};
    // Sets both access and modification time to a fixed second; without it the expected date in
    // the PDF would depend on when the test runs.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / kAdc).c_str(), times, 0), 0);
    ASSERT_EQ(report().status, 0);
    const std::string pdf = read_file(out(".pdf"));
    const std::string json = read_file(out(".json"));
    // The outputs are removed so that the second run has to write them afresh and the comparison
    // cannot read the first run's files again.
    fs::remove(out(".pdf"));
    fs::remove(out(".json"));
    ASSERT_EQ(report().status, 0);
    // Compared inside EXPECT_TRUE so that a difference does not print two whole PDFs into the test
    // log.
    EXPECT_TRUE(read_file(out(".pdf")) == pdf);
    EXPECT_EQ(read_file(out(".json")), json);
    EXPECT_NE(pdf.find("20180725123510"), std::string::npos);
}

// --pdf failing draws only the chips that need a look; the record is the
// same whatever --pdf says, and an earlier PDF of the run never outlives a
// calibration that drew none.
TEST_F(ReportCommand, PdfOptionDrawsWhenAsked) {
    const struct {
        const char* when;
        bool troubled;
        bool drawn;
    } cases[] = {
        {"always", false, true}, {"always", true, true},  {"failing", false, false},
        {"failing", true, true}, {"never", false, false}, {"never", true, false},
    };
    // The record holds the ADC file's time: the same for every case.
    const auto write = [&](bool troubled) {
        write_run(troubled ? troubled_run() : small_run());
        const struct timespec times[2] = {{1532522110, 0}, {1532522110, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / kAdc).c_str(), times, 0), 0);
    };
    // Holds the records written without --pdf, one for the clean and one for the troubled run, as
    // the measure for every case below.
    std::map<bool, std::string> records;
    for (const bool troubled : {false, true}) {
        write(troubled);
        ASSERT_EQ(report().status, 0);
        records[troubled] = read_file(out(".json"));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.when) + (c.troubled ? " troubled" : " clean"));
        write(c.troubled);
        write_file(out(".pdf"), "an earlier report");
        const ProcessResult r = report({"--pdf", c.when, kChip, kTag, kAdc});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::exists(out(".pdf")), c.drawn);
        if (c.drawn) {
            EXPECT_EQ(read_file(out(".pdf")).substr(0, 5), "%PDF-");
        }
        EXPECT_EQ(read_file(out(".json")), records[c.troubled]);
        // The output names the PDF unless --pdf is never. With failing, a clean chip's output
        // therefore mentions a .pdf that does not exist at the end.
        EXPECT_EQ(r.out.find(".pdf") != std::string::npos, std::string(c.when) != "never") << r.out;
    }
}

TEST_F(ReportCommand, UsageAndRefusalsAsAmpgainExe) {
    // The ADC file is present and valid, so a refusal can only come from the arguments.
    write_run(small_run());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string outStart;
        std::string err;
    } cases[] = {
        {{},
         255,
         "not enough arguments: 0 of chipstring config adcfilename given\nSyntax should be:\n"
         "./ampgain-report [options] chipstring config adcfilename\nExample:\n",
         ""},
        {{kChip, kTag},
         255,
         "not enough arguments: 2 of chipstring config adcfilename given\n",
         ""},
        // --png takes the chip identifier as its directory: two are left.
        {{"--png", kChip, kTag, kAdc},
         255,
         "not enough arguments: 2 of chipstring config adcfilename given\n",
         ""},
        {{"--help"}, 0, "Usage: ampgain-report [options] [--] chipstring config adcfilename\n", ""},
        {{"-h", kChip, kTag, kAdc}, 0, "Usage: ampgain-report [options]", ""},
        {{"-x", kChip, kTag, kAdc}, 255, "", "ampgain-report: unknown option '-x'\n"},
        {{"--limits", kChip, kTag}, 255, "not enough arguments: 1 of", ""},
        {{kChip, kTag, kAdc, "--limits"},
         255,
         "",
         "ampgain-report: option '--limits' needs a file\n"},
        {{"--merge=", kChip, kTag, kAdc},
         255,
         "",
         "ampgain-report: option '--merge' needs a file\n"},
        {{"--reference", "", kChip, kTag, kAdc},
         255,
         "",
         "ampgain-report: option '--reference' needs a file\n"},
        {{"10/0", kTag, kAdc}, 255, "", "ampgain-report: chip identifier '10/0' contains '/'\n"},
        {{kChip, "20mV/x", kAdc},
         255,
         "",
         "ampgain-report: configuration tag '20mV/x' contains '/'\n"},
        {{"--frobnicate", kChip, kTag, kAdc},
         255,
         "",
         "ampgain-report: unknown option '--frobnicate'\n"},
        {{kChip, kTag, kAdc, "--png"},
         255,
         "",
         "ampgain-report: option '--png' needs a directory\n"},
        {{"--png=", kChip, kTag, kAdc},
         255,
         "",
         "ampgain-report: option '--png' needs a directory\n"},
        {{"--pdf", "sometimes", kChip, kTag, kAdc},
         255,
         "",
         "ampgain-report: option '--pdf' takes always, failing or never, not 'sometimes'\n"},
        {{"--pdf=", kChip, kTag, kAdc},
         255,
         "",
         "ampgain-report: option '--pdf' needs always, failing or never\n"},
        {{"--version"}, 0, "ampgain-report " AMPGAIN_VERSION "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult r = report(c.args);
        EXPECT_EQ(r.status, c.status);
        // Only the start is compared, as the usage text goes on; an empty outStart would match
        // anything, so the next check asks for no output at all in that case.
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
        if (c.outStart.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, c.err);
        // Nothing but the ADC file may be there, even for -h followed by a complete set of
        // arguments.
        EXPECT_EQ(list_dir(dir()), std::vector<std::string>({kAdc}));
    }
}

TEST_F(ReportCommand, UnopenableAdcFileIsAnErrorAndLeavesEarlierOutputs) {
    fs::create_directory(dir() / "adc_dir");
    write_file(out(".pdf"), "earlier pdf");
    write_file(out(".json"), "earlier json");
    const struct {
        std::string adc;
        std::string reason;
    } cases[] = {{"missing_adc.txt", "No such file or directory"}, {"adc_dir", "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adc);
        const ProcessResult r = report({kChip, kTag, c.adc});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "ampgain-report: cannot open ADC file '" + c.adc + "': " + c.reason + "\n");
        // The output ends before the \"reading file\" line, because the file could not be opened.
        EXPECT_EQ(r.out, "outfile = ./" + kStem + ".pdf\n idetConfig = 0 TPC\n");
        EXPECT_EQ(read_file(out(".pdf")), "earlier pdf");
        EXPECT_EQ(read_file(out(".json")), "earlier json");
        EXPECT_FALSE(fs::exists(out(".log")));
    }
}

// An output that cannot be renamed into place fails alone; one whose folder
// takes no file fails at once, before the reading, and none is written.
TEST_F(ReportCommand, AnUnwritableOutputFailsWithoutTouchingTheOthers) {
    write_run(small_run());
    const struct {
        std::string blocked;  // path made a directory, so that the rename onto it fails
        std::string message;
        std::vector<std::string> args;
    } cases[] = {
        {kStem + ".pdf",
         "cannot write PDF report './" + kStem + ".pdf': rename: Is a directory",
         {}},
        {kStem + ".json",
         "cannot write JSON record './" + kStem + ".json': rename: Is a directory",
         {}},
        {"",
         "cannot write PNG page 'no_such_dir/" + kStem + "-" +
             *adc_file_key((dir() / kAdc).string()) +
             "-page1.png': cannot create a file in its directory: No such file or directory",
         {"--png", "no_such_dir"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Renaming a file onto a directory fails, so only this output is blocked; creating its
        // temporary file beside it still works.
        if (!c.blocked.empty()) fs::create_directory(dir() / c.blocked);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {kChip, kTag, kAdc});
        const ProcessResult r = report(args);
        EXPECT_EQ(r.status, 1);
        // Searches for the message instead of comparing all of stderr, so further messages may
        // stand beside it.
        EXPECT_NE(r.err.find("ampgain-report: " + c.message + "\n"), std::string::npos) << r.err;
        for (const std::string suffix : {".pdf", ".json"}) {
            if (kStem + suffix == c.blocked) {
                EXPECT_TRUE(fs::is_directory(out(suffix)));
            } else if (c.blocked.empty()) {
                EXPECT_FALSE(fs::exists(out(suffix))) << suffix;
                // The reading is already announced when the page folder is refused, so this line
                // is expected. The warning about a run without frames must still not appear, since
                // nothing was read.
                EXPECT_EQ(r.out.find(" reading file ") != std::string::npos, true);
                EXPECT_EQ(r.err.find("no frame"), std::string::npos);
            } else {
                // The output that was not blocked must have been written: with the PDF blocked
                // this checks the JSON record, and the other way round.
                EXPECT_EQ(read_file(out(suffix)).empty(), false) << suffix;
            }
        }
        for (const std::string& name : list_dir(dir())) {
            EXPECT_NE(name.substr(0, 9), ".ampgain-") << "temporary file left: " << name;
        }
        // fs::remove deletes only an empty directory and throws on a full one; for a path that
        // does not exist it just returns false, so the two removals below may repeat it.
        if (!c.blocked.empty()) fs::remove(dir() / c.blocked);
        fs::remove(out(".pdf"));
        fs::remove(out(".json"));
    }
}

// A file-size limit makes the report's writes fail like a full disk, and
// SIGTERM, SIGINT or SIGHUP remove its temporary files: no output is left
// half made and the earlier ones stay.
TEST_F(ReportCommand, FileSizeLimitAndEndingSignalsLeaveNoTemporaryFile) {
    write_run(small_run());
    write_file(out(".pdf"), "earlier pdf");
    write_file(out(".json"), "earlier json");
    const char* prlimit = "/usr/bin/prlimit";
    // Without prlimit this part is skipped and does not fail.
    if (::access(prlimit, X_OK) == 0) {
        const ProcessResult r =
            run_in({prlimit, "--fsize=2000", AMPGAIN_REPORT_EXE, kChip, kTag, kAdc}, dir());
        EXPECT_EQ(r.status, 1) << r.err;
        // Going over the limit raises SIGXFSZ, which by default ends a process. Status 1 and this
        // message require the program to outlive the signal and report the failed write itself.
        EXPECT_NE(r.err.find("ampgain-report: cannot write PDF report './" + kStem +
                             ".pdf': write: File too large\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(out(".pdf")), "earlier pdf");
        EXPECT_EQ(test::leftover_temp_files(dir()), std::vector<std::string>{});
    }
#ifdef AMPGAIN_FAULT_SHIM
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // The streams go to a directory of their own, so the checks on the run's directory see
        // only what the report puts there.
        const TempDir output;
        const test::ProcessLaunch launch{{AMPGAIN_REPORT_EXE, kChip, kTag, kAdc},
                                         dir(),
                                         test::with_fault_library({"AMPGAIN_FAULT_DELAY_MS=400"}),
                                         output.path() / "stdout",
                                         output.path() / "stderr"};
        const pid_t pid = test::start_process(launch);
        // The temporary files of the PDF and the JSON record exist before the
        // reading; the delayed writes hold the report while the signal comes.
        for (int i = 0; i < 20000 && test::leftover_temp_files(dir()).size() < 2; ++i)
            ::usleep(1000);
        // The wait gives up after 20000 turns of at least 1 ms, about 20 seconds; this check then
        // tells a timeout from a report that was caught with both files open.
        EXPECT_EQ(test::leftover_temp_files(dir()).size(), 2u);
        ::kill(pid, sig);
        const ProcessResult r = test::wait_process(pid, launch);
        // The process must end by the signal itself, not by an ordinary exit after cleaning up, so
        // that its caller can see why it ended.
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(test::leftover_temp_files(dir()), std::vector<std::string>{});
        EXPECT_EQ(read_file(out(".pdf")), "earlier pdf");
        EXPECT_EQ(read_file(out(".json")), "earlier json");
    }
#endif
}

TEST_F(ReportCommand, StoppedReadingStillWritesTheReportAndFails) {
    std::string adc = generate_run_string(small_run());
    // The number of complete lines before the overlong one, which is therefore line lines + 1 in
    // the message and in the record.
    const std::size_t lines = static_cast<std::size_t>(std::count(adc.begin(), adc.end(), '\n'));
    // Exactly 100000 characters, the smallest length that is refused. The good run behind it must
    // not be read: the record counts 10 frames, not 20.
    adc += std::string(100000, '7') + "\n" + generate_run_string(small_run());
    write_file(dir() / kAdc, adc);
    const ProcessResult r = report();
    // The exit status tells of the broken reading although both outputs are written from the
    // frames before it.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ampgain-report: " + kAdc + ": reading stopped at line " +
                         std::to_string(lines + 1) + ": line of 100000 characters or more\n");
    const auto j = json();
    EXPECT_EQ(j["read"]["stop"], "line too long");
    EXPECT_EQ(j["read"]["stopLine"], lines + 1);
    EXPECT_EQ(j["framesAnalysed"], 10);
    EXPECT_EQ(j["summary"]["channelsFitted"], 32);
    EXPECT_EQ(read_file(out(".pdf")).substr(0, 5), "%PDF-");
}

TEST_F(ReportCommand, NoFrameAnalysedIsAWarningAndAnEmptyReport) {
    GenOptions opt = small_run();
    opt.frames = 0;
    write_run(opt);
    const ProcessResult r = report();
    // An empty run is a warning and not a failure: the status stays 0 and the record and all four
    // pages are still written, with each of the 32 channels flagged.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ampgain-report: warning: no frame analysed in '" + kAdc +
                         "': no channel has a gain\n");
    const auto j = json();
    EXPECT_EQ(j["framesAnalysed"], 0);
    EXPECT_EQ(j["summary"]["flaggedChannels"].size(), 32u);
    EXPECT_EQ(j["channels"][31]["flags"], nlohmann::json::array({"no data"}));
    ASSERT_TRUE(have_poppler(dir()));
    const ProcessResult info = run_in({"pdfinfo", kStem + ".pdf"}, dir());
    EXPECT_NE(info.out.find("Pages:           4\n"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace ampgain::report
