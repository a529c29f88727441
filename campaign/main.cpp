// ampgain-campaign: the campaign's commands.
#include <CLI/CLI.hpp>
#include <csignal>

#include "campaign/dashboard_command.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ampgain::Console console;
    console.program = "ampgain-campaign";
    CLI::App app{"ampgain-campaign: the results of a QA campaign"};
    app.require_subcommand(1);
    app.set_version_flag("--version", AMPGAIN_VERSION);
    ampgain::campaign::DashboardRequest dashboard;
    CLI::App* dashboardCommand = ampgain::campaign::add_dashboard_command(app, dashboard);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "ampgain-campaign: %s\n", e.what());
        return ampgain::kExitUsage;
    }
    if (*dashboardCommand) return ampgain::campaign::run_dashboard(dashboard, console);
    return ampgain::kExitUsage;
}
