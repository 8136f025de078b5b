#include "core/surface/poisson_surface.h"

#include <pcl/common/common.h>
#include <pcl/conversions.h>
#include <pcl/surface/poisson.h>

#include <cmath>

#include "core/attribute_lists.h"
#include "core/error.h"
#include "core/geometry/normal_orientation.h"
#include "core/geometry/normals.h"
#include "core/geometry/point_spacing.h"
#include "core/memory.h"
#include "core/surface/box_caps.h"
#include "core/surface/density_trim.h"
#include "core/surface/far_triangle_trim.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_report.h"
#include "core/surface/outward_winding.h"

namespace core::surface {
namespace {

// The points whose normal is usable, joined with it: a degenerate
// neighbourhood leaves a point without one, and the library's Poisson method
// would spread its NaN over the whole solution.
pcl::PointCloud<pcl::PointNormal>::Ptr joinUsable(const Cloud& cloud, const NormalCloud& normals) {
  pcl::PointCloud<pcl::PointNormal>::Ptr joined(new pcl::PointCloud<pcl::PointNormal>);
  joined->header = cloud.header;
  reserveBacked(joined->points, cloud.points.size());
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    const pcl::Normal& m = normals.points[i];
    if (!std::isfinite(m.normal_x) || !std::isfinite(m.normal_y) || !std::isfinite(m.normal_z))
      continue;
    pcl::PointNormal p;
    p.x = cloud.points[i].x;
    p.y = cloud.points[i].y;
    p.z = cloud.points[i].z;
    p.normal_x = m.normal_x;
    p.normal_y = m.normal_y;
    p.normal_z = m.normal_z;
    p.curvature = m.curvature;
    joined->points.push_back(p);
  }
  joined->width = static_cast<std::uint32_t>(joined->points.size());
  joined->height = 1;
  joined->is_dense = true;
  return joined;
}

}  // namespace

pcl::PolygonMesh reconstructPoisson(const Cloud& cloud, const PoissonParams& params,
                                    const Progress& progress, PoissonNotes* notes) {
  return reconstructPoisson(cloud, PointAttributes(), params, progress, notes);
}

pcl::PolygonMesh reconstructPoisson(const Cloud& cloud, const PointAttributes& attributes,
                                    const PoissonParams& params, const Progress& progress,
                                    PoissonNotes* notes) {
  if (notes) *notes = {};
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  if (cloud.points.empty())
    throw Error(Error::Kind::Parameter, "There are no points to reconstruct a surface from.");
  requireFinitePoints(cloud, "the Poisson reconstruction");
  requireAttributesMatch(attributes, cloud.points.size(), "the Poisson reconstruction");
  progress.throwIfCancelled();

  const unsigned threads = geometry::resolveThreads(params.threads);
  // Shares of the time at depth 8 on a million points: normals about 1 s,
  // orientation 5 s, the library's reconstruction 8 s.
  const bool trimming = params.trim || params.trimDensity > 0;
  // The file's normals, as measured, or estimated ones; then turned
  // towards the scanners where they are known, else (unless the normals
  // keep the way they face) consistently over the cloud.
  const bool fileNormals = attributes.hasNormals() && !params.newNormals;
  const bool byScanners = !attributes.scanners.empty();
  const bool propagated = !byScanners && !params.orientTowardsViewpoint;
  const double normalsAt = fileNormals ? 0 : 0.05, reconstructedAt = trimming ? 0.95 : 1.0;
  const double orientedAt = propagated ? 0.4 : byScanners ? normalsAt + 0.01 : normalsAt;
  NormalCloud::Ptr normals =
      fileNormals ? NormalCloud::Ptr(new NormalCloud(*attributes.normals))  // turned below
                  : geometry::estimateNormals(cloud, NormalParams{params.normalNeighbours, threads},
                                              progress.part(0, normalsAt));
  if (byScanners)
    geometry::orientNormalsTowardsScanners(cloud, *normals, attributes.scanners,
                                           attributes.scanOfPoint,
                                           progress.part(normalsAt, orientedAt));
  else if (propagated)
    geometry::orientNormalsConsistently(cloud, *normals, params.normalNeighbours,
                                        progress.part(normalsAt, orientedAt));
  pcl::PointCloud<pcl::PointNormal>::Ptr joined = joinUsable(cloud, *normals);
  normals.reset();
  if (joined->points.empty())
    throw Error(Error::Kind::NothingMade,
                "No point has a usable normal: the points lie on a line or in too few places "
                "to give a surface.");

  const Progress reconstructing = progress.part(orientedAt, reconstructedAt);
  reconstructing.report(0, "Reconstructing");
  reconstructing.throwIfCancelled();
  pcl::Poisson<pcl::PointNormal> poisson;
  // One thread: with two, the library's solver took two to three times as
  // long on this kind of machine, at the processor time of one (measured at
  // 100k and 1M points, depths 7 to 9; see bench/closed_surface_bench.cpp).
  poisson.setThreads(1);
  poisson.setDepth(params.depth);
  poisson.setSamplesPerNode(static_cast<float>(params.samplesPerNode));
  poisson.setPointWeight(static_cast<float>(params.pointWeight));
  poisson.setInputCloud(joined);
  pcl::PolygonMesh mesh;
  // The method needs no search structure: its own run, without the
  // kd-tree that the library's generic reconstruct() would build first.
  poisson.performReconstruction(mesh);
  // The box the library computes in: the points' bounding cube, enlarged
  // by its default scale of 1.1. And the way the data faces on the whole.
  Box box;
  Eigen::Vector3d dataFacing = Eigen::Vector3d::Zero();
  {
    Eigen::Vector4f low, high;
    pcl::getMinMax3D(*joined, low, high);
    box.centre = ((low + high) / 2).head<3>().cast<double>();
    box.half = 1.1 * static_cast<double>((high - low).head<3>().maxCoeff()) / 2;
    for (const auto& p : joined->points) dataFacing += p.getNormalVector3fMap().cast<double>();
  }
  joined.reset();
  reconstructing.throwIfCancelled();
  if (mesh.polygons.empty() || mesh.cloud.width * mesh.cloud.height == 0)
    throw Error(Error::Kind::NothingMade,
                "The Poisson reconstruction found no surface in these points: their normals may "
                "disagree, or there are too few of them.");
  mesh.header = cloud.header;

  // Where the surface runs out of the method's box (an open scan: its
  // surface goes on past the data to the box's walls) or the extraction
  // leaves a crack, the border is closed here and counted.
  MeshReport report = reportMesh(mesh.polygons, mesh.cloud.width * mesh.cloud.height,
                                 reconstructing.part(0.97, 0.98));
  if (report.borderEdges > 0) {
    Cloud vertices;
    pcl::fromPCLPointCloud2(mesh.cloud, vertices);
    const BoxCaps caps = capBoxBorders(vertices, mesh.polygons, box, dataFacing);
    pcl::toPCLPointCloud2(vertices, mesh.cloud);
    if (notes) {
      notes->bordersClosed = report.borders;
      notes->borderEdgesClosed = report.borderEdges;
      notes->boxBordersClosed = caps.borders;
    }
    report = reportMesh(mesh.polygons, vertices.size(), reconstructing.part(0.98, 0.985));
  }
  if (report.borderEdges > 0) {  // cracks: patches that follow the surface
    FilledSurface closed = closeEveryBorder(mesh, reconstructing.part(0.985, 1));
    closed.mesh.header = mesh.header;
    mesh = std::move(closed.mesh);
  } else {
    // A closed surface faces outward when it encloses a positive volume;
    // turned before any trim opens it.
    windOutward(mesh, {}, reconstructing.part(0.98, 1));
  }

  if (trimming) {
    Cloud vertices;
    pcl::fromPCLPointCloud2(mesh.cloud, vertices);
    const Progress trimProgress = progress.part(reconstructedAt, 1);
    if (params.trimDensity > 0) {
      // The samples behind a vertex: those within two of the finest cells
      // of the method's octree.
      const double radius = 2 * (2 * box.half) / std::ldexp(1.0, params.depth);
      trimSparseTriangles(vertices, mesh.polygons, cloud, radius, params.trimDensity, threads,
                          trimProgress.part(0, params.trim ? 0.5 : 1));
    }
    if (params.trim) {
      const double spacing = geometry::measurePointSpacing(cloud, progress).median;
      if (spacing > 0)
        trimFarTriangles(vertices, mesh.polygons, cloud, params.trimSpacings * spacing, threads,
                         trimProgress.part(params.trimDensity > 0 ? 0.5 : 0, 1));
    }
    if (mesh.polygons.empty())
      throw Error(Error::Kind::NothingMade,
                  "Trimming left nothing of the surface: allow a larger distance from the "
                  "points or trim a smaller share.");
    pcl::toPCLPointCloud2(vertices, mesh.cloud);
  }
  progress.report(1, trimming ? "Trimming" : "Reconstructing");
  return mesh;
}

}  // namespace core::surface
