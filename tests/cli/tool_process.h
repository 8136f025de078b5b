#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

// The command-line tool run as a real process, as a user or a job script
// runs it.
namespace toolprocess {

struct Outcome {
  int exitCode = -1;  // or -signal
  std::string out, err;
};

// Starts the tool with the given words in its own process: standard output
// and error to files in `dir`, signals at their defaults, no Slurm task of
// the test's own environment, then `environment` ("NAME=value") added, and
// an optional limit on its address space.
pid_t start(const fixtures::TempDir& dir, const std::vector<std::string>& words,
            const std::vector<std::string>& environment = {}, rlim_t addressSpace = RLIM_INFINITY);

// Waits (at most five minutes, then kills it and fails the test) for the
// tool started in `dir`: its exit code and what it printed.
Outcome finish(const fixtures::TempDir& dir, pid_t pid);

inline Outcome run(const fixtures::TempDir& dir, const std::vector<std::string>& words,
                   const std::vector<std::string>& environment = {}) {
  return finish(dir, start(dir, words, environment));
}

}  // namespace toolprocess
