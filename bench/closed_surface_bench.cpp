// Closed surfaces on sampled noisy surfaces: our whole Poisson step against
// the bare library call on the same oriented normals, the orientation of the
// normals alone, where the time of our step goes, and how soon a cancel acts.
#include <pcl/console/print.h>
#include <pcl/surface/poisson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cgal_orientation.h"
#include "core/error.h"
#include "core/geometry/normal_orientation.h"
#include "core/geometry/normals.h"
#include "core/job.h"
#include "core/surface/poisson_surface.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;
using OrientedCloud = pcl::PointCloud<pcl::PointNormal>;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The points with normals oriented as our step orients them, kept in a file
// so that each measuring child reads them instead of computing them again.
void writeOriented(const std::string& path, const core::Cloud& cloud) {
  core::NormalCloud::Ptr normals =
      core::geometry::estimateNormals(cloud, core::NormalParams{20, 0});
  core::geometry::orientNormalsConsistently(cloud, *normals, 20);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const auto& p = cloud.points[i];
    const auto& n = normals->points[i];
    const float row[6] = {p.x, p.y, p.z, n.normal_x, n.normal_y, n.normal_z};
    if (std::isfinite(row[3]) && std::isfinite(row[4]) && std::isfinite(row[5]))
      out.write(reinterpret_cast<const char*>(row), sizeof row);
  }
}

OrientedCloud::Ptr readOriented(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  OrientedCloud::Ptr cloud(new OrientedCloud);
  float row[6];
  while (in.read(reinterpret_cast<char*>(row), sizeof row)) {
    pcl::PointNormal p;
    p.x = row[0], p.y = row[1], p.z = row[2];
    p.normal_x = row[3], p.normal_y = row[4], p.normal_z = row[5];
    p.curvature = 0;
    cloud->points.push_back(p);
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

// How long each stage of a run lasted, from the observer's reports.
std::map<std::string, double> stageTimes(const std::function<void(const core::Progress&)>& run) {
  std::map<std::string, double> times;
  std::string stage;
  auto last = Clock::now();
  core::Job job([&](double, const std::string& now) {
    if (now == stage) return;
    if (!stage.empty()) times[stage] += secondsSince(last);
    stage = now;
    last = Clock::now();
  });
  run(core::Progress(job));
  if (!stage.empty()) times[stage] += secondsSince(last);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/bench-data";
  const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
  // A further argument runs one part: "poisson", "orientation", "stages" or "cancel".
  const std::string only = argc > 3 ? argv[3] : argc > 2 && !quick ? argv[2] : "";
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  const std::size_t points = quick ? 100000 : 1000000;
  const int runs = quick ? 1 : 3;
  const std::vector<int> depths = quick ? std::vector<int>{7, 8} : std::vector<int>{8, 9};
  targetsApply = false;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the measuring children print too
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);

  core::Cloud::Ptr cloud;
  auto load = [&] { cloud = sampleSurfaces(points, 11); };
  const std::string oriented = folder + "/oriented-" + std::to_string(points) + ".bin";
  if (wanted("poisson")) inChild(load, [&] { writeOriented(oriented, *cloud); });
  OrientedCloud::Ptr withNormals;
  auto loadOriented = [&] { withNormals = readOriented(oriented); };
  std::printf(
      "\nclosed surfaces: %zu points on a torus and a sphere with noise; medians of %d "
      "runs (Poisson: 1 run)\n",
      points, runs);
  loadNote();

  // (a) Our whole step against the bare library call on oriented normals.
  for (const int depth : wanted("poisson") ? depths : std::vector<int>{}) {
    const int n = 1;  // minutes a run at a million points
    core::PoissonParams params;
    params.depth = depth;
    auto ours = median(n, load, [&] {
      const pcl::PolygonMesh mesh = core::surface::reconstructPoisson(*cloud, params);
      result(static_cast<double>(mesh.polygons.size()), 0);
    });
    auto bare = median(n, loadOriented, [&] {
      pcl::Poisson<pcl::PointNormal> poisson;
      poisson.setThreads(1);
      poisson.setDepth(depth);
      poisson.setInputCloud(withNormals);
      pcl::PolygonMesh mesh;
      poisson.reconstruct(mesh);
      result(static_cast<double>(mesh.polygons.size()), 0);
    });
    const std::string task = "Poisson depth " + std::to_string(depth) + ", whole step";
    row(task.c_str(), ours, bare, "bare pcl::Poisson, 1 thread", 0);
    cpuRow(ours, bare);
    std::printf("%-44s ours %.0f, bare %.0f\n", "  triangles", ours.value, bare.value);
    // What the library's threads give on this machine as it is loaded now.
    auto bareThreads = median(n, loadOriented, [&] {
      pcl::Poisson<pcl::PointNormal> poisson;
      poisson.setThreads(0);
      poisson.setDepth(depth);
      poisson.setInputCloud(withNormals);
      pcl::PolygonMesh mesh;
      poisson.reconstruct(mesh);
    });
    row("  bare pcl::Poisson, one thread per core", bareThreads, bare,
        "bare pcl::Poisson, 1 thread", 0);
    cpuRow(bareThreads, bare);
  }

  // (b) The orientation alone.
  core::NormalCloud::Ptr normals;
  auto loadNormals = [&] {
    load();
    normals = core::geometry::estimateNormals(*cloud, core::NormalParams{20, 0});
  };
  if (wanted("orientation")) {
    auto orientation = median(runs, loadNormals, [&] {
      result(static_cast<double>(core::geometry::orientNormalsConsistently(*cloud, *normals, 20)),
             0);
    });
    auto library = median(std::max(1, runs - 2), loadNormals, [&] {
      result(static_cast<double>(cgalOrientNormals(*cloud, *normals, 20)), 0);
    });
    row("orientation k=20 alone", orientation, library, "CGAL mst_orient_normals", 0);
    cpuRow(orientation, library);
    // Both start from the same point and turn it the same way: where a
    // normal ends up is where the two agree.
    loadNormals();
    core::NormalCloud ours = *normals, theirs = *normals;
    core::geometry::orientNormalsConsistently(*cloud, ours, 20);
    cgalOrientNormals(*cloud, theirs, 20);
    std::size_t same = 0, compared = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const float dot = ours[i].getNormalVector3fMap().dot(theirs[i].getNormalVector3fMap());
      if (!std::isfinite(dot)) continue;
      ++compared;
      same += dot > 0;
    }
    std::printf("%-44s %.4f%% of %zu normals (%.0f parts)\n", "  turned the same way as CGAL's",
                100.0 * same / std::max<std::size_t>(1, compared), compared, orientation.value);
  }

  // Where the time of our step goes, and how long each stage runs unchecked.
  if (wanted("stages")) std::printf("\n%-44s", "stages of our step, seconds");
  const std::vector<const char*> stages = {"Normals", "Orienting normals", "Reconstructing",
                                           "Trimming"};
  for (const char* s : stages)
    if (wanted("stages")) std::printf(" %18s", s);
  if (wanted("stages")) std::printf("\n");
  for (const int depth : wanted("stages") ? depths : std::vector<int>{})
    for (const bool trim : {false, true}) {
      if (trim && depth != depths.front()) continue;
      core::PoissonParams params;
      params.depth = depth;
      params.trim = trim;
      std::map<std::string, double> times;
      inChild(load, [&] {
        const auto t = stageTimes(
            [&](const core::Progress& p) { core::surface::reconstructPoisson(*cloud, params, p); });
        double row[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
          if (t.count(stages[i])) row[i] = t.at(stages[i]);
        std::printf("%-44s", ("  depth " + std::to_string(depth) + (trim ? ", trim" : "")).c_str());
        for (double v : row) std::printf(" %18.3f", v);
        std::printf("\n");
        std::fflush(stdout);
      });
    }

  // How soon a cancel acts, at the worst of several moments.
  if (!wanted("cancel")) return 0;
  std::printf("\n%-44s %9s\n", "cancel: request to end, worst case", "latency");
  auto orientCancel = inChild(loadNormals, [&] {
    result(worstCancelLatency([&](const core::Progress& p) {
             core::NormalCloud copy = *normals;
             core::geometry::orientNormalsConsistently(*cloud, copy, 20, p);
           }),
           0);
  });
  std::printf("%-44s %8.3fs\n", "orientation k=20", orientCancel.value);
  core::PoissonParams first;
  first.depth = depths.front();
  auto poissonCancel = inChild(load, [&] {
    result(worstCancelLatency([&](const core::Progress& p) {
             core::surface::reconstructPoisson(*cloud, first, p);
           }),
           0);
  });
  std::printf("%-44s %8.3fs\n",
              ("Poisson depth " + std::to_string(first.depth) + ", whole step").c_str(),
              poissonCancel.value);
  return 0;
}
