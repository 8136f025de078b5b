#pragma once

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::surface {

// Normals (k = 20), joined with the points, then triangulated. The mesh has
// one vertex per point of the cloud, in the same order. `given`, one per
// point, are used instead of estimated normals (the points' own, from their
// file): the projection needs no particular side.
pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress = {}, const NormalCloud* given = nullptr);

}  // namespace core::surface
