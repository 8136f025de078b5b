#pragma once

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::surface {

// Normals (k = 20), joined with the points, then triangulated. The mesh has
// one vertex per point of the cloud, in the same order.
pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress = {});

}  // namespace core::surface
