/*
 * Accumulates a count, sum and sum of squares per bin, from which means and their errors are
 * computed on request.
 */
#include "numeric/profile.h"

#include <cassert>
#include <cmath>
#include <utility>

namespace ampgain {

Profile::Profile(std::string name, std::string title, int nBins, double lo, double hi)
    : name_(std::move(name)), title_(std::move(title)), nBins_(nBins), lo_(lo), hi_(hi) {
    assert(nBins >= 1 && nBins <= kMaxBins && lo < hi);
}

int Profile::find_bin(double x) const {
    if (x < lo_) return 0;
    if (!(x < hi_)) return nBins_ + 1;  // also NaN
    // The cast rounds down since x >= lo_ here: with 4 bins over [0, 8), x = 5 gives 1 + int(2.5)
    // = 3.
    return 1 + static_cast<int>(nBins_ * (x - lo_) / (hi_ - lo_));
}

void Profile::fill(double x, double y) {
    ++entries_;
    const int b = find_bin(x);
    n_[b] += 1.0;
    s_[b] += y;
    q_[b] += y * y;
}

double Profile::bin_content(int b) const {
    assert(b >= 0 && b <= nBins_ + 1);
    return n_[b] == 0.0 ? 0.0 : s_[b] / n_[b];
}

double Profile::bin_error(int b) const {
    assert(b >= 0 && b <= nBins_ + 1);
    if (n_[b] == 0.0) return 0.0;
    const double m = s_[b] / n_[b];
    // Values 1 and 3 give sqrt(|5 - 4|) / sqrt(2) = 0.71; fabs avoids a NaN when rounding leaves
    // the variance just below zero.
    return std::sqrt(std::fabs(q_[b] / n_[b] - m * m)) / std::sqrt(n_[b]);
}

}  // namespace ampgain
