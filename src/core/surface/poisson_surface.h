#pragma once

#include <pcl/PolygonMesh.h>

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::surface {

// What a closed surface took beyond the library's method: borders where
// its surface was cut open (by the edge of the box it is computed in, for a
// scan open on one side) closed afterwards with patches that follow the
// surface around them.
struct PoissonNotes {
  std::size_t bordersClosed = 0;
  std::size_t borderEdgesClosed = 0;
  std::size_t boxBordersClosed = 0;  // of them, where the surface met the box's walls
};

// A closed surface around the points, by Poisson reconstruction: normals
// from the k nearest neighbours, turned consistently over the cloud (or
// towards the cloud's sensor origin, when asked), then the library's Poisson method; with
// trim on, the parts far from every point are dropped again. Before any
// trim the surface is closed (see PoissonNotes) and faces outward. The mesh has
// vertices of its own (mesh.cloud holds x, y, z) and triangles over them.
//
// Stages: "Normals", "Orienting normals", "Reconstructing", "Trimming". The
// library's Poisson run has no cancel check inside: a cancel during it acts
// when it returns (seconds at depth 8 on a million points, see
// bench/closed_surface_bench.cpp). Throws Error of kind Parameter for
// unusable parameters, an empty cloud or a point that is not finite,
// NothingMade when the points give no surface or the trim leaves none,
// Cancelled on a cancel.
pcl::PolygonMesh reconstructPoisson(const Cloud& cloud, const PoissonParams& params,
                                    const Progress& progress = {}, PoissonNotes* notes = nullptr);

// The same with what the scan carries beside its points: the file's own
// normals are used in place of estimated ones (unless params.newNormals),
// and where the scanners are known every normal is turned towards the
// scanner of its point, in place of the consistent turning over the cloud
// (a scan seen from one side then faces its sensor wherever that stood).
// The mesh's vertices are new: to carry colours over to them, see
// attributesFromNearest. Throws Error of kind Parameter as well when the
// attributes do not match the points.
pcl::PolygonMesh reconstructPoisson(const Cloud& cloud, const PointAttributes& attributes,
                                    const PoissonParams& params, const Progress& progress = {},
                                    PoissonNotes* notes = nullptr);

}  // namespace core::surface
