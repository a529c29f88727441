// Accumulators of a long stream of values, sound over millions of entries: the
// frame analysis adds to them once per frame and channel, with no allocation
// and no division.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace ampgain {

// Mean and spread of a stream of values, by sums about a shift (the first
// value), so that a large common offset cancels before anything is squared.
// Requires finite values whose deviations from the first value square to a
// finite double (any int32 sample or mean of samples qualifies).
class ShiftedSums {
  public:
    void add(double x) {
        if (n_ == 0) shift_ = x;
        const double d = x - shift_;
        s_ += d;
        q_ += d * d;
        ++n_;
    }

    std::int64_t count() const { return n_; }
    // Mean of the values; requires count() > 0.
    double mean() const { return shift_ + s_ / static_cast<double>(n_); }
    // Root mean square about the mean, over n; 0 for no value.
    double rms() const { return n_ > 0 ? std::sqrt(sum_squares() / static_cast<double>(n_)) : 0.0; }
    // The sample standard deviation, over n - 1; none with fewer than two values.
    std::optional<double> sample_sd() const {
        if (n_ < 2) return std::nullopt;
        return std::sqrt(sum_squares() / static_cast<double>(n_ - 1));
    }

  private:
    // Sum of squared deviations from the mean; rounding can leave it just
    // below zero, which means zero.
    double sum_squares() const {
        const double ss = q_ - s_ * s_ / static_cast<double>(n_);
        return ss > 0.0 ? ss : 0.0;
    }

    std::int64_t n_ = 0;
    double shift_ = 0.0;
    double s_ = 0.0;
    double q_ = 0.0;
};

// Mean of integer samples that arrive in groups (frames), and their spread
// about each group's own mean, pooled over the groups: free of any drift from
// group to group. The mean is an exact integer sum; each group's squared
// deviations are summed about that group's mean, and the pooled variance is
// their total over the total degrees of freedom (n - 1 per group).
// Requires int32 samples and fewer than 2^32 of them in all (the integer sum
// then fits in 64 bits); add_group requires n >= 1.
class PooledSpread {
  public:
    template <class Sample>
    void add_group(const Sample* x, int n, double groupMean) {
        std::int64_t sum = 0;
        double ss = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += x[i];
            const double d = static_cast<double>(x[i]) - groupMean;
            ss += d * d;
        }
        add_group_sums(sum, n, ss);
    }

    // add_group from the group's sum and its squared deviations about its
    // mean, added in sample order from 0.0 (as add_group adds them).
    void add_group_sums(std::int64_t sum, int n, double squares) {
        sum_ += sum;
        samples_ += n;
        ss_ += squares;
        dof_ += n - 1;
    }

    std::int64_t samples() const { return samples_; }
    std::int64_t degrees_of_freedom() const { return dof_; }
    // Mean of every sample; requires samples() > 0.
    double mean() const { return static_cast<double>(sum_) / static_cast<double>(samples_); }
    // Pooled within-group standard deviation; none without a degree of freedom.
    std::optional<double> rms() const {
        if (dof_ == 0) return std::nullopt;
        return std::sqrt(ss_ / static_cast<double>(dof_));
    }

  private:
    std::int64_t sum_ = 0;
    std::int64_t samples_ = 0;
    std::int64_t dof_ = 0;
    double ss_ = 0.0;
};

}  // namespace ampgain
