#pragma once

#include <optional>
#include <string>

#include "core/cloud.h"
#include "core/geometry/point_spacing.h"
#include "core/io/file_formats.h"
#include "core/job.h"
#include "core/params.h"
#include "core/pipeline/surface.h"

// The run path shared by the window and the command line: each step takes
// what the previous one left, a parameter struct and a progress, and returns
// a whole result or throws an Error (see core/error.h). A failed or
// cancelled step hands back nothing, so a caller's state changes only on
// success.
namespace core::pipeline {

// A file's points with its spacing measured. The cloud may be empty; see
// requirePoints.
struct OpenedCloud {
  io::OpenedFile file;
  geometry::PointSpacing spacing;
};
OpenedCloud openCloud(const std::string& path, const Progress& progress = {});
// The surface a mesh file (OBJ, STL, a PLY with faces) holds over its points,
// reported on like a reconstructed one; nothing for a file without faces.
std::optional<Surface> fileSurface(const OpenedCloud& opened, const Progress& progress = {});
// Throws Error of kind Input when the opened file holds no usable point.
void requirePoints(const OpenedCloud& opened, const std::string& path);

// Points made by a step, with their spacing measured.
struct CloudStep {
  Cloud::Ptr cloud;
  geometry::PointSpacing spacing;
};
// Moving least squares. Throws NothingMade when the radius leaves no points.
CloudStep smooth(const Cloud& cloud, const geometry::PointSpacing& spacing,
                 const SmoothingParams& params, const Progress& progress = {});

// How to make a surface: the greedy triangulation or the closed surface,
// then optionally the hole filling.
struct SurfacePlan {
  enum class Method { Greedy, Poisson } method = Method::Greedy;
  TriangulationParams triangulation;
  PoissonParams poisson;
  std::optional<HoleFillingParams> holeFilling;
};
// The surface of the points, reported on. Throws NothingMade when the
// points give no triangles (the reason names the radius against the
// spacing), Parameter for unusable parameters.
Surface makeSurface(const Cloud& cloud, const geometry::PointSpacing& spacing,
                    const SurfacePlan& plan, const Progress& progress = {});
// The surface with its holes up to the limit closed, reported on again.
Surface fillSurfaceHoles(const Surface& surface, const HoleFillingParams& params,
                         const Progress& progress = {});

// A mesh made elsewhere as a surface: its report and its borders.
Surface describeSurface(pcl::PolygonMesh mesh, double pointSpacing, double searchRadius,
                        const Progress& progress = {});

// Writes the surface when one is given and the format keeps surfaces (with
// the surface's own vertices), else the points alone.
void save(const std::string& path, io::SaveFormat format, const Cloud& points,
          const Surface* surface, const Progress& progress = {});

}  // namespace core::pipeline
