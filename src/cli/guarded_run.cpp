/*
 * Runs a command under one set of handlers, so that a failure ends as a line on standard error and
 * an exit code. The job sends its progress to the console, and the signal handling gets the same
 * job before the command starts. When nothing is thrown, the command's own return value is the
 * exit code.
 */
#include "cli/guarded_run.h"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "cli/cancel_on_signal.h"
#include "cli/exit_codes.h"
#include "core/error.h"

namespace cli {

int guardedRun(const std::function<int(core::Job&, ConsoleProgress&)>& command,
               const char* cancelled, bool keepStandardOutput) {
  if (!keepStandardOutput) {
    // The libraries print notes of their own on standard output, which is
    // promised empty: whatever they print goes to standard error instead.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ConsoleProgress console(stderr);
  core::Job job(
      [&console](double fraction, const std::string& stage) { console.show(fraction, stage); });
  CancelOnSignal cancelOnSignal(job);
  try {
    return command(job, console);
  } catch (const core::Error& e) {
    if (e.kind() == core::Error::Kind::Cancelled)
      std::fprintf(stderr, "%s: cancelled; %s\n", kName, cancelled);
    else if (e.kind() == core::Error::Kind::NothingMade)
      std::fprintf(stderr, "%s: %s; no output was written\n", kName, e.what());
    else
      std::fprintf(stderr, "%s: %s\n", kName, e.what());
    // Takes the signal as well as the kind, so cancelOnSignal has to be declared outside the try
    // block.
    return exitCodeFor(e.kind(), cancelOnSignal.signal());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory for this run; no output was written\n", kName);
    return kOutOfMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", kName, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: internal error\n", kName);
  }
  // Reached only from the two handlers that print "internal error"; the others return their own
  // code.
  return kInternal;
}

}  // namespace cli
