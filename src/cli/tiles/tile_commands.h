#pragma once

namespace cli::tiles {

// The tiled reconstruction: `tile-plan`, `tile-run` and `tile-merge` as the
// first word, or `--tiles` among the options of a normal run (the tiles run
// here as child processes). True, with the exit code, when the command line
// asks for one of those; false for a normal run.
bool runTiled(int argc, char** argv, int& exitCode);

}  // namespace cli::tiles
