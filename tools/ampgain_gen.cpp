// ampgain-gen: writes a synthetic test-pulse run; see gen_usage().
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "tools/adc_gen.h"

namespace {

ampgain::Console gConsole{stdout, stderr, "ampgain-gen"};

ampgain::Error write_error(const std::string& path, int err) {
    return ampgain::fail("cannot write '%s': %s", path.c_str(), std::strerror(err));
}

ampgain::Outcome generate(int argc, char** argv) {
    // The views point into argv, which outlives the command; the program name is skipped.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    ampgain::Result<ampgain::GenCommand> parsed = ampgain::parse_gen_command(args);
    if (!parsed) {
        ampgain::warn(gConsole, "%s", parsed.error().message.c_str());
        std::fputs("Try 'ampgain-gen --help'.\n", stderr);
        // The reason is already on stderr, so the error carries the code 2 and no text.
        return ampgain::Error{"", 2};
    }
    const ampgain::GenCommand& cmd = *parsed;
    if (cmd.help) {
        const std::string_view usage = ampgain::gen_usage();
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        if (std::fflush(stdout) != 0) return ampgain::Error{"", 1};
        return {};
    }

    const bool toStdout = cmd.outPath == "-";
    const std::string shownPath = toStdout ? "standard output" : cmd.outPath;
    // Mode "wb" keeps the line ends chosen by the options unchanged on platforms that translate
    // "\n".
    std::FILE* out = toStdout ? stdout : std::fopen(cmd.outPath.c_str(), "wb");
    if (out == nullptr)
        return ampgain::fail("cannot open '%s': %s", cmd.outPath.c_str(), std::strerror(errno));
    // The generator writes 1 MiB blocks; a stdio buffer would only add a copy.
    std::setvbuf(out, nullptr, _IONBF, 0);
    // Cleared so that a value left by an earlier call is not reported as the cause; a failure that
    // sets no errno is shown as EIO.
    errno = 0;
    if (!ampgain::generate_run(cmd.options, out)) {
        // Copied before fclose, which may change errno.
        const int err = errno != 0 ? errno : EIO;
        if (!toStdout) std::fclose(out);
        return write_error(shownPath, err);
    }
    errno = 0;
    // A write error can surface as late as the close, so a failed close fails the run too.
    // Standard output is closed here as well: nothing may be printed to it afterwards.
    if (std::fclose(out) != 0) return write_error(shownPath, errno != 0 ? errno : EIO);
    return {};
}

// Its writes report their own failures: standard output is not checked again.
int run(int argc, char** argv) {
    return ampgain::end_outcome(gConsole, generate(argc, argv));
}

}  // namespace

int main(int argc, char** argv) {
    return ampgain::guarded_main("ampgain-gen", run, argc, argv);
}
