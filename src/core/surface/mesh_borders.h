#pragma once

#include <pcl/Vertices.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/job.h"

namespace core::surface {

using Edge = std::array<std::uint32_t, 2>;

// The edges that only one face uses (the holes, and the outer edge of an
// open surface), each as its two vertices, the smaller first, in order.
std::vector<Edge> borderEdges(const std::vector<pcl::Vertices>& polygons,
                              const Progress& progress = {});

}  // namespace core::surface
