#pragma once

// The standard process metrics (resident and virtual memory, descriptors,
// threads, CPU seconds, start time), read from /proc/self at each call.

#include <prometheus/metric_family.h>

#include <vector>

namespace metrics {

std::vector<prometheus::MetricFamily> ProcessFamilies();

// A family of one unlabelled counter or gauge.
prometheus::MetricFamily OneValueFamily(const char* name, const char* help, prometheus::MetricType type, double value);

}  // namespace metrics
