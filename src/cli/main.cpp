// Batch reconstruction: the window's open, smooth, reconstruct and save,
// without the window.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/options.h"
#include "core/error.h"
#include "core/ply_reader.h"
#include "core/ply_writer.h"
#include "core/processing.h"

namespace {

enum ExitCode { kOk = 0, kUsage = 2, kInput = 3, kParameter = 4, kOutput = 5 };

class StepTimer {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int run(const cli::Options& options) {
  if (!core::hasPlyExtension(options.input))
    throw core::Error(core::Error::Kind::Input,
                      "Cannot read \"" + options.input + "\": the name does not end with .ply");
  if (options.smoothing && !(options.smoothing->searchRadius > 0))
    throw core::Error(core::Error::Kind::Parameter, "--smooth needs a radius greater than 0");
  if (!options.pointsOnly) {
    std::string problem = options.triangulation.validate();
    if (!problem.empty()) throw core::Error(core::Error::Kind::Parameter, problem);
  }

  StepTimer readTime;
  core::PlyCloud read = core::readPlyCloud(options.input);
  core::Cloud::Ptr cloud = read.cloud;
  std::fprintf(stderr, "read %s: %zu points, %zu dropped as NaN or infinite (%.2f s)\n",
               options.input.c_str(), cloud->points.size(), read.droppedPoints, readTime.seconds());

  if (options.smoothing) {
    StepTimer smoothTime;
    cloud = core::smoothCloud(*cloud, *options.smoothing);
    std::fprintf(stderr, "smoothed: %zu points (%.2f s)\n", cloud->points.size(),
                 smoothTime.seconds());
    if (cloud->points.empty())
      throw core::Error(core::Error::Kind::Parameter,
                        "smoothing left no points: the radius finds too few neighbours");
  }

  pcl::PolygonMesh mesh;
  if (!options.pointsOnly) {
    StepTimer meshTime;
    mesh = core::triangulate(*cloud, options.triangulation);
    std::fprintf(stderr, "triangulated: %zu triangles (%.2f s)\n", mesh.polygons.size(),
                 meshTime.seconds());
  }

  StepTimer writeTime;
  core::writeAsciiPly(options.output, *cloud, mesh.polygons);
  std::fprintf(stderr, "wrote %s (%.2f s)\n", options.output.c_str(), writeTime.seconds());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Options options;
  try {
    options = cli::parseOptions(argc, argv);
  } catch (const cli::UsageError& e) {
    std::fprintf(stderr, "surface-reconstruction-cli: %s\n%s", e.message.c_str(), cli::usageText());
    return kUsage;
  }
  if (options.help) {
    std::fputs(cli::usageText(), stdout);
    return kOk;
  }
  if (options.version) {
    std::printf("surface-reconstruction-cli %s\n", APP_VERSION);
    return kOk;
  }
  try {
    return run(options);
  } catch (const core::Error& e) {
    std::fprintf(stderr, "surface-reconstruction-cli: %s\n", e.what());
    switch (e.kind()) {
      case core::Error::Kind::Input:
        return kInput;
      case core::Error::Kind::Parameter:
        return kParameter;
      case core::Error::Kind::Output:
        return kOutput;
      case core::Error::Kind::Cancelled:
        return 130;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "surface-reconstruction-cli: %s\n", e.what());
  }
  return 1;
}
