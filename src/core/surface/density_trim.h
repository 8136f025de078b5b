#pragma once

#include <pcl/Vertices.h>

#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::surface {

// How densely the points lie behind each vertex of a surface: the points
// within `radius` of it, each weighted by 1 - (distance / radius)^2, so that
// a vertex deep in the data scores high and one the surface invented across
// an opening scores near 0.
std::vector<float> vertexDensities(const Cloud& vertices, const Cloud& points, double radius,
                                   unsigned threads, const Progress& progress = {});

// Drops every face that touches one of the least dense `share` (0 to 1) of
// the vertices, then the vertices no face is left to use; the rest keep
// their order and the faces are renumbered to match. Ties are broken by the
// vertex's number, so the same surface always loses the same faces. Reports
// as "Trimming"; throws Error of kind Cancelled on a cancel, leaving the
// mesh as it was.
void trimSparseTriangles(Cloud& vertices, std::vector<pcl::Vertices>& polygons, const Cloud& points,
                         double radius, double share, unsigned threads,
                         const Progress& progress = {});

// Drops the faces that use a vertex not marked in `keep`, then the unused
// vertices, renumbering the rest in order.
void keepFacesOfVertices(Cloud& vertices, std::vector<pcl::Vertices>& polygons,
                         const std::vector<char>& keep);

}  // namespace core::surface
