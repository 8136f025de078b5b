#pragma once

#include <pcl/PolygonMesh.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_borders.h"
#include "core/surface/mesh_report.h"
#include "core/surface/poisson_surface.h"

namespace core::pipeline {

// A surface as the steps hand it on: the mesh with its quality report and
// its border edges, and what was done to it beyond the method itself.
struct Surface {
  pcl::PolygonMesh mesh;
  // What the mesh's vertices carry (colours, intensities, normals; one per
  // vertex in each list, or none) and the frame of the points they came
  // from: the offset a save adds back, the scanners.
  PointAttributes attributes;
  surface::MeshReport report;
  std::vector<surface::Edge> borders;  // edges that only one face uses
  // What the report's text measures against: the spacing of the points the
  // surface was made from, and the triangulation's search radius (0 for a
  // closed surface, which has no radius).
  double pointSpacing = 0;
  double searchRadius = 0;
  surface::PoissonNotes closing;  // openings of a closed surface closed afterwards
  // The last hole filling's counts; its mesh is this surface's.
  std::optional<surface::FilledSurface> filling;

  std::size_t triangles() const { return mesh.polygons.size(); }
  std::string reportText() const;
  std::string reportJson() const;
  // What the last hole filling did, as a paragraph; empty without one.
  std::string fillingText() const;
};

}  // namespace core::pipeline
