#pragma once

#include <pcl/Vertices.h>

#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::surface {

// Drops every face with a corner `distance` or farther from every point of
// `points`, then the vertices no face is left to use; the vertices kept
// keep their order and the faces are renumbered to match. For surfaces that
// make up parts where no data was (Poisson closes every opening). Reports
// as "Trimming"; throws Error of kind Cancelled on a cancel, leaving the
// mesh as it was.
void trimFarTriangles(Cloud& vertices, std::vector<pcl::Vertices>& polygons, const Cloud& points,
                      double distance, unsigned threads, const Progress& progress = {});

}  // namespace core::surface
