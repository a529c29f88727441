// Times as the records and the database write them: UTC, "2026-03-01T08:00:00Z".
#pragma once

#include <ctime>
#include <string>

namespace ampgain {

// `t` in UTC; "" when it has no calendar date.
std::string utc_time(std::time_t t);

// Now, as utc_time gives it.
std::string utc_now();

}  // namespace ampgain
