#pragma once

#include "core/job.h"

namespace cli {

// While it lives, SIGINT and SIGTERM only ask the job to cancel, so that the
// run stops at its next check and cleans up after itself. A second signal
// ends the process at once, as if there were no handler. Once it is gone
// the run is over: a signal that comes while the process exits is noted and
// leaves the exit code of the finished run as it is.
class CancelOnSignal {
 public:
  explicit CancelOnSignal(core::Job& job);
  ~CancelOnSignal();
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;

  // The signal that asked for the cancel, 0 while none came.
  int signal() const;
};

}  // namespace cli
