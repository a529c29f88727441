/*
 * Finds the report files that belong to a run and turns them into relative, URL-encoded links. A
 * run's file stem is derived from its record path or its ADC file, then matched against a sorted
 * listing of the folder. Listings are kept for the life of the finder, so files written after a
 * folder's first use are not seen.
 */
#include "dashboard/run_files.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/log_naming.h"
#include "dashboard/dashboard_page.h"

namespace ampgain::dashboard {
namespace fs = std::filesystem;

namespace {

// The page number of "<prefix><N>.png", or 0 when the name is not one.
long page_number(const std::string& name, const std::string& prefix) {
    // The strict size test leaves room for at least one character between the prefix and ".png",
    // so the two cannot overlap.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".png") != 0)
        return 0;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // Six digits at most keep the number well inside a long. "page007.png" gives 7, while
    // "page0.png" gives 0 and so counts as no page.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::strtol(digits.c_str(), nullptr, 10);
}

bool is_key(const std::string& key) {
    return key.size() == 16 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Both paths are made absolute and canonical first, so links and ".." do not distort the result;
// weakly_canonical also accepts a folder not yet created. From /data/out, /data/runs/a.pdf becomes
// "../runs/a.pdf".
std::string relative_href(const fs::path& target, const fs::path& fromDir) {
    std::error_code ec;
    const fs::path from = fs::weakly_canonical(fs::absolute(fromDir, ec), ec);
    const fs::path to = fs::weakly_canonical(fs::absolute(target, ec), ec);
    fs::path rel = to.lexically_relative(from);
    // No relative path exists between different roots, such as two drives; the full path is used
    // then.
    if (rel.empty()) rel = to;
    return url_path(rel.generic_string());
}

// The returned reference stays valid as more folders are added, because a std::map does not move
// its entries. A folder that cannot be opened is remembered as empty.
const std::vector<std::string>& PageFinder::listing(const fs::path& dir) {
    const auto [it, added] = listings_.try_emplace(dir.string());
    if (added) {
        std::error_code ec;
        for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec))
            it->second.push_back(d->path().filename().string());
        // The lookups in pages are binary searches and need this order.
        std::sort(it->second.begin(), it->second.end());
    }
    return it->second;
}

std::vector<RunPage> PageFinder::pages(const std::string& recordPath, const std::string& adcFile,
                                       const std::string& chip, const std::string& tag) {
    std::string stem;
    if (recordPath.size() > 5 && recordPath.compare(recordPath.size() - 5, 5, ".json") == 0) {
        stem = recordPath.substr(0, recordPath.size() - 5);
    } else if (!adcFile.empty()) {
        const std::string log = gain_log_path(adcFile, chip.c_str(), tag.c_str());
        // Cuts the four-character ending off the log path to get the stem.
        stem = log.substr(0, log.size() - 4);
    } else {
        return {};
    }
    const fs::path stemPath(stem);
    const fs::path dir = stemPath.has_parent_path() ? stemPath.parent_path() : fs::path(".");
    const std::string name = stemPath.filename().string();
    const std::vector<std::string>& files = listing(dir);

    std::vector<RunPage> pages;
    if (std::binary_search(files.begin(), files.end(), name + ".pdf"))
        pages.push_back({"PDF", relative_href(dir / (name + ".pdf"), outputDir_)});
    // "<stem>-page<N>.png", or "<stem>-<key>-page<N>.png" where the key names
    // the ADC file: its own key when the ADC file is here, else the only key
    // there is (pages of several ADC files are not guessed between).
    const std::string prefix = name + "-";
    std::map<std::string, std::vector<std::pair<long, std::string>>> byKey;
    // In a sorted listing the names sharing a prefix lie together, so the loop can stop at the
    // first that differs.
    for (auto it = std::lower_bound(files.begin(), files.end(), prefix);
         it != files.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) {
        if (const long n = page_number(*it, prefix + "page"); n > 0) {
            // 17 is the 16-character key and the dash after it.
            byKey[""].emplace_back(n, *it);
        } else if (it->size() > prefix.size() + 17 && (*it)[prefix.size() + 16] == '-') {
            const std::string key = it->substr(prefix.size(), 16);
            if (!is_key(key)) continue;
            if (const long k = page_number(*it, prefix + key + "-page"); k > 0)
                byKey[key].emplace_back(k, *it);
        }
    }
    // Pages without a key are kept in any case. Their entry, which the lookup itself may create,
    // must be erased so that byKey.size() counts real keys only.
    std::vector<std::pair<long, std::string>> pngs = std::move(byKey[""]);
    byKey.erase("");
    const std::optional<std::string> own = adcFile.empty() ? std::nullopt : adc_file_key(adcFile);
    // When the run's own key is known but has no pages, nothing is chosen, even if another key has
    // some.
    const auto chosen = own ? byKey.find(*own) : byKey.size() == 1 ? byKey.begin() : byKey.end();
    if (chosen != byKey.end())
        pngs.insert(pngs.end(), chosen->second.begin(), chosen->second.end());
    // Sorting by number puts page 10 after page 2, which the order of names would not.
    std::sort(pngs.begin(), pngs.end());
    for (const auto& [n, file] : pngs)
        pages.push_back({"page " + std::to_string(n), relative_href(dir / file, outputDir_)});
    return pages;
}

}  // namespace ampgain::dashboard
