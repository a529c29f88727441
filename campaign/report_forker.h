#pragma once
// The processes that make calibrate's reports. One small process, forked
// before calibrate reads and stores any record, forks a child for each run on
// request and tells how it ended; calibrate itself never forks while it holds
// the records, whose memory would be copied for every run.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ampgain::campaign {

class ReportForker {
  public:
    ReportForker() = default;
    // Ends the forker once its children have ended.
    ~ReportForker();
    ReportForker(const ReportForker&) = delete;
    ReportForker& operator=(const ReportForker&) = delete;

    // Fails when the forker cannot be started.
    Result<void> start();

    // A child that runs `report` with `args` (ampgain-report's arguments), or
    // this program's own copy of ampgain-report when `report` is "": its
    // standard output to /dev/null, its standard error into `errPath`. It
    // ends with calibrate, however calibrate ends (SIGTERM, on which the
    // report removes its temporary files). Fails when the forker is gone.
    Result<void> run(int id, const std::string& report, const std::vector<std::string>& args,
                     const std::string& errPath);

    struct Ended {
        int id = 0;
        int wstatus = 0;  // as waitpid gives it; -1: the child could not be forked
    };
    // The next child to end; none when the forker is gone.
    std::optional<Ended> wait();

  private:
    int socket_ = -1;
    pid_t pid_ = -1;
};

}  // namespace ampgain::campaign
