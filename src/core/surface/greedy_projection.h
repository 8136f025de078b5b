#pragma once

#include <pcl/Vertices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/search.h>

#include <cstdint>
#include <vector>

#include "core/params.h"

namespace core::surface {

// The greedy projection triangulation: a front of triangles grows over the
// points, each point's nearest neighbours projected onto its tangent plane
// and joined in the order of their angles around it.
//
// This is the algorithm of pcl::GreedyProjectionTriangulation, decision for
// decision, so that it makes the same triangles in the same order from the
// same neighbours (neighbours at exactly the same angle around a point aside,
// whose order the library's sort leaves open). It does the same work faster:
// angles are computed only for the neighbours that can still be joined, only
// those are sorted, the surface-angle test compares cosines, the search for
// the next free point resumes where it stopped, and a point's position and
// normal lie side by side in memory.
//
// `search` answers the k nearest neighbours of a point by its index (it is
// given `points` first); an exception from it (a cancel) ends the run and
// leaves nothing behind. The vertices of the triangles are indices of
// `points`.
//
// Each new part starts from the first free point in `seeds` (indices of
// `points`), by default in their own order: points laid out anew for speed
// start their parts where they would have in their first order.
std::vector<pcl::Vertices> greedyProjection(
    const pcl::PointCloud<pcl::PointNormal>::ConstPtr& points, const TriangulationParams& params,
    pcl::search::Search<pcl::PointNormal>& search,
    const std::vector<std::uint32_t>* seeds = nullptr);

}  // namespace core::surface
