/*
 * Carries out opening, smoothing, surface making, hole filling and saving. The steps leave their
 * input as it was and return a new cloud or surface together with its attributes, which have to
 * match the points one for one. Surfaces go through describeSurface() for their report and borders
 * before the caller adds attributes and notes. Smoothing and surface making throw when nothing
 * comes out, so their callers never receive an empty result.
 */
#include "core/pipeline/steps.h"

#include <pcl/conversions.h>

#include <cstdio>

#include "core/attribute_lists.h"
#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/surface/mesh_report_text.h"
#include "core/surface/triangulation.h"
#include "core/surface/vertex_attributes.h"

namespace core::pipeline {

using geometry::measurePointSpacing;
using geometry::PointSpacing;
using surface::FilledSurface;
using surface::PoissonNotes;

namespace {

// The format may use at most two doubles: surplus arguments are ignored, but missing ones are
// undefined behaviour. Text beyond 255 characters is cut.
std::string formatted(const char* format, double a, double b) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The neighbours whose colours a closed surface's vertex blends: enough to
// even out the noise of single points, few enough to keep an edge of
// colour within a couple of point spacings.
constexpr int kColourNeighbours = 8;

// Every save passes here: the vertices, their faces and what the vertices
// carry (colours, intensities, normals) and the offset to add back.
void writeVertices(const std::string& path, io::SaveFormat format, const Cloud& vertices,
                   const std::vector<pcl::Vertices>& polygons,
                   const PointAttributes& attributes, const Progress& progress) {
  io::writeCloudFile(path, format, vertices, polygons, {}, progress, &attributes);
}

}  // namespace

// Takes the mesh over, so everything after the move reads surface.mesh. Attributes, closing notes
// and filling keep their defaults until the caller sets them. The report and borders are worked
// out once, here, so changed faces need a new call.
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
  // PCL expects width times height to equal the number of points; a height of 1 marks a plain list
  // with no grid. Setting is_dense promises finite coordinates, which lets PCL skip its own tests
  // for them.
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
  // The search radius is 0 because this mesh was read, not triangulated with one.
  Surface surface = describeSurface(std::move(mesh), opened.spacing.median, 0, progress);
  // The model's vertices are the file's points, in their order: they carry
  // what the points carry. Otherwise only the frame is known.
  if (file.modelVertices->size() == file.cloud->size()) {
    surface.attributes = file.attributes;
  } else {
    surface.attributes.scanners = file.attributes.scanners;
    surface.attributes.offset = file.attributes.offset;
  }
  return surface;
}

// Kept apart from openCloud(), which returns an empty cloud without complaint. The count of points
// in the file tells a file that declares none from one whose points were all unusable.
void requirePoints(const OpenedCloud& opened, const std::string& path) {
  if (!opened.file.cloud->points.empty()) return;
  throw Error(Error::Kind::Input,
              "Cannot use \"" + path + "\": the file has no usable points (" +
                  (opened.file.pointsInFile == 0
                       ? std::string("it declares no vertices")
                       : "all its vertices have undefined or infinite coordinates") +
                  ")");
}

// Smoothing may drop points, so sources names the input point behind each one kept, and select()
// uses it to bring the attributes into the new order.
CloudStep smooth(const Cloud& cloud, const PointAttributes& attributes, const PointSpacing& spacing,
                 const SmoothingParams& params, const Progress& progress) {
  requireAttributesMatch(attributes, cloud.points.size(), "the smoothing");
  CloudStep step;
  geometry::SmoothedCloud smoothed =
      geometry::smoothPoints(cloud, params, attributes.hasNormals(), progress);
  step.cloud = std::move(smoothed.cloud);
  step.attributes = attributes.select(smoothed.sources);
  // Moved only now, because select() had to read it first.
  step.sources = std::move(smoothed.sources);
  if (attributes.hasNormals()) {
    // The fit's normal, facing as the point's own did; where the fit gives
    // none, the point's own.
    NormalCloud& normals = *smoothed.normals;
    for (std::size_t i = 0; i < normals.size(); ++i) {
      const pcl::Normal& own = step.attributes.normals->points[i];
      pcl::Normal& fit = normals.points[i];
      // The finite test comes first because comparing NaN with 0 is false and would let a broken
      // fit through. With own (0, 0, 1) and fit (0, 0.6, -0.8) the dot product is -0.8, so the fit
      // turns to (0, -0.6, 0.8).
      if (!fit.getNormalVector3fMap().allFinite())
        fit = own;
      else if (fit.getNormalVector3fMap().dot(own.getNormalVector3fMap()) < 0)
        fit.getNormalVector3fMap() *= -1;
    }
    step.attributes.normals = std::move(smoothed.normals);
  }
  if (step.cloud->points.empty())
    throw Error(
        Error::Kind::NothingMade,
        formatted("The smoothing with a search radius of %g left no points: the radius finds "
                  "too few neighbours at a point spacing of %g",
                  params.searchRadius, spacing.median));
  // Measured afresh, since points have been moved and perhaps dropped.
  step.spacing = measurePointSpacing(*step.cloud, progress);
  return step;
}

Surface makeSurface(const Cloud& cloud, const PointAttributes& attributes,
                    const PointSpacing& spacing, const SurfacePlan& plan,
                    const Progress& progress) {
  requireAttributesMatch(attributes, cloud.points.size(), "the surface");
  const bool greedy = plan.method == SurfacePlan::Method::Greedy;
  // With filling, making the mesh takes the progress to 0.75, filling to 0.95 and the description
  // to 1; without it, making runs straight to 0.95.
  const double made = plan.holeFilling ? 0.75 : 0.95;
  pcl::PolygonMesh mesh;
  PointAttributes vertexAttributes;
  PoissonNotes notes;
  if (greedy) {
    mesh = surface::triangulate(cloud, plan.triangulation, progress.part(0, made));
    vertexAttributes = attributes;  // its vertices are the points, in order
  } else {
    const bool colouring =
        attributes.hasColours() || attributes.hasIntensities() || !attributes.scanOfPoint.empty();
    // Blending gets the last twentieth of the making: with filling, 0.95 × 0.75 = 0.7125, so
    // reconstruction ends at 0.7125 and blending at 0.75. With nothing to blend, its share has no
    // width.
    const double reconstructed = colouring ? 0.95 * made : made;
    mesh = surface::reconstructPoisson(cloud, attributes, plan.poisson,
                                       progress.part(0, reconstructed), &notes);
    Cloud vertices;
    pcl::fromPCLPointCloud2(mesh.cloud, vertices);
    vertexAttributes = surface::attributesFromNearest(
        vertices, cloud, attributes, kColourNeighbours,
        geometry::resolveThreads(plan.poisson.threads), progress.part(reconstructed, made));
  }
  // Checked before the filling, so that hole filling is never asked to work on a mesh without
  // faces.
  if (mesh.polygons.empty())
    throw Error(Error::Kind::NothingMade,
                greedy ? formatted("The triangulation made no triangles with a search radius "
                                   "of %g: it finds too few neighbours at a point spacing of %g",
                                   plan.triangulation.searchRadius, spacing.median)
                       : std::string("The closed surface has no triangles"));
  std::optional<FilledSurface> filling;
  if (plan.holeFilling) {
    FilledSurface filled =
        surface::fillHoles(mesh, vertexAttributes, *plan.holeFilling, progress.part(made, 0.95));
    mesh = std::move(filled.mesh);
    vertexAttributes = std::move(filled.attributes);
    // The mesh and attributes now belong to the surface. Fresh values are assigned because a
    // moved-from object is valid but not certain to be empty, and the filling should keep only its
    // notes.
    filled.mesh = pcl::PolygonMesh();
    filled.attributes = PointAttributes();
    filling = std::move(filled);
  }
  // Described after the filling, so that the report and borders count the added faces.
  Surface surface =
      describeSurface(std::move(mesh), spacing.median, greedy ? plan.triangulation.searchRadius : 0,
                      progress.part(0.95, 1));
  surface.attributes = std::move(vertexAttributes);
  surface.closing = notes;
  surface.filling = std::move(filling);
  return surface;
}

// The given surface is left alone. Its spacing, search radius and closing notes carry over, as
// they tell how the mesh was first made, while the filling notes are those of this run only.
Surface fillSurfaceHoles(const Surface& surface, const HoleFillingParams& params,
                         const Progress& progress) {
  FilledSurface filled =
      surface::fillHoles(surface.mesh, surface.attributes, params, progress.part(0, 0.95));
  Surface result = describeSurface(std::move(filled.mesh), surface.pointSpacing,
                                   surface.searchRadius, progress.part(0.95, 1));
  result.attributes = std::move(filled.attributes);
  filled.mesh = pcl::PolygonMesh();
  filled.attributes = PointAttributes();
  result.closing = surface.closing;
  result.filling = std::move(filled);
  return result;
}

void save(const std::string& path, io::SaveFormat format, const Cloud& points,
          const PointAttributes& attributes, const Surface* surface, const Progress& progress) {
  // A surface is written only if it has faces and the format can hold them; otherwise the points
  // are saved with their own attributes, even though a surface was given.
  if (surface && !surface->mesh.polygons.empty() && io::saveFormatInfo(format).keepsSurface) {
    // A surface is written with its own vertices and what they carry.
    Cloud vertices;
    pcl::fromPCLPointCloud2(surface->mesh.cloud, vertices);
    // Checked against the surface's own vertices, whose number may differ from that of the points.
    requireAttributesMatch(surface->attributes, vertices.points.size(), "the save");
    writeVertices(path, format, vertices, surface->mesh.polygons, surface->attributes, progress);
    return;
  }
  requireAttributesMatch(attributes, points.points.size(), "the save");
  writeVertices(path, format, points, {}, attributes, progress);
}

}  // namespace core::pipeline
