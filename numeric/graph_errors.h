// A graph with a fixed number of points, each with x and y errors; a new graph
// holds its points at (0, 0) with zero errors.
#pragma once

#include <array>
#include <cassert>
#include <span>
#include <string>

namespace ampgain {

struct GraphPoint {
    double x = 0.0;
    double y = 0.0;
    double ex = 0.0;
    double ey = 0.0;
};

class GraphErrors {
  public:
    static constexpr int kMaxPoints = 32;

    GraphErrors() = default;
    // Precondition: 0 <= nPoints <= kMaxPoints.
    explicit GraphErrors(int nPoints) : size_(nPoints) {
        assert(nPoints >= 0 && nPoints <= kMaxPoints);
    }

    // Precondition of the point accessors: 0 <= i < size().
    void set_point(int i, double x, double y) {
        assert(i >= 0 && i < size_);
        points_[i].x = x;
        points_[i].y = y;
    }
    void set_point_error(int i, double ex, double ey) {
        assert(i >= 0 && i < size_);
        points_[i].ex = ex;
        points_[i].ey = ey;
    }
    const GraphPoint& point(int i) const {
        assert(i >= 0 && i < size_);
        return points_[i];
    }
    int size() const { return size_; }
    std::span<const GraphPoint> points() const {
        return {points_.data(), static_cast<std::size_t>(size_)};
    }

    void set_title(std::string title) { title_ = std::move(title); }
    const std::string& title() const { return title_; }
    void set_marker_style(int style) { markerStyle_ = style; }
    int marker_style() const { return markerStyle_; }

  private:
    int size_ = 0;
    int markerStyle_ = 1;
    std::array<GraphPoint, kMaxPoints> points_{};
    std::string title_;
};

}  // namespace ampgain
