// Reading values back from a text exposition.
#pragma once

#include <optional>
#include <sstream>
#include <string>

// The value of the sample written exactly as `series` (a name, or a name with
// its labels in the serialized order, e.g. `x_total{a="1",b="2"}`); nothing
// when the exposition has no such sample.
inline std::optional<double> SeriesValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}
