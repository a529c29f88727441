#include <csignal>

#include "app/command_line.h"

int main(int argc, char** argv) {
    // A reader of the console lines that goes away must not cost the
    // calibration: writes to it fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    ampgain::Console console;
    return ampgain::run_command_line(argc, argv, console);
}
