// `serve`: the campaign over HTTP; `token`: the stations' upload tokens.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "base/console.h"
#include "campaign/campaign_command.h"
#include "server/campaign_server.h"
#include "server/station_tokens.h"
#include "store/campaign_queries.h"

namespace ampgain::campaign {
namespace {

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

// Declares the options and queues the body that runs the server. The body blocks until a signal
// arrives or the listener fails, and uses two threads of its own: the caller's in run() and one
// that waits for the signal.
void add_serve(CLI::App& app, Commands& commands) {
    auto* sub =
        app.add_subcommand("serve",
                           "serve the campaign as a web application and a JSON API under /api/v1/ "
                           "(read-only unless --allow-uploads)");
    struct Args {
        server::ServeOptions options;
        std::string listen = "127.0.0.1:8080";
    };
    // Shared with the queued body: the parser writes into these fields after this function has
    // returned, so they cannot be locals.
    auto a = std::make_shared<Args>();
    sub->add_option("DB", a->options.database, "SQLite file or postgresql:// connection string")
        ->required();
    sub->add_option("--listen", a->listen,
                    "HOST:PORT to listen on (port 0: any free one); loopback by default")
        ->capture_default_str();
    sub->add_option("--cert", a->options.certFile, "TLS certificate (PEM), with --key");
    sub->add_option("--key", a->options.keyFile, "TLS private key (PEM), with --cert");
    sub->add_option("--reports", a->options.reportsDir,
                    "folder whose report PDF and PNG files may be served (nothing outside it)");
    sub->add_option("--limits", a->options.limitsFile,
                    "limits file whose cuts are drawn (default: each run's own, if unchanged)");
    sub->add_flag("--allow-uploads", a->options.allowUpload,
                  "accept POST /api/v1/records from stations with a token");
    // From 1 byte to 64 MiB (64 shifted left by 20 is 67108864).
    sub->add_option("--max-body", a->options.maxBodyBytes, "largest request body in bytes")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{64} << 20));
    sub->add_option("--timeout", a->options.timeoutSeconds,
                    "seconds to read a request or write an answer")
        ->capture_default_str()
        ->check(CLI::Range(1, 600));
    sub->add_option("--poll", a->options.pollSeconds, "seconds between the page's live updates")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    sub->add_option("--connections", a->options.connections,
                    "database connections and worker threads")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    commands.push_back(
        {sub, [a]() -> Outcome {
             // A copy, so that parse_listen works on the options of this run and leaves the parsed
             // arguments as they were.
             server::ServeOptions o = a->options;
             if (const Result<void> listen = server::parse_listen(a->listen, o); !listen)
                 return Error{listen.error().message, kExitUsage};
             // The signals are taken by one thread that stops the server.
             sigset_t stopSignals;
             sigemptyset(&stopSignals);
             sigaddset(&stopSignals, SIGINT);
             sigaddset(&stopSignals, SIGTERM);
             // New threads inherit this mask, so the signals are blocked before the server is
             // created and the stopper started. A thread without the mask could take SIGTERM with
             // its default action and end the process without a stop().
             pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
             Result<std::unique_ptr<server::CampaignServer>> created =
                 server::CampaignServer::create(o);
             if (!created) {
                 const std::string& error = created.error().message;
                 // The status is chosen from the message's wording: one that contains "listen"
                 // gives kExitFiles, any other kExitStore. Rewording the server's messages can
                 // therefore change the exit status.
                 return Error{error,
                              error.find("listen") != std::string::npos ? kExitFiles : kExitStore};
             }
             std::unique_ptr<server::CampaignServer> srv = std::move(*created);
             // Only a warning: serving goes on. It is judged on the parsed host, and a certificate
             // silences it.
             if (!is_loopback(o.host) && o.certFile.empty())
                 print_error("warning: listening on " + o.host +
                             " without TLS: tokens and data travel in clear");
             std::printf("ampgain-campaign: serving %s\n", srv->url().c_str());
             // run() blocks next, so without the flush a program reading this through a pipe might
             // not see the URL while the server is up.
             std::fflush(stdout);
             // Captures by reference, so stopSignals and srv must outlive the thread; the join
             // before returning ensures that.
             std::thread stopper([&] {
                 int sig = 0;
                 sigwait(&stopSignals, &sig);
                 srv->stop();
             });
             srv->run();
             // Stopped by a signal, or the listener failed: wake the
             // stopper either way.
             pthread_kill(stopper.native_handle(), SIGTERM);
             // Joined while srv still exists, since the stopper calls stop() on it. Destroying a
             // thread that was not joined would also end the program.
             stopper.join();
             return {};
         }});
}

// Both actions share the name check and the opened store; revoke returns early, and what follows
// it is create.
void add_token(CLI::App& app, Commands& commands) {
    auto* sub = app.add_subcommand(
        "token", "create or revoke a station's upload token (kept only as a hash)");
    auto db = std::make_shared<std::string>();
    auto action = std::make_shared<std::string>();
    auto station = std::make_shared<std::string>();
    sub->add_option("DB", *db, "SQLite file or postgresql:// connection string")->required();
    sub->add_option("ACTION", *action, "create or revoke")
        ->required()
        ->check(CLI::IsMember({"create", "revoke"}));
    sub->add_option("STATION", *station, "the station's name (letters, digits, - _ .)")->required();
    commands.push_back(
        {sub, [db, action, station]() -> Outcome {
             // Checked before the store is opened, so a bad name is a usage error and the database
             // is not touched.
             if (!server::valid_station_name(*station))
                 return Error{"a station's name is 1 to 64 letters, digits, '-', '_' or '.'",
                              kExitUsage};
             Result<std::unique_ptr<store::Store>> opened = open_store(*db, {});
             if (!opened) return std::move(opened).error();
             const std::unique_ptr<store::Store> s = std::move(*opened);
             if (*action == "revoke") {
                 const Result<int> revoked = store::revoke_station_tokens(*s, *station);
                 if (!revoked) return Error{revoked.error().message, kExitStore};
                 // A count of 1 prints "1 token of ...", 0 prints "0 tokens of ..."; neither is an
                 // error.
                 const int n = *revoked;
                 std::printf("%d token%s of %s revoked\n", n, n == 1 ? "" : "s", station->c_str());
                 return {};
             }
             // Reached only for "create", since the parser lets no third action through.
             const Result<std::string> made = server::new_token();
             if (!made) return Error{made.error().message, kExitStore};
             const std::string& token = *made;
             // The hash is stored before the token is printed, so a token that the store did not
             // take is never shown.
             if (const Result<void> added =
                     store::add_station_token(*s, *station, server::token_hash(token));
                 !added)
                 return Error{added.error().message, kExitStore};
             // Shown once: the database keeps only its hash.
             std::printf("%s\n", token.c_str());
             return {};
         }});
}

}  // namespace ampgain::campaign
