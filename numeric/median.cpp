/*
 * Selects medians by partial ordering instead of a full sort, working on a copy so the caller's
 * values keep their order.
 */
#include "numeric/median.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ampgain {

std::optional<double> median(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    const std::size_t mid = values.size() / 2;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(mid);
    std::nth_element(values.begin(), middle, values.end());
    const double upper = *middle;
    if (values.size() % 2 == 1) return upper;
    // Everything before middle is no larger than upper but unsorted, so its maximum is the lower
    // middle value: {4, 1, 3, 2} gives 0.5 * (2 + 3) = 2.5.
    return 0.5 * (*std::max_element(values.begin(), middle) + upper);
}

std::optional<double> median_absolute_deviation(const std::vector<double>& values, double centre) {
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (const double v : values)
        deviations.push_back(std::fabs(v - centre));
    return median(std::move(deviations));
}

}  // namespace ampgain
