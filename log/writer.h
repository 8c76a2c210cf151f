#pragma once

#include <string_view>

#include "comm/error.h"

namespace logging {

// A destination of whole log lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual comm::Error Write(std::string_view data) = 0;
};

}  // namespace logging
