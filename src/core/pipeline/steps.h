#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Points made by a step, with their spacing measured and their attributes.
struct CloudStep {
  Cloud::Ptr cloud;
  geometry::PointSpacing spacing;
  PointAttributes attributes;
  // For each point, the index of the input point it came from.
  std::vector<int> sources;
};
// Moving least squares. Each smoothed point keeps the colour, intensity and
// scan of the point it came from; where the points had normals, it has the
// normal of its fit, turned the way the point's own faced. Throws
// NothingMade when the radius leaves no points, Parameter when the
// attributes do not match the points.
CloudStep smooth(const Cloud& cloud, const PointAttributes& attributes,
                 const geometry::PointSpacing& spacing, const SmoothingParams& params,
                 const Progress& progress = {});

// How to make a surface: the greedy triangulation or the closed surface,
// then optionally the hole filling.
struct SurfacePlan {
  enum class Method { Greedy, Poisson } method = Method::Greedy;
  TriangulationParams triangulation;
  PoissonParams poisson;
  std::optional<HoleFillingParams> holeFilling;
};
// The surface of the points, reported on, with its vertices' attributes:
// the greedy triangulation's vertices are the points and keep theirs; a
// closed surface's new vertices take the colours of the points nearest
// them (see surface::attributesFromNearest), and its normals come from the
// file and face the scanners where those are known (see
// surface::reconstructPoisson). Throws NothingMade when the points give no
// triangles (the reason names the radius against the spacing), Parameter
// for unusable parameters or attributes that do not match the points.
Surface makeSurface(const Cloud& cloud, const PointAttributes& attributes,
                    const geometry::PointSpacing& spacing, const SurfacePlan& plan,
                    const Progress& progress = {});
// The surface with its holes up to the limit closed, reported on again; the
// new vertices take their attributes from around their holes.
Surface fillSurfaceHoles(const Surface& surface, const HoleFillingParams& params,
                         const Progress& progress = {});

// A mesh made elsewhere as a surface: its report and its borders.
Surface describeSurface(pcl::PolygonMesh mesh, double pointSpacing, double searchRadius,
                        const Progress& progress = {});

// Writes the surface when one is given and the format keeps surfaces (with
// the surface's own vertices and their attributes), else the points alone
// with theirs.
void save(const std::string& path, io::SaveFormat format, const Cloud& points,
          const PointAttributes& attributes, const Surface* surface, const Progress& progress = {});

}  // namespace core::pipeline
