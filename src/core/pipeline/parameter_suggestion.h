#pragma once

#include "core/geometry/point_spacing.h"
#include "core/params.h"

namespace core::pipeline {

// Parameters chosen from the spacing of the cloud they will run on. Each
// takes the values the user has, fills in those that depend on the spacing
// and returns the rest as they were. A spacing that is not known (0) changes
// nothing.

// The smoothing's search radius: 3 x the spacing's upper distance, about 20
// to 30 neighbours on an even or a random sampling.
SmoothingParams suggestSmoothing(SmoothingParams params, const geometry::PointSpacing& spacing);

// The triangulation's search radius (8 x the median spacing) and mu (2.5 x
// upper / median, from 2.5 to 6), and maximum neighbours raised to 100 when
// lower. The figures behind the rule: `quality_bench rules`.
TriangulationParams suggestTriangulation(TriangulationParams params,
                                         const geometry::PointSpacing& spacing);

}  // namespace core::pipeline
