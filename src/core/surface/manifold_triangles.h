#pragma once

#include <pcl/Vertices.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/job.h"

namespace core::surface {

using Triangle = std::array<std::uint32_t, 3>;

// The faces of a surface as triangles that a half-edge mesh can hold: no
// corner repeated, no triangle twice, no edge shared by more than two.
// Triangles keep the order and the winding of the faces they come from.
struct ManifoldTriangles {
  std::vector<Triangle> triangles;
  std::size_t splitFaces = 0;  // faces of more than three corners, cut into fans of triangles
  // Dropped, each counted once under the first reason that applies:
  std::size_t degenerate = 0;   // a corner repeated
  std::size_t duplicates = 0;   // the same corners as an earlier triangle, in any order
  std::size_t nonManifold = 0;  // would be a third triangle on an edge two earlier ones share
};

// Keeps the faces in order, each unless an earlier one rules it out: the
// first two triangles on an edge keep it. Throws Error of kind Input when a
// face refers to a vertex that does not exist, Cancelled on a cancel.
ManifoldTriangles manifoldTriangles(const std::vector<pcl::Vertices>& polygons,
                                    std::size_t vertexCount, const Progress& progress = {});

}  // namespace core::surface
