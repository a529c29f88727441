#include "app/command_line.h"

int main(int argc, char** argv) {
    ampgain::Console console;
    return ampgain::run_command_line(argc, argv, console);
}
