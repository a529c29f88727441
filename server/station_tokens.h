#pragma once
// The stations' upload tokens: random, shown once, kept only as a hash.

#include <string>

#include "base/result.h"

namespace ampgain::server {

// 32 random bytes from the system as 64 hex digits with a prefix; fails when
// the system gives none.
Result<std::string> new_token();
// SHA-256 of the token, 64 hex digits.
std::string token_hash(const std::string& token);
// Station names a token may carry: 1 to 64 letters, digits, '-', '_', '.'.
bool valid_station_name(const std::string& station);

}  // namespace ampgain::server
