#pragma once
// ampgain-campaign: the campaign store's command line. Each subcommand adds
// itself with an add_<name>() function (listed in campaign_command.cpp).

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/result.h"
#include "store/store.h"

namespace ampgain::campaign {

// Every subcommand's body returns an Outcome: its Error's message, if any, is
// printed by campaign_main as one "ampgain-campaign: <message>" line and its
// status is the exit status. Exit statuses: 0 success; 1 some records refused
// (ingest) or, for calibrate, 1..100 the number of failed runs (100: 100 or
// more); 255 a command line that does not fit (ampgain::kExitUsage); then:
inline constexpr int kExitStore = 102;  // the database cannot be opened, read or written
inline constexpr int kExitFiles = 103;  // an input cannot be read or an output written

struct Command {
    CLI::App* app;
    std::function<Outcome()> run;
};
using Commands = std::vector<Command>;

// "ampgain-campaign: <message>" on standard error, its control bytes escaped:
// the messages a command prints and goes on after.
void print_error(const std::string& message);
// The console of the program's messages ("ampgain-campaign: ...").
Console campaign_console();

// The store at `db`, or why not with kExitStore.
Result<std::unique_ptr<store::Store>> open_store(const std::string& db,
                                                 const store::StoreOptions& options);

void add_ingest(CLI::App& app, Commands& commands);
void add_calibrate(CLI::App& app, Commands& commands);
void add_status(CLI::App& app, Commands& commands);
void add_history(CLI::App& app, Commands& commands);
void add_export(CLI::App& app, Commands& commands);
void add_query(CLI::App& app, Commands& commands);
void add_migrate(CLI::App& app, Commands& commands);
void add_judge(CLI::App& app, Commands& commands);
void add_disposition(CLI::App& app, Commands& commands);
void add_watch(CLI::App& app, Commands& commands);
#ifdef AMPGAIN_WITH_SERVER
void add_serve(CLI::App& app, Commands& commands);
void add_token(CLI::App& app, Commands& commands);
#endif

int campaign_main(int argc, char** argv);

}  // namespace ampgain::campaign
