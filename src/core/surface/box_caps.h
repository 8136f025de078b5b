#pragma once

#include <pcl/Vertices.h>

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "core/cloud.h"

namespace core::surface {

// An axis-aligned cube that a surface was computed in.
struct Box {
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  double half = 0;  // half the edge
};

// What capBoxBorders closed.
struct BoxCaps {
  std::size_t borders = 0;      // borders closed
  std::size_t borderEdges = 0;  // their edges
};

// Closes every border of a surface that lies wholly on the walls of `box`:
// a surface computed inside the box that runs on past the data (a scan open
// on one side) is cut there. The closure follows the box's own walls, on
// the side away from `dataFacing` (the way the data's normals point on the
// whole) for a border that runs over several walls, or the one wall a
// border lies on. Borders with an edge off the walls, or that do not form
// simple loops, are left as they are. Adds vertices and triangles; changes
// none of the existing ones.
BoxCaps capBoxBorders(Cloud& vertices, std::vector<pcl::Vertices>& polygons, const Box& box,
                      const Eigen::Vector3d& dataFacing);

}  // namespace core::surface
