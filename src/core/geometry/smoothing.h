#pragma once

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core::geometry {

// The smoothed positions; the normals the smoothing computes are dropped, and
// so is any point it leaves without finite coordinates. A radius that finds
// no neighbours gives an empty cloud, as the library does.
Cloud::Ptr smoothCloud(const Cloud& cloud, const SmoothingParams& params,
                       const Progress& progress = {});

}  // namespace core::geometry
