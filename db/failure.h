#pragma once

// How a failed MongoDB operation bears on trying it again.

#include "comm/error.h"

namespace db {

enum class Failure {
  // May succeed later: no server, a time-out, an election, or an error
  // without the driver's numbers.
  kTransient,
  // Refused for what was asked (an invalid namespace, an invalid or too
  // large document, a value of the wrong type): sent again it fails again.
  kPermanent,
};

// Classes an error of the repository operations by the driver's domain and
// code that it carries.
Failure ClassifyFailure(const comm::Error& err);

}  // namespace db
