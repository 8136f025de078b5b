#pragma once

#include <pcl/PolygonMesh.h>

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

namespace core {

// A closed surface around the points, by Poisson reconstruction: normals
// from the k nearest neighbours, turned consistently over the cloud (or
// towards the sensor, when asked), then the library's Poisson method; with
// trim on, the parts far from every point are dropped again. The mesh has
// vertices of its own (mesh.cloud holds x, y, z) and triangles over them.
//
// Stages: "Normals", "Orienting normals", "Reconstructing", "Trimming". The
// library's Poisson run has no cancel check inside: a cancel during it acts
// when it returns (seconds at depth 8 on a million points, see
// bench/closed_surface_bench.cpp). Throws Error of kind Parameter for
// unusable parameters, an empty cloud or a point that is not finite, Input
// when the points give no surface, Cancelled on a cancel.
pcl::PolygonMesh reconstructPoisson(const Cloud& cloud, const PoissonParams& params,
                                    const Progress& progress = {});

}  // namespace core
