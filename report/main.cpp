#include <csignal>

#include "base/console.h"
#include "report/report_command.h"
#include "report/report_pages.h"

namespace {

int run(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a console reader that goes away must not cost the report
    ampgain::Console console;
    const int status = ampgain::report::run_report_command_line(argc, argv, console);
    ampgain::report::release_drawing_caches();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return ampgain::guarded_main("ampgain-report", run, argc, argv);
}
