#pragma once

#include "comm/context.h"

namespace comm {

// From the first call on, SIGINT and SIGTERM end the process: every context
// given to CancelOnSignal is cancelled, and one second later the process
// exits with status 1 once its printed lines are written. The calling thread,
// and every thread it starts afterwards, no longer takes the two signals, so
// that none of their system calls is interrupted; call it first in main.
void InstallSignalRelay();

// Cancels `ctx` when a signal arrives (at once if one already has);
// installs the relay if need be.
void CancelOnSignal(ContextPtr ctx);

}  // namespace comm
