#pragma once

#include <pcl/PolygonMesh.h>

#include "core/cloud.h"

namespace bench {

// The steps as plain library calls: the references our steps are measured
// against.

// The library's smoothing: kd-tree, polynomial order 2, the points in input order.
core::Cloud plainSmoothing(const core::Cloud::Ptr& cloud, double radius, unsigned threads,
                           bool cacheResults);

// Greedy triangulation of points joined with normals, on the library's
// kd-tree, with the dialog's defaults but the radius.
pcl::PolygonMesh libraryTriangulation(const core::Cloud::Ptr& cloud,
                                      const core::NormalCloud& normals, double radius);

}  // namespace bench
