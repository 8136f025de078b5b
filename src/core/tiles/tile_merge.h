#pragma once

#include <cstdint>
#include <string>

#include "core/io/file_formats.h"
#include "core/job.h"
#include "core/surface/mesh_report.h"
#include "core/tiles/tile_plan.h"

// Joining the tiles' parts into one surface, written as it is joined.
namespace core::tiles {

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
  std::size_t vertices = 0;
  std::size_t triangles = 0;
  surface::MeshReport report;  // of the whole surface, as core::surface::reportMesh counts it
  double pointSpacing = 0;     // of the plan, for the report's text
  SeamRepair seams;
};

// Joins the parts of every tile and writes the surface to `output` in
// `format` (through io::replaceFile: a failure or a cancel leaves an
// existing file as it was). Each point once (welded by its global index),
// each triangle once, the triangles across the seams chosen so that no
// edge has more than two and none folds over another, and the narrow gaps
// left along the seams filled (core::surface::fillHoles on the band along
// them, then ear by ear). Each tile's faces face outward as its own run
// turned them; the seams' faces follow their neighbours.
//
// Only the band along the seams is held in memory: the rest of each part
// is read again and written straight on, so a surface far larger than the
// memory can be joined. A format that holds points only, or a join without
// triangles, is written from memory as a normal save writes it. Throws
// Error of kind Input naming the tile whose part is missing or broken.
MergedSurface mergeTiles(const TilePlan& plan, const std::string& dir, const std::string& output,
                         io::SaveFormat format, const Progress& progress = {});

}  // namespace core::tiles
