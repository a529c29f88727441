#include "campaign/campaign_command.h"

#include <csignal>
#include <cstdio>

#include "base/console.h"
#include "campaign/dashboard_command.h"

#ifndef AMPGAIN_VERSION
#define AMPGAIN_VERSION "unknown"
#endif

namespace ampgain::campaign {

Console campaign_console() {
    return Console{stdout, stderr, "ampgain-campaign"};
}

void print_error(const std::string& message) {
    Console console = campaign_console();
    warn(console, "%s", message.c_str());
}

Result<std::unique_ptr<store::Store>> open_store(const std::string& db,
                                                 const store::StoreOptions& options) {
    Result<std::unique_ptr<store::Store>> s = store::Store::open(db, options);
    if (!s) return Error{std::move(s).error().message, kExitStore};
    return s;
}

int campaign_main(int argc, char** argv) {
    CLI::App app{
        "ampgain-campaign: the calibrations of a QA campaign in one database (an SQLite "
        "file or a postgresql:// connection string)",
        "ampgain-campaign"};
    app.set_version_flag("--version", std::string("ampgain-campaign ") + AMPGAIN_VERSION);
    app.require_subcommand(1);
    // A reader of the output that goes away (| head) ends nothing but the output.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit reached makes the write fail (and the transaction
    // roll back with a message) instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    Commands commands;
    // One line per subcommand.
    add_ingest(app, commands);
    add_calibrate(app, commands);
    add_status(app, commands);
    add_history(app, commands);
    add_export(app, commands);
    add_query(app, commands);
    add_migrate(app, commands);
    add_judge(app, commands);
    add_disposition(app, commands);
    add_watch(app, commands);
#ifdef AMPGAIN_WITH_SERVER
    add_serve(app, commands);
    add_token(app, commands);
#endif
    DashboardRequest dashboard;
    commands.push_back({add_dashboard_command(app, dashboard), [&dashboard] {
                            Console console = campaign_console();
                            return run_dashboard(dashboard, console);
                        }});
    // CLI11 would answer a misspelt subcommand with "A subcommand is required".
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (const Command& c : commands)
            known = known || c.app->check_name(argv[1]);
        if (!known) {
            print_error(std::string("unknown subcommand: ") + argv[1]);
            std::fprintf(stderr, "Run with --help for more information.\n");
            return ampgain::kExitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        print_error(e.what());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return ampgain::kExitUsage;
    }
    for (const Command& c : commands) {
        if (!c.app->parsed()) continue;
        // Standard output is not checked: a reader that goes away (| head)
        // ends nothing but the output, and adds no line of ours.
        Console console = campaign_console();
        return end_outcome(console, c.run());
    }
    return ampgain::kExitUsage;
}

}  // namespace ampgain::campaign
