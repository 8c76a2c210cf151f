#pragma once

#include <string_view>

#include "comm/error.h"
#include "comm/time.h"

namespace api {

// Parses "2006-01-02 15:04:05" as UTC: four-digit year, two-digit month and
// day, an hour of one or two digits, two-digit minute and second, optionally a
// fraction after a point or a comma, and nothing else.
comm::Result<comm::Time> ParseRequestTime(std::string_view text);

}  // namespace api
