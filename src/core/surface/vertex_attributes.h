#pragma once

#include "core/cloud.h"
#include "core/job.h"

namespace core::surface {

// The attributes of a surface's new vertices (a closed surface's), from the
// points it was made from: each vertex takes the inverse-distance-weighted
// colour and intensity of its k nearest points, and the scan of the
// nearest. Normals are not carried over (the surface has its own shape);
// the frame (scanners, offset) stays. A list the points do not have stays
// empty: nothing is invented. Stage "Colouring"; throws Error of kind
// Parameter when k < 1 or the attributes do not match the points,
// Cancelled on a cancel.
PointAttributes attributesFromNearest(const Cloud& vertices, const Cloud& points,
                                      const PointAttributes& attributes, int k, unsigned threads,
                                      const Progress& progress = {});

}  // namespace core::surface
