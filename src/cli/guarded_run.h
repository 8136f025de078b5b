#pragma once

#include <functional>

#include "cli/console_progress.h"
#include "core/job.h"

namespace cli {

// Runs a command of the tool with progress on standard error and a cancel
// on SIGINT and SIGTERM, and turns its failure into a message and an exit
// code (see exit_codes.h). What the libraries print on standard output goes
// to standard error, unless the command keeps standard output for itself.
// `cancelled` says what a cancel left behind.
int guardedRun(const std::function<int(core::Job&, ConsoleProgress&)>& command,
               const char* cancelled, bool keepStandardOutput = false);

}  // namespace cli
