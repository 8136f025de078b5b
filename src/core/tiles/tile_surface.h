#pragma once

#include <cstdint>
#include <string>

#include "core/job.h"
#include "core/pipeline/surface.h"
#include "core/tiles/tile_files.h"
#include "core/tiles/tile_plan.h"

// Reconstructing one tile, and joining the tiles' parts into one surface.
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

// What the join did at the seams between tiles.
struct SeamRepair {
  std::size_t seamTriangles = 0;    // triangles across a seam, kept
  std::size_t agreed = 0;           // of those, made alike by two tiles or more
  std::size_t overlapsDropped = 0;  // across a seam, dropped: they overlapped a kept one
  std::size_t nonManifoldDropped = 0;
  std::size_t gapsFilled = 0;  // holes along the seams closed
  std::size_t gapTriangles = 0;
};

struct MergedSurface {
  pipeline::Surface surface;  // its attributes carry the plan's shift
  SeamRepair seams;
};

// Joins the parts of every tile: each point once (welded by its global
// index), each triangle once, the triangles across the seams chosen so that
// no edge has more than two and none folds over another, the narrow gaps
// left along the seams filled (core::surface::fillHoles on the band along
// them), and every face turned outward. Throws Error of kind Input naming
// the tile whose part is missing or broken.
MergedSurface mergeTiles(const TilePlan& plan, const std::string& dir,
                         const Progress& progress = {});

}  // namespace core::tiles
