// Batch reconstruction: the window's open, smooth, reconstruct and save,
// without the window.
#include <pcl/conversions.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <type_traits>
#include <vector>

#include "cli/cancel_on_signal.h"
#include "cli/console_progress.h"
#include "cli/file_clashes.h"
#include "cli/options.h"
#include "core/error.h"
#include "core/geometry/point_spacing.h"
#include "core/geometry/smoothing.h"
#include "core/io/file_formats.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"
#include "core/io/replace_file.h"
#include "core/pipeline/parameter_suggestion.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_report.h"
#include "core/surface/mesh_report_text.h"
#include "core/surface/poisson_surface.h"
#include "core/surface/triangulation.h"

namespace {

// Documented in the README ("Command line"); 128 + the signal number after
// a cancel by SIGINT (130) or SIGTERM (143), as shells report it.
enum ExitCode {
  kOk = 0,
  kInternal = 1,
  kUsage = 2,
  kInput = 3,
  kParameter = 4,
  kOutput = 5,
  kOutOfMemory = 6,
  kNoSurface = 7
};

// The surface step ran but made no triangles: nothing worth writing.
struct NoSurface {
  std::string message;
};

const char* const kName = "surface-reconstruction-cli";

class StepTimer {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The steps of one run as equal parts of its Job, each shown on the console
// as a step of its own.
class Steps {
 public:
  Steps(core::Job& job, cli::ConsoleProgress& console, int count)
      : progress_(job), console_(console), count_(count) {}

  // Runs work(progress of the step) after a cancel check. A step that
  // yields a result is checked again after it, since the library calls
  // inside may not stop on a cancel; the last step, the save, has no result:
  // once it is done, the run is.
  template <typename Work>
  auto run(Work&& work) {
    progress_.throwIfCancelled();
    const double from = static_cast<double>(done_) / count_;
    const double to = static_cast<double>(++done_) / count_;
    console_.beginStep(from, to);
    struct EndStep {
      cli::ConsoleProgress& console;
      bool completed = false;
      ~EndStep() { console.endStep(completed); }
    } endStep{console_};
    const core::Progress part = progress_.part(from, to);
    if constexpr (std::is_void_v<decltype(work(part))>) {
      work(part);
      endStep.completed = true;
    } else {
      auto result = work(part);
      progress_.throwIfCancelled();
      endStep.completed = true;
      return result;
    }
  }

 private:
  core::Progress progress_;
  cli::ConsoleProgress& console_;
  int count_;
  int done_ = 0;
};

int run(const cli::Options& options, core::Job& job, cli::ConsoleProgress& console) {
  if (!core::io::openKindForPath(options.input))
    throw core::Error(core::Error::Kind::Input,
                      "Cannot read \"" + options.input + "\": its kind is not known by its name");
  if (!core::io::saveFormatForPath(options.output))
    throw core::Error(core::Error::Kind::Output,
                      "Cannot write \"" + options.output + "\": its kind is not known by its name");
  if (options.smoothing && !options.smoothAuto && !(options.smoothing->searchRadius > 0))
    throw core::Error(core::Error::Kind::Parameter, "--smooth needs a radius greater than 0");
  core::TriangulationParams triangulation = options.triangulation;
  const bool poisson = options.method == cli::Method::Poisson;
  auto refuse = [](const std::string& problem) {
    if (!problem.empty()) throw core::Error(core::Error::Kind::Parameter, problem);
  };
  if (!options.pointsOnly && !poisson && !options.radiusAuto) refuse(triangulation.validate());
  if (!options.pointsOnly && poisson) refuse(options.poisson.validate());
  if (!options.pointsOnly && options.holeFilling) refuse(options.holeFilling->validate());
  core::io::checkSaveTarget(options.output);  // before any long work
  if (!options.reportPath.empty()) core::io::checkSaveTarget(options.reportPath);

  const bool filling = options.holeFilling && !options.pointsOnly;
  Steps steps(job, console,
              2 + (options.smoothing ? 1 : 0) + (options.pointsOnly ? 0 : 1) + (filling ? 1 : 0));
  StepTimer readTime;
  core::io::OpenedFile read = steps.run([&](const core::Progress& progress) {
    return core::io::readCloudFile(options.input, progress);
  });
  core::Cloud::Ptr cloud = read.cloud;
  std::fprintf(stderr, "read %s: %zu points, %zu dropped as NaN or infinite (%.2f s)\n",
               options.input.c_str(), cloud->points.size(), read.droppedPoints, readTime.seconds());
  if (read.trailingBytes > 0)
    std::fprintf(stderr,
                 "%s: warning: %s has %llu bytes after its declared data; they were ignored\n",
                 kName, options.input.c_str(), static_cast<unsigned long long>(read.trailingBytes));
  else if (read.trailingData)
    std::fprintf(stderr, "%s: warning: %s has data after its declared records; it was ignored\n",
                 kName, options.input.c_str());
  if (read.skippedHeaderLine > 0)
    std::fprintf(
        stderr, "%s: warning: %s: line %llu, %s, holds no number; skipped as column names\n", kName,
        options.input.c_str(), static_cast<unsigned long long>(read.skippedHeaderLine),
        read.skippedHeader.c_str());
  if (cloud->points.empty())
    throw core::Error(
        core::Error::Kind::Input,
        "Cannot use \"" + options.input + "\": the file has no usable points (" +
            (read.pointsInFile == 0 ? std::string("it declares no vertices")
                                    : "all its vertices have undefined or infinite coordinates") +
            ")");

  core::geometry::PointSpacing spacing =
      core::geometry::measurePointSpacing(*cloud, core::Progress(job));
  std::fprintf(stderr, "point spacing: %g\n", spacing.median);

  if (options.smoothing) {
    core::SmoothingParams smoothing = *options.smoothing;
    if (options.smoothAuto) {
      smoothing = core::pipeline::suggestSmoothing(smoothing, spacing);
      std::fprintf(stderr, "smoothing radius from the spacing: %g\n", smoothing.searchRadius);
    }
    StepTimer smoothTime;
    cloud = steps.run([&](const core::Progress& progress) {
      return core::geometry::smoothCloud(*cloud, smoothing, progress);
    });
    std::fprintf(stderr, "smoothed: %zu points (%.2f s)\n", cloud->points.size(),
                 smoothTime.seconds());
    if (cloud->points.empty())
      throw core::Error(core::Error::Kind::Parameter,
                        "smoothing left no points: the radius finds too few neighbours");
    spacing = core::geometry::measurePointSpacing(*cloud, core::Progress(job));
    std::fprintf(stderr, "point spacing: %g\n", spacing.median);
  }

  pcl::PolygonMesh mesh;
  if (!options.pointsOnly) {
    if (options.radiusAuto && !poisson) {
      triangulation = core::pipeline::suggestTriangulation(triangulation, spacing);
      std::fprintf(
          stderr, "triangulation from the spacing: radius %g, mu %g, maximum neighbours %d\n",
          triangulation.searchRadius, triangulation.mu, triangulation.maximumNearestNeighbors);
      const std::string problem = triangulation.validate();
      if (!problem.empty()) throw core::Error(core::Error::Kind::Parameter, problem);
    }
    StepTimer meshTime;
    core::surface::PoissonNotes notes;
    mesh = steps.run([&](const core::Progress& progress) {
      if (!poisson) return core::surface::triangulate(*cloud, triangulation, progress);
      try {
        return core::surface::reconstructPoisson(*cloud, options.poisson, progress, &notes);
      } catch (const core::Error& e) {
        // The input was read: points that give no surface are no unreadable input.
        if (e.kind() == core::Error::Kind::Input) throw NoSurface{e.what()};
        throw;
      }
    });
    std::fprintf(stderr, "%s: %zu triangles (%.2f s)\n",
                 poisson ? "closed surface" : "triangulated", mesh.polygons.size(),
                 meshTime.seconds());
    if (notes.bordersClosed > 0)
      std::fprintf(stderr,
                   "closed afterwards: %zu openings with %zu border edges, %zu of them where the "
                   "surface met the walls of its box\n",
                   notes.bordersClosed, notes.borderEdgesClosed, notes.boxBordersClosed);
    if (mesh.polygons.empty()) {
      char why[256];
      std::snprintf(why, sizeof why,
                    "the triangulation made no triangles: the search radius %g finds too few "
                    "neighbours at a point spacing of %g (try --radius auto)",
                    triangulation.searchRadius, spacing.median);
      throw NoSurface{why};
    }
    if (filling) {
      StepTimer fillTime;
      core::surface::FilledSurface filled = steps.run([&](const core::Progress& progress) {
        return core::surface::fillHoles(mesh, *options.holeFilling, progress);
      });
      std::fprintf(stderr, "%s(%.2f s)\n", core::surface::filledSurfaceText(filled).c_str(),
                   fillTime.seconds());
      mesh = std::move(filled.mesh);
    }
    const double radius = poisson ? 0 : triangulation.searchRadius;  // none for a closed surface
    const core::surface::MeshReport report =
        core::surface::reportMesh(mesh.polygons, mesh.cloud.width * mesh.cloud.height);
    std::fprintf(stderr, "%s\n",
                 core::surface::meshReportText(report, spacing.median, radius).c_str());
    if (!options.reportPath.empty())
      core::io::replaceFile(options.reportPath, [&](core::io::BlockWriter& out) {
        out.text(core::surface::meshReportJson(report, spacing.median, radius).c_str());
      });
  }

  StepTimer writeTime;
  // A surface is written with its own vertices; points alone are the cloud.
  core::Cloud::ConstPtr vertices = cloud;
  if (!mesh.polygons.empty() &&
      core::io::saveFormatInfo(*core::io::saveFormatForPath(options.output)).keepsSurface) {
    core::Cloud::Ptr own(new core::Cloud);
    pcl::fromPCLPointCloud2(mesh.cloud, *own);
    vertices = own;
  }
  steps.run([&](const core::Progress& progress) {
    core::io::writeCloudFile(options.output, *vertices, mesh.polygons, {}, progress);
  });
  std::fprintf(stderr, "wrote %s (%.2f s)\n", options.output.c_str(), writeTime.seconds());
  return kOk;
}

int exitCodeFor(core::Error::Kind kind, int signal) {
  switch (kind) {
    case core::Error::Kind::Input:
      return kInput;
    case core::Error::Kind::Parameter:
      return kParameter;
    case core::Error::Kind::Output:
      return kOutput;
    case core::Error::Kind::Cancelled:
      return 128 + (signal > 0 ? signal : 2);
  }
  return kInternal;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Options options;
  try {
    options = cli::parseOptions(argc, argv);
  } catch (const cli::UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", kName, e.message.c_str(), cli::usageText());
    return kUsage;
  }
  if (options.help) {
    std::fputs(cli::usageText(), stdout);
    return kOk;
  }
  if (options.version) {
    std::printf("%s %s\n", kName, APP_VERSION);
    return kOk;
  }

  if (const std::string clash = cli::fileClash(options); !clash.empty()) {
    std::fprintf(stderr, "%s: %s\n", kName, clash.c_str());
    return kUsage;
  }
  // The libraries print notes of their own on standard output, which is
  // promised empty: whatever they print goes to standard error instead.
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  cli::ConsoleProgress console(stderr);
  core::Job job(
      [&console](double fraction, const std::string& stage) { console.show(fraction, stage); });
  cli::CancelOnSignal cancelOnSignal(job);
  try {
    return run(options, job, console);
  } catch (const core::Error& e) {
    if (e.kind() == core::Error::Kind::Cancelled)
      std::fprintf(stderr, "%s: cancelled; the output file was not written\n", kName);
    else
      std::fprintf(stderr, "%s: %s\n", kName, e.what());
    return exitCodeFor(e.kind(), cancelOnSignal.signal());
  } catch (const NoSurface& e) {
    std::fprintf(stderr, "%s: %s; no output was written\n", kName, e.message.c_str());
    return kNoSurface;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory for this run; no output was written\n", kName);
    return kOutOfMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: internal error: %s\n", kName, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: internal error\n", kName);
  }
  return kInternal;
}
