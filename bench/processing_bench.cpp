// Smoothing and triangulation against the plain library pipeline, the cost
// of progress reporting, and how soon a cancel ends each step.
#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>
#include <pcl/surface/mls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"
#include "core/job.h"
#include "core/surface/triangulation.h"
#include "plain_pipeline.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Folds each point's hash into the next, so the digest depends on the order of the points as well
// as their values. The coordinates are copied out first because PointXYZ carries a fourth padding
// float that must not count. Bits are compared, not numbers: 0.0 and -0.0 differ.
std::uint64_t pointsDigest(const core::Cloud& cloud) {
  std::uint64_t h = hashBytes(nullptr, 0);
  for (const auto& p : cloud.points) {
    const float xyz[3] = {p.x, p.y, p.z};
    h = hashBytes(xyz, sizeof xyz, h);
  }
  return h;
}

// The vertices of a mesh, in order: the same cloud went in when they match.
std::uint64_t verticesDigest(const pcl::PolygonMesh& mesh) {
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  return pointsDigest(vertices);
}

// The value is the number of polygons and the digest covers the vertices alone, so two meshes with
// equal results may still join their vertices differently.
void meshResult(const pcl::PolygonMesh& mesh) {
  result(static_cast<double>(mesh.polygons.size()), verticesDigest(mesh));
}

}  // namespace

// Each comparison hands median a load step and a body. The body passes a value and a digest to
// result, and the printed rows read them back as value and digest. A mismatch is printed as NO,
// MISSED or DIFFERENT and the run goes on.
void benchProcessing(const std::string& binaryPly, std::size_t points, int runs, bool quick) {
  core::Cloud::Ptr cloud;
  // Fills the cloud that the bodies below capture by reference. They dereference it without a
  // check, so this has to run before any of them.
  auto load = [&] { cloud = core::io::readPlyCloud(binaryPly).cloud; };
  const double spacing = sampleSpacing(points);
  // Both radii follow from the point count passed in, not from the loaded cloud, so that count
  // must fit the file. A spacing of 0.01 gives 0.04 and 0.03.
  const double smoothRadius = 4 * spacing, meshRadius = 3 * spacing;
  std::printf(
      "\npoint spacing %.5f: smoothing radius %.5f (4 spacings), triangulation radius %.5f "
      "(3 spacings)\n",
      spacing, smoothRadius, meshRadius);
  // Slow variants get two runs fewer, but at least one: 5 runs become 3, and 2 runs become 1.
  const int heavyRuns = quick ? 1 : std::max(1, runs - 2);

  // Smoothing: ours on both cores against one plain library run.
  const core::SmoothingParams smoothing{smoothRadius, 0};
  auto ours = median(runs, load, [&] {
    core::Cloud::Ptr smoothed = core::geometry::smoothCloud(*cloud, smoothing);
    result(static_cast<double>(smoothed->size()), pointsDigest(*smoothed));
  });
  auto plain = median(heavyRuns, load, [&] {
    core::Cloud smoothed = plainSmoothing(cloud, smoothRadius, 1, true);
    result(static_cast<double>(smoothed.size()), pointsDigest(smoothed));
  });
  auto before = median(heavyRuns, load, [&] {
    core::Cloud smoothed = plainSmoothing(cloud, smoothRadius, 2, true);
    result(static_cast<double>(smoothed.size()), pointsDigest(smoothed));
  });
  row("smoothing r=4 spacings (2 threads)", ours, plain, "plain MLS, 1 thread", 3);
  cpuRow(ours, plain);
  row("  against the step before this change", ours, before, "MLS 2 threads, kd-tree", 0);
  std::printf("%-44s %s (%.0f and %.0f points)\n", "  the same points, bit for bit, in order",
              ours.digest == plain.digest && ours.value == plain.value ? "yes" : "NO", ours.value,
              plain.value);

  // Triangulation, the whole step: normals, join, triangulation.
  core::TriangulationParams triangulation;
  // Only the radius is set. The other fields keep the defaults that libraryTriangulation also
  // reads, so both sides work with the same settings.
  triangulation.searchRadius = meshRadius;
  auto mesh = median(heavyRuns, load,
                     [&] { meshResult(core::surface::triangulate(*cloud, triangulation)); });
  // The normals are computed inside the body, so this covers the same whole step as ours.
  auto plainMesh = median(heavyRuns, load, [&] {
    meshResult(libraryTriangulation(cloud, plainNormals(cloud), meshRadius));
  });
  // Takes our normals but the library's triangulation, which leaves the triangulation itself as
  // the difference from our step.
  auto beforeMesh = median(heavyRuns, load, [&] {
    core::NormalCloud::Ptr normals =
        core::geometry::estimateNormals(*cloud, core::NormalParams{20, 0});
    meshResult(libraryTriangulation(cloud, *normals, meshRadius));
  });
  row("triangulation r=3 spacings, whole step", mesh, plainMesh, "plain library, 1 thread", 2);
  cpuRow(mesh, plainMesh);
  row("  against the step before this change", mesh, beforeMesh, "our normals, kd-tree", 0);
  // The gap is relative to the plain count, and the floor of 1 keeps an empty plain mesh from
  // dividing by zero. 199900 against 200000 triangles gives 0.0005, printed as 0.050%, which meets
  // the target.
  const double difference = std::abs(mesh.value - plainMesh.value) / std::max(1.0, plainMesh.value);
  std::printf("%-44s ours %.0f, plain %.0f (%.3f%% apart, target 0.1%%: %s); before %.0f (%s)\n",
              "  triangles", mesh.value, plainMesh.value, 100 * difference,
              difference <= 0.001 ? "met" : "MISSED", beforeMesh.value,
              beforeMesh.value == mesh.value ? "the same" : "DIFFERENT");
  std::printf("%-44s %s\n", "  mesh vertices in input order",
              mesh.digest == plainMesh.digest ? "yes" : "NO");

  // What progress reporting costs: the same run with and without an observer.
  std::printf("\n%-44s %9s %9s %9s %14s\n", "progress reporting", "without", "with", "cost",
              "processor time");
  const core::NormalParams normals{20, 0};
  // These bodies drop their results, as only time and cancelling matter here. The cancel list
  // below reuses them by index, so their order counts.
  const std::vector<std::pair<const char*, std::function<void(const core::Progress&)>>> steps = {
      {"normals k=20",
       [&](const core::Progress& p) { core::geometry::estimateNormals(*cloud, normals, p); }},
      {"smoothing r=4 spacings",
       [&](const core::Progress& p) { core::geometry::smoothCloud(*cloud, smoothing, p); }},
      {"triangulation r=3 spacings",
       [&](const core::Progress& p) { core::surface::triangulate(*cloud, triangulation, p); }},
  };
  for (const auto& [name, run] : steps) {
    const int n = std::string(name).rfind("tri", 0) == 0 ? heavyRuns : runs;
    // A structured binding cannot be captured by reference in C++17, hence the named copy of run.
    auto without = median(n, load, [&, run = run] { run(core::Progress()); });
    auto with = median(n, load, [&, run = run] {
      std::size_t calls = 0;
      core::Job job([&](double, const std::string&) { ++calls; });
      run(core::Progress(job));
      result(static_cast<double>(calls), 0);
    });
    // Cost is the ratio less one: 1.02 s with an observer against 1.00 s without is +2.0%. Noise
    // between runs can make it negative.
    std::printf("%-44s %8.3fs %8.3fs %+8.1f%% %+13.1f%%  (%.0f reports)\n", name, without.seconds,
                with.seconds, 100 * (with.seconds / without.seconds - 1),
                100 * (with.cpuSeconds / without.cpuSeconds - 1), with.value);
  }

  // How soon a cancel ends each step, at the worst of several moments.
  std::printf("\n%-44s %9s\n", "cancel: request to end, worst case", "latency");
  const std::string written = binaryPly + ".cancel-test.ply";
  std::vector<pcl::Vertices> triangles;
  auto loadWithTriangles = [&] {
    load();
    // Makes two triangles per point from neighbouring indices. The start wraps at size - 2, so the
    // last corner stays in range: with 5 points it runs 0, 1, 2, 0 and the highest corner is 4.
    // The cloud needs at least three points. A list that is already full gets no more.
    for (std::uint32_t i = 0; triangles.size() < 2 * cloud->size();
         i = (i + 1) % (cloud->size() - 2)) {
      pcl::Vertices t;
      t.vertices = {static_cast<int>(i), static_cast<int>(i + 1), static_cast<int>(i + 2)};
      triangles.push_back(t);
    }
  };
  const std::vector<std::pair<const char*, std::function<void(const core::Progress&)>>> cancelled =
      {
          {"open binary PLY",
           [&](const core::Progress& p) { core::io::readPlyCloud(binaryPly, p); }},
          steps[0],
          steps[1],
          steps[2],
          {"save points + 2x triangles as ASCII PLY",
           [&](const core::Progress& p) {
             core::io::writeAsciiPly(written, *cloud, triangles, {}, p);
           }},
      };
  for (const auto& [name, run] : cancelled) {
    // All steps get the same preparation, though only the save uses the triangles.
    auto latency =
        inChild(loadWithTriangles, [&, run = run] { result(worstCancelLatency(run), 0); });
    std::printf("%-44s %8.3fs\n", name, latency.value);
  }
  // Removed once after the loop, since the save step writes to this one path each time.
  std::remove(written.c_str());
}

}  // namespace bench
