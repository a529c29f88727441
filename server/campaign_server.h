#pragma once
// The campaign served over HTTP: the page (a web application) and the JSON
// API under /api/v1/ it reads, answered from the database on demand.

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"

namespace ampgain::server {

struct ServeOptions {
    std::string database;  // an SQLite file or a postgresql:// connection string
    std::string host = "127.0.0.1";
    int port = 8080;                // 0: any free port
    std::string certFile, keyFile;  // TLS when both are given
    std::string reportsDir;         // the report files served under /reports/; none when empty
    std::string limitsFile;         // the cuts drawn; else each run's own when still there
    bool allowUpload = false;       // POST /api/v1/records with a station's token
    std::size_t maxBodyBytes = 8u << 20;
    int timeoutSeconds = 10;  // to read a request, to write an answer
    int pollSeconds = 5;      // how often the page asks for what is new
    int connections = 4;      // database connections (and worker threads)
};

// "HOST:PORT" (an IPv6 host in brackets) into the options; fails with why not.
Result<void> parse_listen(const std::string& text, ServeOptions& options);

class CampaignServer {
  public:
    ~CampaignServer();
    // Opens the database (read-only, and one writable connection for uploads
    // when they are allowed) and binds the address; fails with the reason.
    static Result<std::unique_ptr<CampaignServer>> create(const ServeOptions& options);
    int port() const;
    std::string url() const;
    // Answers requests until stop() (from another thread).
    void run();
    void stop();

  private:
    CampaignServer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ampgain::server
