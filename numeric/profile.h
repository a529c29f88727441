// A one-dimensional profile: per bin the mean of the values filled into it and
// the error on that mean. Bins are numbered 1..nBins; bin 0 is underflow and
// bin nBins + 1 overflow. Sums are plain doubles in fill order, so results are
// reproducible to the last digit.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string>

namespace ampgain {

class Profile {
  public:
    static constexpr int kMaxBins = 32;

    Profile() = default;
    // Precondition: 1 <= nBins <= kMaxBins, lo < hi.
    Profile(std::string name, std::string title, int nBins, double lo, double hi);

    int find_bin(double x) const;
    void fill(double x, double y);
    // fill(x, y) for an integer x of a profile booked with unit-wide bins from
    // lo = -0.5, whose bin is then x + 1. Precondition: 0 <= x < nBins.
    void fill_integer(int x, double y) {
        assert(x >= 0 && x < nBins_);
        ++entries_;
        const int b = x + 1;
        n_[b] += 1.0;
        s_[b] += y;
        q_[b] += y * y;
    }

    // Adds `count` fills of bin b whose values sum to `sum` and their squares
    // to `sumSq`, added up elsewhere in fill order: on a bin not filled before,
    // bit for bit the same as those fills. Precondition: 0 <= b <= nBins + 1.
    void add_bin_sums(int b, double count, double sum, double sumSq) {
        assert(b >= 0 && b <= nBins_ + 1);
        entries_ += static_cast<std::int64_t>(count);
        n_[b] += count;
        s_[b] += sum;
        q_[b] += sumSq;
    }

    double entries() const { return static_cast<double>(entries_); }
    // Mean of bin b, 0 for an empty bin. Precondition: 0 <= b <= nBins + 1.
    double bin_content(int b) const;
    // Error on the mean of bin b, 0 for an empty bin. Same precondition.
    double bin_error(int b) const;
    double bin_count(int b) const {
        assert(b >= 0 && b <= nBins_ + 1);
        return n_[b];
    }

    int bins() const { return nBins_; }
    const std::string& name() const { return name_; }
    const std::string& title() const { return title_; }

  private:
    std::string name_;
    std::string title_;
    int nBins_ = 0;
    double lo_ = 0.0;
    double hi_ = 1.0;
    std::int64_t entries_ = 0;
    std::array<double, kMaxBins + 2> n_{};
    std::array<double, kMaxBins + 2> s_{};
    std::array<double, kMaxBins + 2> q_{};
};

}  // namespace ampgain
