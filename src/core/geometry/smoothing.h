#pragma once

#include <vector>

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::geometry {

// The smoothed positions, in input order, with the input point each came
// from: a point the smoothing leaves without finite coordinates is dropped.
// With `withNormals`, the normals of the fits too (one per output point,
// their sign as the fit leaves it). A radius that finds no neighbours gives
// an empty cloud, as the library does.
struct SmoothedCloud {
  Cloud::Ptr cloud;
  std::vector<int> sources;  // per output point, the index of its input point
  NormalCloud::Ptr normals;  // null unless asked for
};
SmoothedCloud smoothPoints(const Cloud& cloud, const SmoothingParams& params, bool withNormals,
                           const Progress& progress = {});

// The smoothed positions alone.
Cloud::Ptr smoothCloud(const Cloud& cloud, const SmoothingParams& params,
                       const Progress& progress = {});

}  // namespace core::geometry
