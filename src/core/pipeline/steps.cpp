#include "core/pipeline/steps.h"

#include <pcl/conversions.h>

#include <cstdio>

#include "core/error.h"
#include "core/geometry/smoothing.h"
#include "core/surface/mesh_report_text.h"
#include "core/surface/triangulation.h"

namespace core::pipeline {

using geometry::measurePointSpacing;
using geometry::PointSpacing;
using surface::FilledSurface;
using surface::PoissonNotes;

namespace {

std::string formatted(const char* format, double a, double b) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

Surface describeSurface(pcl::PolygonMesh mesh, double pointSpacing, double searchRadius,
                        const Progress& progress) {
  Surface surface;
  surface.mesh = std::move(mesh);
  surface.pointSpacing = pointSpacing;
  surface.searchRadius = searchRadius;
  surface.report = surface::reportMesh(surface.mesh.polygons,
                                       surface.mesh.cloud.width * surface.mesh.cloud.height,
                                       progress.part(0, 0.6));
  surface.borders = surface::borderEdges(surface.mesh.polygons, progress.part(0.6, 1));
  return surface;
}

std::string Surface::reportText() const {
  return surface::meshReportText(report, pointSpacing, searchRadius);
}

std::string Surface::reportJson() const {
  return surface::meshReportJson(report, pointSpacing, searchRadius);
}

std::string Surface::fillingText() const {
  return filling ? surface::filledSurfaceText(*filling) : std::string();
}

OpenedCloud openCloud(const std::string& path, const Progress& progress) {
  OpenedCloud opened;
  opened.file = io::readCloudFile(path, progress);
  Cloud& cloud = *opened.file.cloud;
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;
  opened.spacing = measurePointSpacing(cloud, progress);  // quick beside the reading
  return opened;
}

std::optional<Surface> fileSurface(const OpenedCloud& opened, const Progress& progress) {
  const io::OpenedFile& file = opened.file;
  if (!file.hasModel || file.modelFaces.empty() || !file.modelVertices) return std::nullopt;
  pcl::PolygonMesh mesh;
  pcl::toPCLPointCloud2(*file.modelVertices, mesh.cloud);
  mesh.polygons = file.modelFaces;
  return describeSurface(std::move(mesh), opened.spacing.median, 0, progress);
}

void requirePoints(const OpenedCloud& opened, const std::string& path) {
  if (!opened.file.cloud->points.empty()) return;
  throw Error(Error::Kind::Input,
              "Cannot use \"" + path + "\": the file has no usable points (" +
                  (opened.file.pointsInFile == 0
                       ? std::string("it declares no vertices")
                       : "all its vertices have undefined or infinite coordinates") +
                  ")");
}

CloudStep smooth(const Cloud& cloud, const PointSpacing& spacing, const SmoothingParams& params,
                 const Progress& progress) {
  CloudStep step;
  step.cloud = geometry::smoothCloud(cloud, params, progress);
  if (step.cloud->points.empty())
    throw Error(
        Error::Kind::NothingMade,
        formatted("The smoothing with a search radius of %g left no points: the radius finds "
                  "too few neighbours at a point spacing of %g",
                  params.searchRadius, spacing.median));
  step.spacing = measurePointSpacing(*step.cloud, progress);
  return step;
}

Surface makeSurface(const Cloud& cloud, const PointSpacing& spacing, const SurfacePlan& plan,
                    const Progress& progress) {
  const bool greedy = plan.method == SurfacePlan::Method::Greedy;
  const double made = plan.holeFilling ? 0.75 : 0.95;
  pcl::PolygonMesh mesh;
  PoissonNotes notes;
  if (greedy) {
    mesh = surface::triangulate(cloud, plan.triangulation, progress.part(0, made));
  } else {
    mesh = surface::reconstructPoisson(cloud, plan.poisson, progress.part(0, made), &notes);
  }
  if (mesh.polygons.empty())
    throw Error(Error::Kind::NothingMade,
                greedy ? formatted("The triangulation made no triangles with a search radius "
                                   "of %g: it finds too few neighbours at a point spacing of %g",
                                   plan.triangulation.searchRadius, spacing.median)
                       : std::string("The closed surface has no triangles"));
  std::optional<FilledSurface> filling;
  if (plan.holeFilling) {
    FilledSurface filled = surface::fillHoles(mesh, *plan.holeFilling, progress.part(made, 0.95));
    mesh = std::move(filled.mesh);
    filled.mesh = pcl::PolygonMesh();
    filling = std::move(filled);
  }
  Surface surface =
      describeSurface(std::move(mesh), spacing.median, greedy ? plan.triangulation.searchRadius : 0,
                      progress.part(0.95, 1));
  surface.closing = notes;
  surface.filling = std::move(filling);
  return surface;
}

Surface fillSurfaceHoles(const Surface& surface, const HoleFillingParams& params,
                         const Progress& progress) {
  FilledSurface filled = surface::fillHoles(surface.mesh, params, progress.part(0, 0.95));
  Surface result = describeSurface(std::move(filled.mesh), surface.pointSpacing,
                                   surface.searchRadius, progress.part(0.95, 1));
  filled.mesh = pcl::PolygonMesh();
  result.closing = surface.closing;
  result.filling = std::move(filled);
  return result;
}

void save(const std::string& path, io::SaveFormat format, const Cloud& points,
          const Surface* surface, const Progress& progress) {
  if (surface && !surface->mesh.polygons.empty() && io::saveFormatInfo(format).keepsSurface) {
    // A surface is written with its own vertices.
    Cloud vertices;
    pcl::fromPCLPointCloud2(surface->mesh.cloud, vertices);
    io::writeCloudFile(path, format, vertices, surface->mesh.polygons, {}, progress);
    return;
  }
  io::writeCloudFile(path, format, points, {}, {}, progress);
}

}  // namespace core::pipeline
