#pragma once

// A last line on standard error for every end of the process that would
// otherwise say nothing: a signal whose default ends it, std::terminate, an
// exit() called from a library. A write to a closed socket or pipe fails
// with EPIPE instead of ending the process.

namespace comm {

// Call first in main, after InstallSignalRelay. Signals whose default
// dumps core still do so; where the system hands dumps to a collector, the
// soft core limit is raised to the hard one.
void InstallLastWords();

// The service's own exits, which print their reason themselves, call this
// first, so that no second line follows theirs.
void ExitExplained();

}  // namespace comm
