/*
 * Copies the Http section's limits into the engine's server options; a bound of zero or less is
 * not copied, so whatever the options already hold stays in force.
 */
#include "api/admission_conf.h"

#include <algorithm>
#include <string>

#include "api/ops.h"

namespace api {

void SetAdmissionLimits(const conf::HttpConf& http, engine::ServerOptions& options) {
  // The cap is 1 << 20: a configured 5,000,000 becomes 1,048,576.
  if (http.MaxHeaderFields > 0) options.max_header_fields = static_cast<size_t>(std::min<int64_t>(http.MaxHeaderFields, 1 << 20));
  if (http.MaxQueuedPerClient > 0) options.max_queued_per_client = static_cast<size_t>(http.MaxQueuedPerClient);
  if (http.HandlerThreadsPerClient > 0) {
    options.handler_threads_per_client = static_cast<size_t>(http.HandlerThreadsPerClient);
  } else {
    options.fair_thread_share = true;
  }
  if (http.MaxConnsPerProxy > 0) options.max_connections_per_proxy = static_cast<size_t>(http.MaxConnsPerProxy);
  // An operator address past its shares still reaches the probes.
  for (std::string_view path : kOpsPaths) options.operator_routes.push_back("/" + std::string(path));
  if (!http.OperatorAddresses.empty()) {
    auto [operators, err] = engine::TrustedProxies::Parse(http.OperatorAddresses);
    if (err) throw comm::Exception("Http.OperatorAddresses: " + err.Message());
    // Stored only after the error check, so a bad entry leaves options.operators as it was.
    options.operators = std::move(operators);
  }
}

}  // namespace api
