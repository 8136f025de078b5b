#pragma once

#include <cstddef>

#include "core/cloud.h"
#include "core/job.h"

namespace bench {

// The same orientation by CGAL's mst_orient_normals (which builds its own
// neighbour graph with boost), each part of the cloud from its own highest
// point, up to eight parts: the reference our orientation is measured
// against. Returns the points left unreached.
std::size_t cgalOrientNormals(const core::Cloud& cloud, core::NormalCloud& normals, int k,
                              const core::Progress& progress = {});

}  // namespace bench
