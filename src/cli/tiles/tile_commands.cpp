/*
 * Handles the command lines that work in tiles: planning, one tile, merging, and all of them in
 * one local run. runTiled picks the command, and the words that concern tiles are taken out before
 * the rest goes to the normal option parser. The separate commands share nothing but the folder
 * DIR: tile-plan has to come first, tile-run reads the plan and makes a tile's part, and
 * tile-merge joins the parts. Each command's work runs inside guarded(), which turns exceptions
 * into messages and exit codes.
 */
#include "cli/tiles/tile_commands.h"

#include <pcl/conversions.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cli/console_progress.h"
#include "cli/exit_codes.h"
#include "cli/file_clashes.h"
#include "cli/guarded_run.h"
#include "cli/options.h"
#include "cli/tiles/local_runner.h"
#include "core/error.h"
#include "core/io/file_formats.h"
#include "core/io/replace_file.h"
#include "core/pipeline/steps.h"
#include "core/surface/mesh_report_text.h"
#include "core/tiles/point_stream.h"
#include "core/tiles/tile_merge.h"
#include "core/tiles/tile_surface.h"

namespace cli::tiles {
namespace {

const char* const kTileUsage =
    "usage: surface-reconstruction-cli tile-plan INPUT DIR [--tile-points N | --tiles N] "
    "[options]\n"
    "       surface-reconstruction-cli tile-plan --count INPUT [--tile-points N | --tiles N]\n"
    "       surface-reconstruction-cli tile-run DIR [INDEX]   (INDEX: $SLURM_ARRAY_TASK_ID)\n"
    "       surface-reconstruction-cli tile-merge DIR OUTPUT [--report FILE]\n"
    "       surface-reconstruction-cli --tiles auto|N [--jobs J] [options] INPUT OUTPUT\n";

// A type apart from UsageError, so that guarded() can answer with the tiled commands' usage
// instead of the normal one. It does not derive from std::exception, and guardedRun would report
// it as an internal error if it got that far.
struct Usage {
  std::string message;
};

// Refuses 0, anything after the digits, a number too large for 64 bits, and a minus sign, which
// from_chars does not take for an unsigned type.
std::uint64_t wholeNumber(const std::string& option, const char* text) {
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0)
    throw Usage{option + " takes a whole number above 0, not \"" + std::string(text) + "\""};
  return value;
}

// A tiled command as the normal run is guarded, and a usage error with the
// tiled commands' usage.
int guarded(const std::function<int(core::Job&, ConsoleProgress&)>& command,
            bool keepStandardOutput = false) {
  // The usage error is caught inside the command handed to guardedRun, so there it looks like an
  // ordinary return with kUsage.
  return guardedRun(
      [&](core::Job& job, ConsoleProgress& console) {
        try {
          return command(job, console);
        } catch (const Usage& e) {
          std::fprintf(stderr, "%s: %s\n%s", kName, e.message.c_str(), kTileUsage);
          return int{kUsage};
        }
      },
      "nothing was written", keepStandardOutput);
}

// The words of a tiled command that choose the tiles, taken out of `words`.
struct TileWords {
  core::tiles::TileCount count;
  bool countOnly = false;
  // Set in place of count.tiles, which stays unset with "auto"; the caller then chooses a lower
  // limit for the number of tiles.
  bool tilesAuto = false;
  // Empty when --jobs was not given, so that a caller can refuse the option or choose a number
  // itself.
  std::optional<unsigned> jobs;
  bool tiles = false;  // --tiles given
};

// On return `words` holds only what the normal option parser should see, in the same order. It is
// replaced at the very end, because the loop holds references into it.
TileWords takeTileWords(std::vector<std::string>& words, bool allowAuto) {
  TileWords t;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A reference to the option itself: it still names the option in messages after value() has
    // moved `i` on.
    const std::string& w = words[i];
    if (w == "--") {
      // The "--" is kept along with the words after it, since parseOptions also needs it to take
      // them as file names.
      rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    auto value = [&]() -> const char* {
      if (i + 1 >= words.size()) throw Usage{w + " needs a value"};
      return words[++i].c_str();
    };
    if (w == "--count") {
      t.countOnly = true;
    } else if (w == "--tiles") {
      t.tiles = true;
      const char* v = value();
      // Where "auto" is not allowed it goes on to wholeNumber, which refuses it as not being a
      // number.
      if (allowAuto && std::string(v) == "auto")
        t.tilesAuto = true;
      else
        t.count.tiles = wholeNumber(w, v);
    } else if (w == "--tile-points") {
      t.count.tilePoints = wholeNumber(w, value());
    } else if (w == "--jobs") {
      t.jobs = static_cast<unsigned>(wholeNumber(w, value()));
    } else {
      rest.push_back(w);
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (t.count.tiles && t.count.tilePoints) throw Usage{"give --tiles or --tile-points, not both"};
  words = rest;
  return t;
}

Options parseRunOptions(const std::vector<std::string>& words) {
  // The first entry is a filler for the program's name, since parseOptions starts reading at index
  // 1. The other pointers lead into `words`, which outlives the call.
  std::vector<char*> argv{const_cast<char*>(kName)};
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  try {
    return parseOptions(static_cast<int>(argv.size()), argv.data());
  } catch (const UsageError& e) {
    // Passes the message on as the tiled kind of error, so that the usage printed below it is the
    // right one.
    throw Usage{e.message};
  }
}

// Refuses what cannot be done in tiles, copies the settings that can, and checks them here, before
// the cloud is planned or read. The output and report paths are not part of the result; each
// command deals with those itself.
core::tiles::TileOptions tileOptions(const Options& options) {
  if (options.method == Method::Poisson)
    throw core::Error(core::Error::Kind::Parameter,
                      "the closed surface (--method poisson) is not made in tiles for now: "
                      "run it on the whole cloud");
  if (options.pointsOnly) throw Usage{"--points-only makes no surface to cut into tiles"};
  core::tiles::TileOptions t;
  t.smoothing = options.smoothing;
  t.smoothAuto = options.smoothAuto;
  t.triangulation = options.triangulation;
  t.radiusAuto = options.radiusAuto;
  t.holeFilling = options.holeFilling;
  t.noColour = options.noColour;
  auto refuse = [](const std::string& problem, const char* option) {
    if (!problem.empty())
      throw core::Error(core::Error::Kind::Parameter,
                        option ? std::string(option) + ": " + problem : problem);
  };
  // A radius left to "auto" has not been worked out yet, so these parameters are not checked here.
  if (t.smoothing && !t.smoothAuto) refuse(t.smoothing->validate(), "--smooth");
  if (!t.radiusAuto) refuse(t.triangulation.validate(), nullptr);
  if (t.holeFilling) refuse(t.holeFilling->validate(), nullptr);
  return t;
}

int tilePlan(std::vector<std::string> words) {
  TileWords tiles = takeTileWords(words, false);
  // Thrown inside guarded(), so that this mistake too ends with the usage and its exit code.
  if (tiles.jobs)
    return guarded([](core::Job&, ConsoleProgress&) -> int {
      throw Usage{"--jobs is for --tiles auto|N in a normal run"};
    });
  // The count is the command's result and is printed on standard output, which is why guarded() is
  // told to keep that stream.
  if (tiles.countOnly) {
    return guarded(
        [&](core::Job&, ConsoleProgress&) {
          if (words.size() != 1 || words[0].rfind("-", 0) == 0)
            throw Usage{"--count takes INPUT and no other option"};
          const std::optional<std::uint64_t> declared = core::tiles::declaredPoints(words[0]);
          // Without a declared number of points only --tiles N can settle the count. The 0 that
          // stands in for the points below is thus used only when the number of tiles was given.
          if (!declared && !tiles.count.tiles)
            throw core::Error(core::Error::Kind::Input,
                              "\"" + words[0] +
                                  "\" does not declare its number of points in a header (a text "
                                  "cloud): give the number of tiles with --tiles N");
          std::printf("%llu\n", static_cast<unsigned long long>(
                                    core::tiles::tilesFor(declared.value_or(0), tiles.count)));
          return int{kOk};
        },
        true);
  }
  return guarded([&](core::Job& job, ConsoleProgress& console) {
    // parseOptions takes two names, INPUT and OUTPUT. Here the second one is DIR, so
    // options.output is the plan's folder from here on.
    const Options options = parseRunOptions(words);
    if (!options.reportPath.empty()) throw Usage{"--report is for tile-merge"};
    // The function is called by its full name because the variable declared on this line hides it.
    const core::tiles::TileOptions tileOptions = cli::tiles::tileOptions(options);
    console.beginStep(0, 1);
    const core::tiles::TilePlan plan = core::tiles::planTiles(
        options.input, options.output, tiles.count, tileOptions, core::Progress(job));
    console.endStep(true);
    // The radii come from the plan and not from the options, which with "auto" do not hold the
    // ones used. The text built for the smoothing radius is a temporary that lives until the call
    // ends, so its c_str() is good inside it.
    std::fprintf(
        stderr, "planned %zu tiles of %llu points in %s: buffer %g, triangulation radius %g%s\n",
        plan.tiles.size(), static_cast<unsigned long long>(plan.points), options.output.c_str(),
        plan.buffer, plan.options.triangulation.searchRadius,
        plan.options.smoothing
            ? (", smoothing radius " + std::to_string(plan.options.smoothing->searchRadius)).c_str()
            : "");
    for (std::size_t t = 0; t < plan.tiles.size(); ++t)
      std::fprintf(stderr, "tile %zu: %llu points, %llu in its core\n", t,
                   static_cast<unsigned long long>(plan.tiles[t].points),
                   static_cast<unsigned long long>(plan.tiles[t].corePoints));
    return int{kOk};
  });
}

// The processors this process may use (a Slurm task's share, or the
// slot the local runner gave it).
unsigned usableProcessors() {
  cpu_set_t set;
  // Counts the processors in this process's affinity mask, not those of the machine, so a tile
  // started by the local runner sees only its slot's share.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  // 0 means unknown: tileRun then keeps the plan's thread counts, and localRun takes 1.
  return 0;
}

// Computes a single tile from the plan in DIR and leaves its part there. It needs nothing from
// other tiles' runs, so tiles can be computed in any order or at the same time.
int tileRun(const std::vector<std::string>& words) {
  return guarded([&](core::Job& job, ConsoleProgress& console) {
    if (words.empty() || words.size() > 2) throw Usage{"tile-run takes DIR and an INDEX"};
    // An INDEX on the command line goes before the environment variable, which is read only when
    // the word is missing; an empty variable counts as not set.
    std::string indexText;
    if (words.size() == 2) {
      indexText = words[1];
    } else if (const char* task = std::getenv("SLURM_ARRAY_TASK_ID"); task && *task) {
      indexText = task;
    } else {
      throw Usage{"tile-run needs the tile's INDEX, or SLURM_ARRAY_TASK_ID set"};
    }
    std::uint64_t index = 0;
    const char* end = indexText.c_str() + indexText.size();
    // The end of the text must be reached, so "3a" is refused instead of running tile 3.
    if (auto [ptr, ec] = std::from_chars(indexText.c_str(), end, index);
        ec != std::errc() || ptr != end)
      throw Usage{"the tile's INDEX is a whole number, not \"" + indexText + "\""};
    // Read again only for the message below, to tie the log to its Slurm job; the tile is already
    // chosen.
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    const char* jobId = std::getenv("SLURM_JOB_ID");
    std::string slurm;
    if (task && *task) slurm += std::string(", SLURM_ARRAY_TASK_ID ") + task;
    if (jobId && *jobId) slurm += std::string(", SLURM_JOB_ID ") + jobId;
    core::tiles::TilePlan plan = core::tiles::readPlan(words[0]);
    std::fprintf(stderr, "tile-run: tile %llu of %zu in %s%s\n",
                 static_cast<unsigned long long>(index), plan.tiles.size(), words[0].c_str(),
                 slurm.c_str());
    // The plan may have been made on another machine, so the thread counts are set to what this
    // process may use. The change is made in the plan as loaded here.
    if (const unsigned processors = usableProcessors(); processors > 0) {
      plan.options.triangulation.threads = processors;
      if (plan.options.smoothing) plan.options.smoothing->threads = processors;
    }
    console.beginStep(0, 1);
    // Held at the largest 32-bit value rather than cut: 4294967296 would otherwise become 0 and
    // compute tile 0 instead.
    const core::tiles::TileResult result = core::tiles::reconstructTile(
        plan, words[0], static_cast<std::uint32_t>(std::min<std::uint64_t>(index, UINT32_MAX)),
        core::Progress(job));
    console.endStep(true);
    std::fprintf(stderr, "tile %llu: %zu points, %zu triangles kept; wrote %s\n",
                 static_cast<unsigned long long>(index), result.points, result.triangles,
                 core::tiles::partPath(words[0], static_cast<std::uint32_t>(index)).c_str());
    return int{kOk};
  });
}

}  // namespace

std::string seamText(const core::tiles::SeamRepair& s) {
  return "seams: " + std::to_string(s.seamTriangles) + " triangles across them (" +
         std::to_string(s.agreed) + " made alike by both tiles), " +
         std::to_string(s.overlapsDropped) + " overlapping ones dropped, " +
         std::to_string(s.nonManifoldDropped) + " dropped to keep edges manifold, " +
         std::to_string(s.gapsFilled) + " gaps filled with " + std::to_string(s.gapTriangles) +
         " triangles";
}

// Used by tile-merge for the whole of its progress and by the local run for the last part, from
// 0.85 to 1. It reads the plan from DIR again, so both work from what the folder holds.
void mergeAndSave(const std::string& dir, const std::string& output, const std::string& reportPath,
                  const core::Progress& progress, ConsoleProgress& console, double from,
                  double to) {
  const std::optional<core::io::SaveFormat> format = core::io::saveFormatForPath(output);
  if (!format)
    throw core::Error(core::Error::Kind::Output,
                      "Cannot write \"" + output + "\": its kind is not known by its name");
  // Both targets are checked before the merge, so that a path that cannot be written does not cost
  // the whole work first.
  core::io::checkSaveTarget(output);
  if (!reportPath.empty()) core::io::checkSaveTarget(reportPath);
  const core::tiles::TilePlan plan = core::tiles::readPlan(dir);
  console.beginStep(from, to);
  const core::tiles::MergedSurface merged =
      core::tiles::mergeTiles(plan, dir, output, *format, progress.part(from, to));
  console.endStep(true);
  std::fprintf(stderr, "joined %zu tiles: %zu triangles\n%s\n", plan.tiles.size(), merged.triangles,
               seamText(merged.seams).c_str());
  // The radius the tiles were planned with, since the quality report is judged against it along
  // with the point spacing.
  const double radius = plan.options.triangulation.searchRadius;
  std::fprintf(stderr, "%s\n",
               core::surface::meshReportText(merged.report, merged.pointSpacing, radius).c_str());
  // Comes after the merge, which supplies the figures; if the merge throws, no report is written.
  if (!reportPath.empty())
    core::io::replaceFile(reportPath, [&](core::io::BlockWriter& out) {
      out.text(core::surface::meshReportJson(merged.report, merged.pointSpacing, radius).c_str());
    });
  std::fprintf(stderr, "wrote %s\n", output.c_str());
}

namespace {

// Reads its own few words instead of using the normal parser, because the settings of the
// reconstruction are already fixed in the plan. A lone "-" counts as a name.
int tileMerge(std::vector<std::string> words) {
  return guarded([&](core::Job& job, ConsoleProgress& console) {
    std::string report;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "--report") {
        if (i + 1 >= words.size()) throw Usage{"--report needs a value"};
        report = words[++i];
      } else if (words[i].size() > 1 && words[i][0] == '-') {
        throw Usage{"unknown option " + words[i] + " of tile-merge"};
      } else {
        files.push_back(words[i]);
      }
    }
    if (files.size() != 2) throw Usage{"tile-merge takes DIR and OUTPUT"};
    if (!report.empty() && report == files[1]) throw Usage{"--report is the OUTPUT"};
    mergeAndSave(files[0], files[1], report, core::Progress(job), console, 0, 1);
    return int{kOk};
  });
}

// Does a whole tiled run in one command: it sorts the words, settles the number of processes and
// hands everything to runLocally. All of it, the parsing included, happens inside guarded(), so
// each refusal gets the usage or a message.
int localRun(std::vector<std::string> words) {
  return guarded([&](core::Job& job, ConsoleProgress& console) {
    TileWords tiles = takeTileWords(words, true);
    if (tiles.countOnly) throw Usage{"--count is for tile-plan"};
    // runTiled also sends a line with only --jobs here, and this is where it is refused.
    if (!tiles.tiles) throw Usage{"--jobs is for --tiles auto|N"};
    const Options options = parseRunOptions(words);
    // main makes this check only for a run without tiles, so it has to be made here as well.
    if (const std::string clash = fileClash(options); !clash.empty()) throw Usage{clash};
    const core::tiles::TileOptions tileOptions = cli::tiles::tileOptions(options);
    LocalRun run;
    run.input = options.input;
    run.output = options.output;
    run.reportPath = options.reportPath;
    run.count = tiles.count;
    run.tileOptions = tileOptions;
    // With an unknown number of processors one is assumed, since the run needs at least one
    // process.
    const unsigned cores = std::max(1u, usableProcessors());
    // One process for each usable processor unless --jobs says otherwise. On 8 processors `--tiles
    // auto` alone gives 8 processes and asks for at least 8 tiles.
    run.jobs = tiles.jobs.value_or(cores);
    // "auto": enough tiles to keep every process busy.
    if (tiles.tilesAuto) run.count.atLeast = run.jobs;
    runLocally(run, job, console);
    return int{kOk};
  });
}

}  // namespace

// Returns true when the line was a tiled command, with its result in exitCode. Otherwise exitCode
// is left untouched and main goes on with the normal run.
bool runTiled(int argc, char** argv, int& exitCode) {
  // Without a first word argv + 2 would lie past the end of the range copied below.
  if (argc < 2) return false;
  const std::string first = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  // The three command names count only as the first word, so a file called "tile-run" can still be
  // named later on the line.
  if (first == "tile-plan") {
    exitCode = tilePlan(rest);
    return true;
  }
  if (first == "tile-run") {
    exitCode = tileRun(rest);
    return true;
  }
  if (first == "tile-merge") {
    exitCode = tileMerge(rest);
    return true;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string w = argv[i];
    // Whatever follows "--" is a file name, even if it reads "--tiles".
    if (w == "--") break;
    if (w == "--tiles" || w == "--jobs") {
      // The whole line is passed on, first word included, because here the first word is an option
      // or a file and not a command.
      exitCode = localRun(std::vector<std::string>(argv + 1, argv + argc));
      return true;
    }
    // Help or version before any tiled option goes back to main, which prints it.
    if (w == "--help" || w == "-h" || w == "--version") return false;
  }
  return false;
}

}  // namespace cli::tiles
