// ampgain-records-gen DIR [--chips N] [--runs R] [--seed S] [--all-fail]
//                         [--hostile] [--pages] [--halves]
//                         [--limits FILE]
// Writes a generated campaign of JSON records into DIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acceptance/limits.h"
#include "base/console.h"
#include "tools/records_gen.h"

namespace {

ampgain::Console gConsole{stdout, stderr, "ampgain-records-gen"};

ampgain::Outcome generate(int argc, char** argv) {
    ampgain::tools::CampaignPlan plan;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches no branch below and ends as an
        // unknown argument: "DIR --chips" fails with code 2.
        const bool hasValue = i + 1 < argc;
        if (a == "--chips" && hasValue) {
            // atoi reads text that is no number as 0, which gives an empty campaign here and the
            // usage text for --runs.
            plan.chips = std::atoi(argv[++i]);
        } else if (a == "--runs" && hasValue) {
            plan.runsPerChip = std::atoi(argv[++i]);
        } else if (a == "--seed" && hasValue) {
            plan.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--all-fail") {
            plan.allFail = true;
        } else if (a == "--hostile") {
            plan.hostile = true;
        } else if (a == "--pages") {
            plan.pages = true;
        } else if (a == "--limits" && hasValue) {
            plan.limitsPath = argv[++i];
            // Read here so that a bad limits file stops the program before any record is written;
            // the hash is copied into each record.
            const ampgain::Result<ampgain::acceptance::Limits> limits =
                ampgain::acceptance::read_limits(plan.limitsPath);
            if (!limits) return limits.error();
            plan.limitsHash = limits->hash;
        } else if (a == "--halves") {
            plan.halves = true;
        } else if (dir.empty() && a[0] != '-') {
            // The first argument without a dash is the directory; a second one falls through to
            // the error.
            dir = a;
        } else {
            return ampgain::fail_with(2, "unknown argument '%s'", argv[i]);
        }
    }
    // Checked after the loop because the arguments may come in any order. Zero chips are allowed,
    // but each chip needs at least one run.
    if (dir.empty() || plan.chips < 0 || plan.runsPerChip < 1) {
        std::fprintf(stderr,
                     "usage: ampgain-records-gen DIR [--chips N] [--runs R] [--seed S] "
                     "[--all-fail] [--hostile] [--pages] [--halves] [--limits FILE]\n");
        return ampgain::Error{"", 2};
    }
    return ampgain::tools::write_campaign(dir, plan);
}

int run(int argc, char** argv) {
    return ampgain::end_outcome(gConsole, generate(argc, argv));
}

}  // namespace

int main(int argc, char** argv) {
    return ampgain::guarded_main("ampgain-records-gen", run, argc, argv);
}
