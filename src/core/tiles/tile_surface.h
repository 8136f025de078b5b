#pragma once

#include <cstdint>
#include <string>

#include "core/job.h"
#include "core/tiles/tile_files.h"
#include "core/tiles/tile_plan.h"

// Reconstructing one tile of a plan (the join is in tile_merge.h).
namespace core::tiles {

// What a tile's reconstruction made.
struct TileResult {
  std::size_t points = 0;     // read, buffer included
  std::size_t triangles = 0;  // kept in the part
};

// Reconstructs the tile with the planned options (core::pipeline::smooth
// and makeSurface, as a whole run) and writes its part atomically. The
// part keeps every triangle with a corner in the tile's core, every point
// of the core, and the other points those triangles use. A tile with too
// few points for a triangle gives a part without triangles. The same tile
// always gives the same bytes. Throws Error (Input for a missing or broken
// tile file, Cancelled).
TileResult reconstructTile(const TilePlan& plan, const std::string& dir, std::uint32_t tile,
                           const Progress& progress = {});

}  // namespace core::tiles
