#pragma once

#include <string>

#include "core/cloud.h"
#include "core/job.h"

namespace core {

// Worker threads for the parallel steps; 0 means one per core.
unsigned resolveThreads(unsigned requested);

// Normal estimation from the k nearest neighbours of every point.
struct NormalParams {
  int k = 20;
  unsigned threads = 0;
};

// One normal per point, in the order of the cloud, each turned towards the
// cloud's sensor origin. The work is done in a space-filling-curve order so
// that neighbours sit close in memory, and written back by original index.
NormalCloud::Ptr estimateNormals(const Cloud& cloud, const NormalParams& params,
                                 const Progress& progress = {});

// Moving least squares smoothing (polynomial fit, no upsampling).
struct SmoothingParams {
  double searchRadius = 0.03;
  unsigned threads = 0;
};

// The smoothed positions; the normals the smoothing computes are dropped, and
// so is any point it leaves without finite coordinates. A radius that finds
// no neighbours gives an empty cloud, as the library does.
Cloud::Ptr smoothCloud(const Cloud& cloud, const SmoothingParams& params,
                       const Progress& progress = {});

// Greedy projection triangulation; the defaults are those of the dialog.
struct TriangulationParams {
  double searchRadius = 0.03;
  double mu = 2.5;
  int maximumNearestNeighbors = 100;
  double maximumSurfaceAngle = 0.79;
  double minimumAngle = 0.17;
  double maximumAngle = 2.09;
  bool normalConsistency = false;
  unsigned threads = 0;

  // Empty when the library can use these values, else the reason why not.
  std::string validate() const;
};

// Normals (k = 20), joined with the points, then triangulated. The mesh has
// one vertex per point of the cloud, in the same order.
pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress = {});

}  // namespace core
