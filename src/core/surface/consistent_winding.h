#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/job.h"
#include "core/surface/manifold_triangles.h"

namespace core::surface {

// What windConsistently did to the triangles.
struct ConsistentWinding {
  // For every point the triangles now use (the input's first, then the
  // copies): the input point it stands for.
  std::vector<std::uint32_t> origin;
  std::size_t turned = 0;  // triangles turned round
  std::size_t seams = 0;   // edges no winding agrees across (as on a Moebius band): cut open
  std::size_t copies = 0;  // points given a copy for each further fan of triangles around them
};

// Turns triangles so that neighbours walk every shared edge in opposite
// directions, piece by piece from each piece's first triangle, and gives a
// point on which several fans of triangles meet (pieces touching at a
// corner, or the two sides of a seam) a copy for each fan after the first:
// what a half-edge mesh needs. The triangles must share no edge three times
// (see manifoldTriangles). Throws Error of kind Cancelled on a cancel.
ConsistentWinding windConsistently(std::vector<Triangle>& triangles, std::size_t vertexCount,
                                   const Progress& progress = {});

}  // namespace core::surface
