#include "cgal_orientation.h"

#include <CGAL/Simple_cartesian.h>
#include <CGAL/Spatial_sort_traits_adapter_3.h>
#include <CGAL/mst_orient_normals.h>
#include <CGAL/spatial_sort.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/error.h"

namespace bench {
namespace {

using core::Cloud;
using core::Error;
using core::NormalCloud;
using core::Progress;

using Kernel = CGAL::Simple_cartesian<double>;
using Point3 = Kernel::Point_3;
using Vector3 = Kernel::Vector_3;

// The library orients a range of point indices; positions and normals stay
// in arrays by original index, so that the order of the cloud is kept and
// the library moves four bytes per point when it packs its result.
//
// The library has no cancel check of its own, but asks these maps for
// positions and normals all through its neighbour search, its graph and the
// propagation: a cancel thrown from there ends the run within moments. Its
// state lives in containers that unwind; our copies of the normals are
// thrown away with it.
struct PositionOf {
  using key_type = std::uint32_t;
  using value_type = Point3;
  using reference = const Point3&;
  using category = boost::readable_property_map_tag;
  const std::vector<Point3>* positions;
  const Progress* progress;
  friend reference get(const PositionOf& map, key_type i) {
    if (map.progress->cancelRequested()) map.progress->throwIfCancelled();
    return (*map.positions)[i];
  }
};

struct NormalOf {
  using key_type = std::uint32_t;
  using value_type = Vector3;
  using reference = Vector3;
  using category = boost::read_write_property_map_tag;
  std::vector<Vector3>* normals;
  const Progress* progress;
  friend reference get(const NormalOf& map, key_type i) {
    if (map.progress->cancelRequested()) map.progress->throwIfCancelled();
    return (*map.normals)[i];
  }
  friend void put(const NormalOf& map, key_type i, const Vector3& v) { (*map.normals)[i] = v; }
};

// Parts of the cloud the graph leaves apart are each oriented from their own
// highest point; beyond this many, the rest keep their orientation, so that
// a cloud of many small specks costs no more than a few runs.
constexpr int kMostParts = 8;

}  // namespace

std::size_t cgalOrientNormals(const Cloud& cloud, NormalCloud& normals, int k,
                              const Progress& progress) {
  if (k < 2)
    throw Error(Error::Kind::Parameter,
                "The orientation of the normals needs at least 2 neighbours per point.");
  if (normals.points.size() != cloud.points.size())
    throw Error(Error::Kind::Parameter, "There must be one normal for every point.");
  core::requireFinitePoints(cloud, "the orientation of the normals");
  const char* stage = "Orienting normals";
  progress.report(0, stage);
  progress.throwIfCancelled();

  // Unit normals, as the library's edge weights need; the rest stay out.
  const std::size_t n = cloud.points.size();
  std::vector<Point3> positions(n);
  std::vector<Vector3> turned(n, Vector3(0, 0, 0));
  std::vector<std::uint32_t> pending;
  pending.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = cloud.points[i];
    const auto& m = normals.points[i];
    positions[i] = Point3(p.x, p.y, p.z);
    const double length =
        std::sqrt(double(m.normal_x) * m.normal_x + double(m.normal_y) * m.normal_y +
                  double(m.normal_z) * m.normal_z);
    if (!std::isfinite(length) || length == 0) continue;
    turned[i] = Vector3(m.normal_x / length, m.normal_y / length, m.normal_z / length);
    pending.push_back(static_cast<std::uint32_t>(i));
  }

  // Near points near in memory: the library's neighbour search and graph
  // then stay in cache (100,000 points in random order took about 1.4 times
  // as long).
  CGAL::spatial_sort(
      pending.begin(), pending.end(),
      CGAL::Spatial_sort_traits_adapter_3<Kernel, PositionOf>(PositionOf{&positions, &progress}));
  progress.throwIfCancelled();

  const std::size_t usable = pending.size();
  const auto neighbours = static_cast<unsigned>(k);
  const auto parameters = CGAL::parameters::point_map(PositionOf{&positions, &progress})
                              .normal_map(NormalOf{&turned, &progress});
  for (int part = 0; part < kMostParts && !pending.empty(); ++part) {
    progress.throwIfCancelled();
    // The reached points come first; the library leaves the others as they
    // were, and they form whole parts of the graph of their own.
    const auto unreached = CGAL::mst_orient_normals(pending, neighbours, parameters);
    pending.erase(pending.begin(), unreached);
    progress.report(static_cast<double>(usable - pending.size()) / usable, stage);
  }
  progress.throwIfCancelled();

  // Only a sign changes: the given values are kept to the bit.
  std::vector<char> keep(n, 0);
  for (const std::uint32_t i : pending) keep[i] = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i] || turned[i] == Vector3(0, 0, 0)) continue;
    pcl::Normal& m = normals.points[i];
    if (turned[i].x() * m.normal_x + turned[i].y() * m.normal_y + turned[i].z() * m.normal_z < 0) {
      m.normal_x = -m.normal_x;
      m.normal_y = -m.normal_y;
      m.normal_z = -m.normal_z;
    }
  }
  progress.report(1, stage);
  return pending.size();
}

}  // namespace bench
