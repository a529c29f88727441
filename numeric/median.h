// Medians of a chip's worth of values: the middle value, or the mean of the
// two middle ones for an even count.
#pragma once

#include <optional>
#include <vector>

namespace ampgain {

// Scales a median absolute deviation to the sigma of a normal distribution.
inline constexpr double kMadToSigma = 1.4826;

// None for no value.
std::optional<double> median(std::vector<double> values);

// The median of |v - centre| over the values; none for no value.
std::optional<double> median_absolute_deviation(const std::vector<double>& values, double centre);

}  // namespace ampgain
