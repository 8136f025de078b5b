#pragma once

#include <string>

#include "cli/console_progress.h"
#include "core/job.h"
#include "core/tiles/tile_plan.h"

namespace cli::tiles {

struct LocalRun {
  std::string input, output, reportPath;
  core::tiles::TileCount count;
  core::tiles::TileOptions tileOptions;
  unsigned jobs = 1;  // tile processes at a time
};

// Plans into a temporary folder beside the output, runs the tiles as `jobs`
// child processes of this executable at a time (each on its share of the
// processors), then joins them and saves. A cancel through the job (SIGINT,
// SIGTERM) stops every tile process; the temporary folder goes in every
// case, and no output is written unless the whole run succeeds.
void runLocally(const LocalRun& run, core::Job& job, ConsoleProgress& console);

// Joins the parts of DIR and saves the surface (and the report as JSON when
// a path is given), as tile-merge does; progress within [from, to].
void mergeAndSave(const std::string& dir, const std::string& output, const std::string& reportPath,
                  const core::Progress& progress, ConsoleProgress& console, double from, double to);

}  // namespace cli::tiles
