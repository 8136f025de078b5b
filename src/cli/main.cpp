// Batch reconstruction: the window's open, smooth, reconstruct and save,
// without the window.

#include <chrono>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "cli/console_progress.h"
#include "cli/exit_codes.h"
#include "cli/file_clashes.h"
#include "cli/guarded_run.h"
#include "cli/options.h"
#include "cli/tiles/tile_commands.h"
#include "core/error.h"
#include "core/io/file_formats.h"
#include "core/io/replace_file.h"
#include "core/pipeline/attribute_text.h"
#include "core/pipeline/parameter_suggestion.h"
#include "core/pipeline/steps.h"

namespace {

using namespace cli;  // the exit codes and the tool's name

// Counts from its own construction, so each timer is declared just before the step it measures.
// The steady clock keeps the result right when the system time is changed during a run.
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
  // `count` must equal the number of run() calls that follow: with fewer calls the bar stops short
  // of its end, with more it passes 1.
  Steps(core::Job& job, cli::ConsoleProgress& console, int count)
      : progress_(job), console_(console), count_(count) {}

  // Runs work(progress of the step) after a cancel check. A step that
  // yields a result is checked again after it, since the library calls
  // inside may not stop on a cancel; the last step, the save, has no result:
  // once it is done, the run is.
  template <typename Work>
  auto run(Work&& work) {
    progress_.throwIfCancelled();
    // With four steps the second one covers 0.25 to 0.5. done_ goes up before the work starts, so
    // the next step begins where this one ends.
    const double from = static_cast<double>(done_) / count_;
    const double to = static_cast<double>(++done_) / count_;
    console_.beginStep(from, to);
    // Closes the console's step on every way out. `completed` is still false when the work throws
    // or the cancel check after it does, so such a step is not shown as finished.
    struct EndStep {
      cli::ConsoleProgress& console;
      bool completed = false;
      ~EndStep() { console.endStep(completed); }
    } endStep{console_};
    const core::Progress part = progress_.part(from, to);
    // Chosen at compile time from what the work returns, because a void result cannot be kept in a
    // variable while the cancel is checked.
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

// Runs a step; when it makes nothing, its reason gains what to try on the
// command line.
template <typename Work>
auto hintingAt(const char* option, Work&& work) {
  try {
    return work();
  } catch (const core::Error& e) {
    // Other kinds go on unchanged. The new error keeps the kind NothingMade, which guardedRun
    // needs in order to add that no output was written.
    if (e.kind() != core::Error::Kind::NothingMade) throw;
    throw core::Error(e.kind(), std::string(e.what()) + " (try " + option + ")");
  }
}

// Carries out one normal run: it first refuses bad names, parameters and targets, then reads,
// smooths if asked, makes the surface unless only points are wanted, and saves. `cloud`,
// `attributes` and `spacing` always describe the latest state of the points, and each step takes
// them from the one before. Failures leave as exceptions for guardedRun to report.
int run(const cli::Options& options, core::Job& job, cli::ConsoleProgress& console) {
  namespace pipeline = core::pipeline;
  if (!core::io::openKindForPath(options.input))
    throw core::Error(core::Error::Kind::Input,
                      "Cannot read \"" + options.input + "\": its kind is not known by its name");
  const std::optional<core::io::SaveFormat> format = core::io::saveFormatForPath(options.output);
  if (!format)
    throw core::Error(core::Error::Kind::Output,
                      "Cannot write \"" + options.output + "\": its kind is not known by its name");
  // The validate() functions answer with a text, and an empty one means there is nothing to
  // refuse. The option's name is put in front when it is given, as in "--smooth: ...".
  auto refuse = [](const std::string& problem, const char* option = nullptr) {
    if (problem.empty()) return;
    throw core::Error(core::Error::Kind::Parameter,
                      option ? std::string(option) + ": " + problem : problem);
  };
  // With "auto" the radius is not known until the point spacing has been measured, so there is
  // nothing to check yet.
  if (options.smoothing && !options.smoothAuto) refuse(options.smoothing->validate(), "--smooth");
  pipeline::SurfacePlan plan;
  plan.method = options.method == cli::Method::Poisson ? pipeline::SurfacePlan::Method::Poisson
                                                       : pipeline::SurfacePlan::Method::Greedy;
  const bool poisson = plan.method == pipeline::SurfacePlan::Method::Poisson;
  plan.triangulation = options.triangulation;
  plan.poisson = options.poisson;
  plan.holeFilling = options.holeFilling;
  // Only the parameters this run will use are checked: none of the surface's with --points-only,
  // and otherwise those of the chosen method. An automatic radius is checked further down, once it
  // has been worked out.
  if (!options.pointsOnly && !poisson && !options.radiusAuto) refuse(plan.triangulation.validate());
  if (!options.pointsOnly && poisson) refuse(plan.poisson.validate());
  if (!options.pointsOnly && plan.holeFilling) refuse(plan.holeFilling->validate());
  core::io::checkSaveTarget(options.output);  // before any long work
  if (!options.reportPath.empty()) core::io::checkSaveTarget(options.reportPath);

  // Reading and saving always count, and smoothing and the surface add one each: 4 for a smoothed
  // surface, 3 for a plain one, 2 for --points-only without smoothing. A new step below needs its
  // share here.
  Steps steps(job, console, 2 + (options.smoothing ? 1 : 0) + (options.pointsOnly ? 0 : 1));
  StepTimer readTime;
  const pipeline::OpenedCloud opened = steps.run(
      [&](const core::Progress& progress) { return pipeline::openCloud(options.input, progress); });
  // A reference into `opened`, which therefore has to stay alive for as long as `read` is used.
  const core::io::OpenedFile& read = opened.file;
  std::fprintf(stderr, "read %s: %zu points, %zu dropped as NaN or infinite (%.2f s)\n",
               options.input.c_str(), read.cloud->points.size(), read.droppedPoints,
               readTime.seconds());
  // The byte count is given when there is one; otherwise the flag alone tells that something
  // followed the records.
  if (read.trailingBytes > 0)
    std::fprintf(stderr,
                 "%s: warning: %s has %llu bytes after its declared data; they were ignored\n",
                 kName, options.input.c_str(), static_cast<unsigned long long>(read.trailingBytes));
  else if (read.trailingData)
    std::fprintf(stderr, "%s: warning: %s has data after its declared records; it was ignored\n",
                 kName, options.input.c_str());
  // Zero means that no line was skipped.
  if (read.skippedHeaderLine > 0)
    std::fprintf(
        stderr, "%s: warning: %s: line %llu, %s, holds no number; skipped as column names\n", kName,
        options.input.c_str(), static_cast<unsigned long long>(read.skippedHeaderLine),
        read.skippedHeader.c_str());
  pipeline::requirePoints(opened, options.input);
  core::Cloud::ConstPtr cloud = read.cloud;
  // A copy, so that clearing the colours here leaves read.attributes whole for the message that
  // lists what the file held.
  core::PointAttributes attributes = read.attributes;
  if (options.noColour) {
    attributes.colours.clear();
    attributes.intensities.clear();
  }
  std::fprintf(
      stderr, "attributes read: %s%s\n", pipeline::attributesText(read.attributes).c_str(),
      options.noColour && (read.attributes.hasColours() || read.attributes.hasIntensities())
          ? " (colours and intensities left out: --no-colour)"
          : "");
  if (attributes.hasShift())
    std::fprintf(stderr,
                 "coordinates shifted by %s while working (far from the origin); added back "
                 "on writing\n",
                 pipeline::shiftText(attributes).c_str());
  // A copy as well: smoothing replaces it, and the triangulation radius is then suggested from the
  // smoothed points' spacing rather than from the spacing as read.
  core::geometry::PointSpacing spacing = opened.spacing;
  std::fprintf(stderr, "point spacing: %g\n", spacing.median);

  if (options.smoothing) {
    // The options are const, so the suggested radius goes into a copy of the parameters.
    core::SmoothingParams smoothing = *options.smoothing;
    if (options.smoothAuto) {
      smoothing = core::pipeline::suggestSmoothing(smoothing, spacing);
      std::fprintf(stderr, "smoothing radius from the spacing: %g\n", smoothing.searchRadius);
    }
    StepTimer smoothTime;
    const pipeline::CloudStep smoothed = steps.run([&](const core::Progress& progress) {
      return hintingAt("--smooth auto", [&] {
        return pipeline::smooth(*cloud, attributes, spacing, smoothing, progress);
      });
    });
    // The three are replaced together. A new cloud with the old attributes or spacing would give
    // the later steps values that belong to other points.
    cloud = smoothed.cloud;
    attributes = smoothed.attributes;
    spacing = smoothed.spacing;
    std::fprintf(stderr, "smoothed: %zu points (%.2f s)\n", cloud->points.size(),
                 smoothTime.seconds());
    std::fprintf(stderr, "point spacing: %g\n", spacing.median);
  }

  // Stays empty with --points-only, which is how the save and the last message know to use the
  // cloud and its own attributes.
  std::optional<pipeline::Surface> surface;
  if (!options.pointsOnly) {
    // The suggestion has to come after the smoothing, which may have changed the spacing, and
    // before makeSurface, which reads the plan.
    if (options.radiusAuto && !poisson) {
      plan.triangulation = core::pipeline::suggestTriangulation(plan.triangulation, spacing);
      std::fprintf(stderr,
                   "triangulation from the spacing: radius %g, mu %g, maximum neighbours %d\n",
                   plan.triangulation.searchRadius, plan.triangulation.mu,
                   plan.triangulation.maximumNearestNeighbors);
      // Makes up for the check that was skipped before reading because the radius was still
      // unknown.
      refuse(plan.triangulation.validate());
    }
    StepTimer meshTime;
    surface = steps.run([&](const core::Progress& progress) {
      auto make = [&] {
        return pipeline::makeSurface(*cloud, attributes, spacing, plan, progress);
      };
      // The advice on --radius is for the greedy method only, so a failure of the Poisson method
      // keeps its own words.
      return poisson ? make() : hintingAt("--radius auto", make);
    });
    std::fprintf(stderr, "%s%s: %zu triangles (%.2f s)\n",
                 poisson ? "closed surface" : "triangulated", plan.holeFilling ? " and filled" : "",
                 surface->triangles(), meshTime.seconds());
    const core::surface::PoissonNotes& notes = surface->closing;
    if (notes.bordersClosed > 0)
      std::fprintf(stderr,
                   "closed afterwards: %zu openings with %zu border edges, %zu of them where the "
                   "surface met the walls of its box\n",
                   notes.bordersClosed, notes.borderEdgesClosed, notes.boxBordersClosed);
    if (surface->filling) std::fprintf(stderr, "%s\n", surface->fillingText().c_str());
    std::fprintf(stderr, "%s\n", surface->reportText().c_str());
    // Written after the surface is made and before it is saved, outside the counted steps.
    if (!options.reportPath.empty())
      core::io::replaceFile(options.reportPath, [&](core::io::BlockWriter& out) {
        out.text(surface->reportJson().c_str());
      });
  }

  StepTimer writeTime;
  steps.run([&](const core::Progress& progress) {
    // A null surface tells the save that only the points are to be written.
    pipeline::save(options.output, *format, *cloud, attributes, surface ? &*surface : nullptr,
                   progress);
  });
  // The format is passed too, so the text can depend on the kind of file as well as on the
  // attributes.
  std::fprintf(
      stderr, "wrote %s (%.2f s), attributes written: %s\n", options.output.c_str(),
      writeTime.seconds(),
      pipeline::attributesText(surface ? surface->attributes : attributes, *format).c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked first, because parseOptions does not know --tiles or --jobs and would refuse them as
  // unknown options.
  if (int code = kOk; cli::tiles::runTiled(argc, argv, code)) return code;
  cli::Options options;
  // Parsed outside guardedRun: UsageError does not derive from std::exception, so there it would
  // end as an internal error instead of a message with the usage.
  try {
    options = cli::parseOptions(argc, argv);
  } catch (const cli::UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", kName, e.message.c_str(), cli::usageText());
    return kUsage;
  }
  // Help and version are printed on standard output, so they have to come before guardedRun, which
  // turns that stream to standard error.
  if (options.help) {
    std::fputs(cli::usageText(), stdout);
    return kOk;
  }
  if (options.version) {
    std::printf("%s %s\n", kName, APP_VERSION);
    return kOk;
  }

  // Compared before any file is opened for the run, and after help and version, for which the two
  // paths may be empty.
  if (const std::string clash = cli::fileClash(options); !clash.empty()) {
    std::fprintf(stderr, "%s: %s\n", kName, clash.c_str());
    return kUsage;
  }
  return cli::guardedRun(
      [&](core::Job& job, cli::ConsoleProgress& console) { return run(options, job, console); },
      "the output file was not written");
}
