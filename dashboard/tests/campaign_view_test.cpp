#include "dashboard/campaign_view.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {
    EXPECT_TRUE(true);
}
