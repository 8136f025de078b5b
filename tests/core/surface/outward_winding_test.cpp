// Which way surfaces face: every surface the core makes, on clouds whose
// true outward normal is known, and hand-built meshes that no winding can
// make agree.
#include "core/surface/outward_winding.h"

#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/geometry/point_spacing.h"
#include "core/io/file_formats.h"
#include "core/pipeline/parameter_suggestion.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_report.h"
#include "core/surface/poisson_surface.h"
#include "core/surface/triangulation.h"
#include "support/fixtures.h"

namespace {

using Normal = std::function<Eigen::Vector3d(const Eigen::Vector3d&)>;

struct KnownSurface {
  const char* name;
  core::Cloud::Ptr cloud;
  Normal outward;  // the true outward normal at a point on the surface
};

core::Cloud::Ptr cloudOf(const std::vector<Eigen::Vector3d>& points) {
  core::Cloud::Ptr cloud(new core::Cloud);
  for (const auto& p : points)
    cloud->points.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                               static_cast<float>(p.z()));
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

std::vector<Eigen::Vector3d> spherePoints(std::size_t count, const Eigen::Vector3d& centre,
                                          unsigned seed) {
  std::vector<Eigen::Vector3d> points;
  const core::Cloud::Ptr unit = fixtures::makeSphere(count, 1.0f, 0.002f, seed);
  for (const auto& p : unit->points) points.push_back(centre + p.getVector3fMap().cast<double>());
  return points;
}

KnownSurface sphere() {
  return {"sphere", cloudOf(spherePoints(6000, Eigen::Vector3d::Zero(), 1)),
          [](const Eigen::Vector3d& p) { return p.normalized(); }};
}

KnownSurface torus() {
  const double big = 1.0, small = 0.35;
  std::vector<Eigen::Vector3d> points;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> turn(0, 2 * M_PI), noise(-0.001, 0.001);
  // Uniform over the area: accept the tube angle with the local circumference.
  while (points.size() < 9000) {
    const double u = turn(random), v = turn(random);
    if (std::uniform_real_distribution<double>(0, big + small)(random) > big + small * std::cos(v))
      continue;
    const double r = small + noise(random);
    points.emplace_back((big + r * std::cos(v)) * std::cos(u),
                        (big + r * std::cos(v)) * std::sin(u), r * std::sin(v));
  }
  return {"torus", cloudOf(points), [big](const Eigen::Vector3d& p) {
            const Eigen::Vector3d ring = big * Eigen::Vector3d(p.x(), p.y(), 0).normalized();
            return (p - ring).normalized();
          }};
}

// A wavy sheet seen from above: its outside is the side the scanner saw.
KnownSurface sheet() {
  std::vector<Eigen::Vector3d> points;
  const int side = 70;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const double x = -1 + 2.0 * i / (side - 1) + 0.004 * std::sin(7.0 * j);
      const double y = -1 + 2.0 * j / (side - 1) + 0.004 * std::cos(5.0 * i);
      points.emplace_back(x, y, 0.15 * std::sin(2 * x) * std::cos(2 * y));
    }
  return {"one-sided sheet", cloudOf(points), [](const Eigen::Vector3d& p) {
            const double dx = 0.3 * std::cos(2 * p.x()) * std::cos(2 * p.y());
            const double dy = -0.3 * std::sin(2 * p.x()) * std::sin(2 * p.y());
            return Eigen::Vector3d(-dx, -dy, 1).normalized();
          }};
}

KnownSurface twoSpheres() {
  std::vector<Eigen::Vector3d> points = spherePoints(4000, Eigen::Vector3d(-2.5, 0, 0), 2);
  for (const auto& p : spherePoints(4000, Eigen::Vector3d(2.5, 0, 1), 3)) points.push_back(p);
  return {"two separate spheres", cloudOf(points), [](const Eigen::Vector3d& p) {
            const Eigen::Vector3d centre =
                p.x() < 0 ? Eigen::Vector3d(-2.5, 0, 0) : Eigen::Vector3d(2.5, 0, 1);
            return (p - centre).normalized();
          }};
}

// A sphere with its top cap cut away: open where a scan from above would
// be highest, so only its wrapping tells which side is out.
KnownSurface cutSphere() {
  std::vector<Eigen::Vector3d> points;
  for (const auto& p : spherePoints(7000, Eigen::Vector3d::Zero(), 5))
    if (p.z() < 0.6) points.push_back(p);
  return {"sphere cut open at the top", cloudOf(points),
          [](const Eigen::Vector3d& p) { return p.normalized(); }};
}

struct Facing {
  std::size_t faces = 0, judged = 0;
  std::size_t inward = 0;  // facing in, though no neighbour is folded over them
  std::size_t folded = 0;  // facing in where the surface folds back on itself
};

// Faces whose corners all lie on the data (within `near` of a point of the
// cloud along the true normal's line are judged; a closed surface also has
// parts it made up across openings).
Facing facingOf(const pcl::PolygonMesh& mesh, const KnownSurface& surface, double near) {
  core::Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  core::Cloud::Ptr data = surface.cloud;
  // The nearest data point of every vertex, by a coarse bucket search.
  const double cell = near;
  std::unordered_multimap<long long, std::uint32_t> buckets;
  auto key = [&](const Eigen::Vector3d& p, int dx, int dy, int dz) {
    const long long x = static_cast<long long>(std::floor(p.x() / cell)) + dx;
    const long long y = static_cast<long long>(std::floor(p.y() / cell)) + dy;
    const long long z = static_cast<long long>(std::floor(p.z() / cell)) + dz;
    return (x * 73856093LL) ^ (y * 19349663LL) ^ (z * 83492791LL);
  };
  for (std::uint32_t i = 0; i < data->size(); ++i)
    buckets.emplace(key(data->points[i].getVector3fMap().cast<double>(), 0, 0, 0), i);
  std::vector<char> onData(vertices.size(), 0);
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    const Eigen::Vector3d p = vertices.points[v].getVector3fMap().cast<double>();
    for (int dx = -1; dx <= 1 && !onData[v]; ++dx)
      for (int dy = -1; dy <= 1 && !onData[v]; ++dy)
        for (int dz = -1; dz <= 1 && !onData[v]; ++dz) {
          auto range = buckets.equal_range(key(p, dx, dy, dz));
          for (auto it = range.first; it != range.second; ++it)
            if ((data->points[it->second].getVector3fMap().cast<double>() - p).norm() < near) {
              onData[v] = 1;
              break;
            }
        }
  }
  auto normalOf = [&](const pcl::Vertices& polygon) {
    const auto& c = polygon.vertices;
    const Eigen::Vector3d a = vertices.points[c[0]].getVector3fMap().cast<double>();
    const Eigen::Vector3d b = vertices.points[c[1]].getVector3fMap().cast<double>();
    const Eigen::Vector3d d = vertices.points[c[2]].getVector3fMap().cast<double>();
    return Eigen::Vector3d((b - a).cross(d - a));
  };
  // The faces on each edge, to tell a face folded back over its neighbour
  // (the triangulation's own doing, which no winding can undo) from one
  // wound the wrong way.
  std::unordered_multimap<std::uint64_t, std::size_t> facesOfEdge;
  auto edgeKey = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint64_t>(std::min(a, b)) << 32 | std::max(a, b);
  };
  for (std::size_t f = 0; f < mesh.polygons.size(); ++f) {
    const auto& c = mesh.polygons[f].vertices;
    for (int j = 0; j < 3; ++j) facesOfEdge.emplace(edgeKey(c[j], c[(j + 1) % 3]), f);
  }
  Facing facing;
  for (std::size_t f = 0; f < mesh.polygons.size(); ++f) {
    ++facing.faces;
    const auto& c = mesh.polygons[f].vertices;
    if (!onData[c[0]] || !onData[c[1]] || !onData[c[2]]) continue;
    const Eigen::Vector3d normal = normalOf(mesh.polygons[f]);
    if (!(normal.norm() > 0)) continue;
    ++facing.judged;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int j = 0; j < 3; ++j) centre += vertices.points[c[j]].getVector3fMap().cast<double>() / 3;
    // A face standing on its edge (within about 6 degrees) faces neither way.
    if (normal.normalized().dot(surface.outward(centre)) > -0.1) continue;
    bool folded = false;
    for (int j = 0; j < 3 && !folded; ++j) {
      const auto range = facesOfEdge.equal_range(edgeKey(c[j], c[(j + 1) % 3]));
      for (auto it = range.first; it != range.second; ++it)
        folded |= it->second != f && normalOf(mesh.polygons[it->second]).dot(normal) < 0;
    }
    (folded ? facing.folded : facing.inward) += 1;
  }
  return facing;
}

pcl::PolygonMesh greedy(const core::Cloud& cloud) {
  const core::geometry::PointSpacing spacing = core::geometry::measurePointSpacing(cloud);
  return core::surface::triangulate(cloud, core::pipeline::suggestTriangulation({}, spacing));
}

struct Made {
  pcl::PolygonMesh mesh;
  std::size_t allowedInconsistentEdges = 0;
};

}  // namespace

// Every surface method on every known surface: the faces on the data face
// out, no two neighbours disagree, and a closed surface is closed.
TEST(OutwardWinding, EverySurfaceFacesOutward) {
  const KnownSurface surfaces[] = {sphere(), torus(), sheet(), twoSpheres(), cutSphere()};
  const struct {
    const char* name;
    std::function<Made(const core::Cloud&)> make;
    bool closed;
  } methods[] = {
      {"greedy", [](const core::Cloud& cloud) { return Made{greedy(cloud)}; }, false},
      {"greedy and filled",
       [](const core::Cloud& cloud) {
         core::HoleFillingParams filling;
         const core::surface::FilledSurface filled =
             core::surface::fillHoles(greedy(cloud), filling);
         // Dropping a third triangle from an edge can leave a twist that no
         // winding undoes; nowhere else may faces disagree.
         return Made{filled.mesh, 3 * filled.droppedNonManifoldTriangles};
       },
       false},
      {"closed, depth 8",
       [](const core::Cloud& cloud) {
         core::PoissonParams params;
         params.depth = 8;
         return Made{core::surface::reconstructPoisson(cloud, params)};
       },
       true},
      {"closed, depth 9",
       [](const core::Cloud& cloud) {
         core::PoissonParams params;
         params.depth = 9;
         return Made{core::surface::reconstructPoisson(cloud, params)};
       },
       true},
  };
  for (const auto& surface : surfaces) {
    const double spacing = core::geometry::measurePointSpacing(*surface.cloud).median;
    for (const auto& method : methods) {
      SCOPED_TRACE(std::string(surface.name) + ", " + method.name);
      const Made made = method.make(*surface.cloud);
      const pcl::PolygonMesh& mesh = made.mesh;
      const core::surface::MeshReport report =
          core::surface::reportMesh(mesh.polygons, mesh.cloud.width * mesh.cloud.height);
      EXPECT_LE(report.inconsistentEdges, made.allowedInconsistentEdges);
      if (method.closed) {
        EXPECT_EQ(report.borderEdges, 0u);
        EXPECT_EQ(report.nonManifoldEdges, 0u);
      }
      const Facing facing = facingOf(mesh, surface, method.closed ? 1.5 * spacing : 1e-4);
      ASSERT_GT(facing.judged, facing.faces / 3);
      EXPECT_EQ(facing.inward, 0u) << facing.inward << " of " << facing.judged;
      // Folds come from noise; a few in a thousand.
      EXPECT_LE(facing.folded, facing.judged / 200) << facing.folded << " of " << facing.judged;
    }
  }
}

// The greedy surface keeps its triangles: only the order of their corners
// may change.
TEST(OutwardWinding, KeepsTheVerticesAndTheSetOfTriangles) {
  const KnownSurface surface = sphere();
  const core::Cloud& cloud = *surface.cloud;
  pcl::PolygonMesh mesh = greedy(cloud);
  std::vector<pcl::Vertices> before = mesh.polygons;
  for (auto& p : before) std::swap(p.vertices[1], p.vertices[2]);  // all facing in
  std::vector<pcl::Vertices> after = before;
  const core::surface::OutwardWinding result = core::surface::windOutward(after, cloud);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(result.turned, before.size());
  for (std::size_t t = 0; t < before.size(); ++t) {
    auto a = before[t].vertices, b = after[t].vertices;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << t;
  }
}

// Hand-built meshes with known answers: a strip with a half twist cannot be
// wound alike, a closed octahedron wound inside out is turned whole.
TEST(OutwardWinding, CountsTheEdgesNoWindingCanMakeAgree) {
  // A Moebius strip of 12 quads, each cut in two.
  const int n = 12;
  std::vector<std::array<float, 3>> corners;
  for (int i = 0; i < n; ++i) {
    const double u = 2 * M_PI * i / n, twist = u / 2;
    for (int side : {-1, 1}) {
      const double r = 1 + 0.3 * side * std::cos(twist);
      corners.push_back({static_cast<float>(r * std::cos(u)), static_cast<float>(r * std::sin(u)),
                         static_cast<float>(0.3 * side * std::sin(twist))});
    }
  }
  std::vector<pcl::Vertices> strip;
  auto add = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    pcl::Vertices t;
    t.vertices = {static_cast<pcl::index_t>(a), static_cast<pcl::index_t>(b),
                  static_cast<pcl::index_t>(c)};
    strip.push_back(t);
  };
  for (int i = 0; i < n; ++i) {
    const std::uint32_t a = 2 * i, b = 2 * i + 1;
    // After the last quad the strip meets its start with the sides swapped.
    const std::uint32_t c = i + 1 < n ? 2 * (i + 1) : 1, d = i + 1 < n ? 2 * (i + 1) + 1 : 0;
    add(a, c, b);
    add(b, c, d);
  }
  const core::Cloud::Ptr cloud = fixtures::makeCloud(corners);
  const core::surface::OutwardWinding result = core::surface::windOutward(strip, *cloud);
  EXPECT_EQ(result.pieces, 1u);
  EXPECT_EQ(result.inconsistentEdges, 1u);
  EXPECT_EQ(core::surface::reportMesh(strip, cloud->size()).inconsistentEdges, 1u);

  // An octahedron wound inside out, one face turned the other way.
  const core::Cloud::Ptr octahedron =
      fixtures::makeCloud({{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}});
  const std::vector<std::vector<int>> inward = {{0, 4, 2}, {2, 4, 1}, {1, 4, 3}, {3, 4, 0},
                                                {2, 5, 0}, {1, 5, 2}, {3, 5, 1}, {0, 3, 5}};
  std::vector<pcl::Vertices> faces;
  for (const auto& f : inward) {
    pcl::Vertices t;
    t.vertices.assign(f.begin(), f.end());
    faces.push_back(t);
  }
  const core::surface::OutwardWinding closed = core::surface::windOutward(faces, *octahedron);
  EXPECT_EQ(closed.closedPieces, 1u);
  EXPECT_EQ(closed.inconsistentEdges, 0u);
  EXPECT_EQ(closed.turned, 7u);
  for (const auto& f : faces) {
    const Eigen::Vector3f a = octahedron->points[f.vertices[0]].getVector3fMap();
    const Eigen::Vector3f b = octahedron->points[f.vertices[1]].getVector3fMap();
    const Eigen::Vector3f c = octahedron->points[f.vertices[2]].getVector3fMap();
    EXPECT_GT((b - a).cross(c - a).dot(a + b + c), 0) << "a face still faces in";
  }
}

// A cancel leaves the faces as they were.
TEST(OutwardWinding, ACancelChangesNothing) {
  const KnownSurface surface = sphere();
  pcl::PolygonMesh mesh = greedy(*surface.cloud);
  for (auto& p : mesh.polygons) std::swap(p.vertices[1], p.vertices[2]);
  const std::vector<pcl::Vertices> before = mesh.polygons;
  core::Job job;
  job.requestCancel();
  EXPECT_EQ(
      fixtures::errorKindOf([&] { core::surface::windOutward(mesh, {}, core::Progress(job)); }),
      core::Error::Kind::Cancelled);
  for (std::size_t t = 0; t < before.size(); ++t)
    ASSERT_EQ(mesh.polygons[t].vertices, before[t].vertices);
}

// STL keeps no winding of its own: its facet normals must tell the same
// side as the corners, read back by VTK's reader.
TEST(OutwardWinding, StlFacetNormalsFollowTheWinding) {
  fixtures::TempDir dir;
  const KnownSurface surface = sphere();
  const pcl::PolygonMesh mesh = greedy(*surface.cloud);
  core::Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  core::io::writeCloudFile(dir.file("sphere.stl"), vertices, mesh.polygons);

  auto reader = vtkSmartPointer<vtkSTLReader>::New();
  reader->SetFileName(dir.file("sphere.stl").c_str());
  reader->Update();
  vtkPolyData* read = reader->GetOutput();
  ASSERT_EQ(static_cast<std::size_t>(read->GetNumberOfPolys()), mesh.polygons.size());
  const std::string bytes = fixtures::readFile(dir.file("sphere.stl"));
  ASSERT_EQ(bytes.size(), 84 + 50 * mesh.polygons.size());
  vtkCellArray* polys = read->GetPolys();
  polys->InitTraversal();
  vtkIdType size = 0;
  const vtkIdType* ids = nullptr;
  std::size_t disagree = 0, inward = 0;
  for (std::size_t t = 0; polys->GetNextCell(size, ids); ++t) {
    ASSERT_EQ(size, 3);
    double a[3], b[3], c[3];
    read->GetPoint(ids[0], a);
    read->GetPoint(ids[1], b);
    read->GetPoint(ids[2], c);
    const Eigen::Vector3d pa(a), pb(b), pc(c);
    const Eigen::Vector3d corners = (pb - pa).cross(pc - pa).normalized();
    float facet[3];
    std::memcpy(facet, bytes.data() + 84 + 50 * t, sizeof facet);
    const Eigen::Vector3d written(facet[0], facet[1], facet[2]);
    disagree += written.dot(corners) < 0.99;
    inward += written.dot(pa + pb + pc) < 0;
  }
  EXPECT_EQ(disagree, 0u);
  // Only faces folded back by the triangulation face in.
  EXPECT_LE(inward, facingOf(mesh, surface, 1e-4).folded);
}
