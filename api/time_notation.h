#pragma once

#include <string_view>

#include "comm/error.h"
#include "comm/time.h"

namespace api {

// Parses YYYY-MM-DD HH:MM:SS (e.g. "2022-10-20 09:35:10") as UTC: four-digit
// year, two-digit month and day, an hour of one or two digits, two-digit
// minute and second, optionally a fraction after a point or a comma, and
// nothing else. A failure's message names the part that was expected.
comm::Result<comm::Time> ParseRequestTime(std::string_view text);

}  // namespace api
