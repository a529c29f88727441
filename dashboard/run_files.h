// Where the report's pages of a run are, as links from the dashboard's folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hashing.h"
#include "dashboard/campaign_view.h"

namespace ampgain::dashboard {

// The report's files of a run that exist: "<stem>.pdf" and the PNG pages
// "<stem>-<key>-page<N>.png" (in page order; see adc_file_key), where the stem is the JSON record's
// path without ".json", or, when the record's place is not known, the one
// the report derives from the ADC file, chip and tag. Links are relative to
// `outputDir` and URL-encoded. Each folder is listed once.
class PageFinder {
  public:
    explicit PageFinder(std::filesystem::path outputDir) : outputDir_(std::move(outputDir)) {}
    std::vector<RunPage> pages(const std::string& recordPath, const std::string& adcFile,
                               const std::string& chip, const std::string& tag);

  private:
    const std::vector<std::string>& listing(const std::filesystem::path& dir);
    std::filesystem::path outputDir_;
    std::map<std::string, std::vector<std::string>> listings_;  // sorted file names
};

// `target` as a relative URL from the folder `fromDir`.
std::string relative_href(const std::filesystem::path& target,
                          const std::filesystem::path& fromDir);

}  // namespace ampgain::dashboard
