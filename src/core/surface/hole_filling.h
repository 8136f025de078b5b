#pragma once

#include <pcl/PolygonMesh.h>

#include <cstddef>
#include <string>

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::surface {

// A surface with its small holes closed, and what it took.
struct FilledSurface {
  // Its own vertices (x, y, z): those of the input first, unchanged and in
  // their order, then the new ones inside the patches. Its faces: the
  // triangles kept from the input, in their order (some turned round so that
  // each piece faces outward), then the patches.
  pcl::PolygonMesh mesh;
  std::size_t filledHoles = 0;
  std::size_t holesLeftOpen = 0;  // more border edges than the limit
  // Within the limit, but no patch fits them: none found, or every patch
  // would meet the surface again where it touches itself at a point.
  std::size_t holesNotFillable = 0;
  // Loose flaps and strips: their edge is within the limit, but closing it
  // would fold a second sheet onto the piece (see fillHoles).
  std::size_t loosePiecesLeftOpen = 0;
  // Filled, but not bent to follow the surface: the fairing failed, or the
  // patch is plain triangles between the hole's border points (where the
  // refined patch would meet the surface again at a split point).
  std::size_t patchesLeftUnfaired = 0;
  std::size_t addedTriangles = 0;
  std::size_t addedVertices = 0;
  // The repair before the filling: the input's faces, cut into triangles,
  // of which these were dropped.
  std::size_t droppedDegenerateTriangles = 0;   // a corner repeated
  std::size_t droppedDuplicateTriangles = 0;    // the same corners as an earlier one
  std::size_t droppedNonManifoldTriangles = 0;  // a third triangle on an edge
  std::size_t splitFaces = 0;  // faces of more than three corners, cut into triangles
  // Points where pieces of surface meet at a single corner, or that the
  // winding could not make agree around: the filling treats each meeting
  // as a vertex of its own; the output maps them back onto the one point.
  std::size_t pinchedVertices = 0;
  // The attributes of the mesh's vertices, when the filling was given those
  // of the input's: the input's own first, then for each new vertex a blend
  // of the points around its hole (see fillHoles).
  PointAttributes attributes;
};

// Closes every hole of at most params.maximumBorderEdges border edges with
// triangles that follow the surface around it (CGAL's refined and faired
// patches). The edge of a piece that has no other border, and that spans
// half the piece's area or more seen face on, is no hole but the edge of a
// loose flap: it stays open. Faces with more than three corners are cut into
// triangles first, triangles a surface cannot hold (a repeated corner, a
// second copy, a third on one edge) are dropped, and the rest are wound
// alike. The input is never changed. Throws Error of kind Parameter for bad
// parameters or a mesh without faces, Input when a face refers to a missing
// point or one without finite coordinates, Cancelled on a cancel.
FilledSurface fillHoles(const pcl::PolygonMesh& mesh, const HoleFillingParams& params,
                        const Progress& progress = {});
// The same, carrying the attributes of the input's vertices (one per vertex
// in each list they have, or none) over to the output's: each new vertex
// inside a patch takes the inverse-square-distance-weighted colour,
// intensity and normal of the points around its hole (of up to 64 of them,
// evenly spread along a longer border) and the scan of the nearest. Throws
// Error of kind Parameter as well when the attributes do not match the
// vertices.
FilledSurface fillHoles(const pcl::PolygonMesh& mesh, const PointAttributes& attributes,
                        const HoleFillingParams& params, const Progress& progress = {});

// Closes every border of a surface meant to have none, whatever its size,
// the edge of a loose piece too: for a closed surface that something cut
// open (the edge of the box it was computed in). The same output as
// fillHoles.
FilledSurface closeEveryBorder(const pcl::PolygonMesh& mesh, const Progress& progress = {});

// What the filling did, in one or two sentences for the status bar and the
// command line.
std::string filledSurfaceText(const FilledSurface& surface);

}  // namespace core::surface
