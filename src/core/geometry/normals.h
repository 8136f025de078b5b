#pragma once

#include <string>

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core {

// Worker threads for the parallel steps; 0 means one per core.
unsigned resolveThreads(unsigned requested);

// One normal per point, in the order of the cloud, each turned towards the
// cloud's sensor origin. The work is done in a space-filling-curve order so
// that neighbours sit close in memory, and written back by original index.
NormalCloud::Ptr estimateNormals(const Cloud& cloud, const NormalParams& params,
                                 const Progress& progress = {});

// The smoothed positions; the normals the smoothing computes are dropped, and
// so is any point it leaves without finite coordinates. A radius that finds
// no neighbours gives an empty cloud, as the library does.
Cloud::Ptr smoothCloud(const Cloud& cloud, const SmoothingParams& params,
                       const Progress& progress = {});

// Normals (k = 20), joined with the points, then triangulated. The mesh has
// one vertex per point of the cloud, in the same order.
pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress = {});

}  // namespace core
