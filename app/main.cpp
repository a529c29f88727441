#include <csignal>

#include "base/console.h"
#include "driver/command_line.h"

namespace {

constexpr ampgain::UsageText kUsage = {
    "./ampgain.exe chipstring config adcfilename",
    "./ampgain.exe 100000 20mV_calib-odd "
    "/home/tpc/robot/20180725/123510_korvo100000/"
    "123510_korvo100000_qorbe00_link00_20mV_calib-odd_adc.txt",
};

}  // namespace

namespace {

int run(int argc, char** argv) {
    // A reader of the console lines that goes away must not cost the
    // calibration: writes to it fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    ampgain::Console console;
    return ampgain::run_command_line(argc, argv, console, kUsage);
}

}  // namespace

int main(int argc, char** argv) {
    return ampgain::guarded_main("ampgain", run, argc, argv);
}
