// ampgain-records-gen DIR [--chips N] [--runs R] [--seed S] [--all-fail]
//                         [--hostile] [--pages] [--halves]
//                         [--limits FILE]
// Writes a generated campaign of JSON records into DIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acceptance/limits.h"
#include "tools/records_gen.h"

int main(int argc, char** argv) {
    ampgain::tools::CampaignSpec spec;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--chips" && hasValue) {
            spec.chips = std::atoi(argv[++i]);
        } else if (a == "--runs" && hasValue) {
            spec.runsPerChip = std::atoi(argv[++i]);
        } else if (a == "--seed" && hasValue) {
            spec.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--all-fail") {
            spec.allFail = true;
        } else if (a == "--hostile") {
            spec.hostile = true;
        } else if (a == "--pages") {
            spec.pages = true;
        } else if (a == "--limits" && hasValue) {
            spec.limitsPath = argv[++i];
            ampgain::acceptance::Limits limits;
            if (const std::string e = ampgain::acceptance::read_limits(spec.limitsPath, limits);
                !e.empty()) {
                std::fprintf(stderr, "ampgain-records-gen: %s\n", e.c_str());
                return 1;
            }
            spec.limitsHash = limits.hash;
        } else if (a == "--halves") {
            spec.halves = true;
        } else if (dir.empty() && a[0] != '-') {
            dir = a;
        } else {
            std::fprintf(stderr, "ampgain-records-gen: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    if (dir.empty() || spec.chips < 0 || spec.runsPerChip < 1) {
        std::fprintf(stderr,
                     "usage: ampgain-records-gen DIR [--chips N] [--runs R] [--seed S] "
                     "[--all-fail] [--hostile] [--pages] [--halves] [--limits FILE]\n");
        return 2;
    }
    const std::string failure = ampgain::tools::write_campaign(dir, spec);
    if (!failure.empty()) {
        std::fprintf(stderr, "ampgain-records-gen: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
