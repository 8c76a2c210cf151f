#pragma once

#include <chrono>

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

// The exit after a signal may come up to `limit` after it (never less than
// one second; at least a second is always waited): from one second on, it
// comes as soon as FinishSignalStop is called.
void SetSignalStopLimit(std::chrono::milliseconds limit);

// For the owner of the orderly stop, once it is done: the relay's thread
// ends the process with status 1 once one second has passed since the
// signal; the caller waits for that (joins the relay's thread).
[[noreturn]] void FinishSignalStop();

}  // namespace comm
