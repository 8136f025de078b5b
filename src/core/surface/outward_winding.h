#pragma once

#include <pcl/PolygonMesh.h>
#include <pcl/Vertices.h>

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::surface {

// What windOutward did to a surface.
struct OutwardWinding {
  std::size_t pieces = 0;        // groups of triangles joined through edges two of them share
  std::size_t closedPieces = 0;  // pieces without a border edge
  std::size_t turned = 0;        // triangles whose corner order was reversed
  // Edges whose two triangles still walk them the same way: a piece that no
  // winding makes consistent (a Moebius-like strip) keeps one at least.
  std::size_t inconsistentEdges = 0;
};

// Where the surface was seen from, for open pieces that neither wrap round
// an inside nor face clearly up or down (a wall scanned from one side).
struct WindingHint {
  std::optional<Eigen::Vector3d> sensor;
};

// Reverses the corner order of triangles so that, within each piece, every
// two triangles that share an edge walk it in opposite directions, and so
// that each piece faces outward: a closed piece encloses a positive volume;
// an open piece that wraps round an inside (a scan open underneath, a sphere
// with holes) faces away from it; a flatter open piece faces the sensor when
// one is given, else up. Only the order of corners changes: the vertices and
// the set of triangles stay as they are. Faces that are not triangles, and
// edges that three or more faces share, take no part. Throws Error of kind
// Cancelled on a cancel, leaving the faces unchanged.
OutwardWinding windOutward(std::vector<pcl::Vertices>& polygons, const Cloud& vertices,
                           const WindingHint& hint = {}, const Progress& progress = {});

// The same for a mesh whose cloud holds x, y, z.
OutwardWinding windOutward(pcl::PolygonMesh& mesh, const WindingHint& hint = {},
                           const Progress& progress = {});

}  // namespace core::surface
