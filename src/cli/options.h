#pragma once

#include <optional>
#include <string>

#include "core/params.h"

namespace cli {

enum class Method { Greedy, Poisson };

struct Options {
  std::string input;
  std::string output;
  std::optional<core::SmoothingParams> smoothing;
  Method method = Method::Greedy;
  core::TriangulationParams triangulation;
  core::PoissonParams poisson;
  std::optional<core::HoleFillingParams> holeFilling;
  bool pointsOnly = false;
  bool noColour = false;  // colours and intensities are left out
  // "auto": the radius is suggested from the cloud's point spacing.
  bool smoothAuto = false;
  bool radiusAuto = false;
  std::string reportPath;  // where the quality report goes as JSON, if anywhere
  bool help = false;
  bool version = false;
};

// Thrown for words on the command line that cannot be understood.
struct UsageError {
  std::string message;
};

Options parseOptions(int argc, char** argv);
const char* usageText();

}  // namespace cli
