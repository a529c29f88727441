#include "numeric/median.h"

#include <gtest/gtest.h>

namespace ampgain {
namespace {

TEST(Median, OddEvenAndEmpty) {
    EXPECT_EQ(median({3.0, 1.0, 2.0}), 2.0);
    // Even count: the two middle values, whatever order they come in.
    EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
    EXPECT_EQ(median({2.0, 9.0, 1.0, 8.0, 3.0, 7.0}), 5.0);
    EXPECT_EQ(median({7.5}), 7.5);
    EXPECT_FALSE(median({}).has_value());
}

TEST(Median, AbsoluteDeviationIsAboutTheGivenCentre) {
    // |v - 10|: 2, 1, 0, 1, 30.
    EXPECT_EQ(median_absolute_deviation({8.0, 9.0, 10.0, 11.0, 40.0}, 10.0), 1.0);
    EXPECT_EQ(median_absolute_deviation({8.0, 9.0, 10.0, 11.0, 40.0}, 0.0), 10.0);
    EXPECT_FALSE(median_absolute_deviation({}, 1.0).has_value());
}

}  // namespace
}  // namespace ampgain
