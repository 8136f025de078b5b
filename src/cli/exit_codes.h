#pragma once

#include "core/error.h"

// The command line's exit codes, documented in the README ("Command line"),
// for the normal run and the tiled commands alike.
namespace cli {

const char* const kName = "surface-reconstruction-cli";

enum ExitCode {
  kOk = 0,
  kInternal = 1,
  kUsage = 2,
  kInput = 3,
  kParameter = 4,
  kOutput = 5,
  kOutOfMemory = 6,
  kNoSurface = 7  // the step made nothing: no points left, or no triangles
};

// 128 + the signal number after a cancel by SIGINT (130) or SIGTERM (143),
// as shells report it.
inline int exitCodeFor(core::Error::Kind kind, int signal) {
  switch (kind) {
    case core::Error::Kind::Input:
      return kInput;
    case core::Error::Kind::Parameter:
      return kParameter;
    case core::Error::Kind::Output:
      return kOutput;
    case core::Error::Kind::NothingMade:
      return kNoSurface;
    case core::Error::Kind::Cancelled:
      return 128 + (signal > 0 ? signal : 2);
  }
  return kInternal;
}

}  // namespace cli
