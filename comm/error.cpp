/*
 * Gives errors their message text and their wrapping, which builds a new state because copies
 * share the old one.
 */
#include "comm/error.h"

namespace comm {

const std::string& Error::Message() const {
  // Lets the empty error return a reference that outlives the call.
  static const std::string none;
  return state_ ? state_->message : none;
}

Error Error::Wrap(const std::string& prefix) const {
  if (!state_) return {};
  Error wrapped;
  wrapped.state_ = std::make_shared<const State>(State{prefix + ": " + state_->message, state_->code, state_->origin});
  return wrapped;
}

}  // namespace comm
