// How soon a cancel ends each long step, at the default size of its
// neighbourhoods and at four times it: the worst of several moments, in
// wall time and in processor time of all threads from the request to the
// end of the run.
#include <pcl/conversions.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/error.h"
#include "core/geometry/normal_orientation.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"
#include "core/job.h"
#include "core/surface/hole_filling.h"
#include "core/surface/triangulation.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Run = std::function<void(const core::Progress&)>;

double processCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Latency {
  double whole = 0;  // an uncancelled run, or the cap when it takes longer
  double wall = 0;
  double cpu = 0;
};

// Runs on a thread and asks for a cancel after `after` seconds (never when
// `after` is negative); returns the wall and processor time from the
// request to the end, and the time of the whole run.
Latency cancelAfter(const Run& run, double after) {
  core::Job job;
  bool ended = false;
  std::mutex mutex;
  std::condition_variable done;
  const auto start = Clock::now();
  std::thread worker([&] {
    try {
      run(core::Progress(job));
    } catch (const core::Error&) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    done.notify_all();
  });
  Latency l;
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait_for(lock, std::chrono::duration<double>(after), [&] { return ended; });
  }
  const auto asked = Clock::now();
  const double cpuAsked = processCpu();
  job.requestCancel();
  worker.join();
  l.whole = std::chrono::duration<double>(asked - start).count();
  l.wall = std::chrono::duration<double>(Clock::now() - asked).count();
  l.cpu = processCpu() - cpuAsked;
  return l;
}

// The worst latency at several moments of a run, cut off at `cap` seconds.
Latency worst(const Run& run, double cap) {
  const double whole = cancelAfter(run, cap).whole;
  Latency w;
  w.whole = whole;
  for (double at : {0.1, 0.5, 0.9}) {
    const Latency l = cancelAfter(run, at * whole);
    w.wall = std::max(w.wall, l.wall);
    w.cpu = std::max(w.cpu, l.cpu);
  }
  return w;
}

}  // namespace

void benchCancel(const std::string& binaryPly, double cap) {
  const core::Cloud::Ptr cloud = core::io::readPlyCloud(binaryPly).cloud;
  const double radius = core::SmoothingParams().searchRadius;
  const int k = core::NormalParams().k;
  std::printf("\n%zu points, default radius %.3f, default k %d; runs cut off at %.0f s\n",
              cloud->size(), radius, k, cap);
  std::printf("%-44s %9s %9s %11s\n", "cancel: request to end, worst case", "run", "latency",
              "processor");
  auto print = [](const std::string& name, const Latency& l) {
    std::printf("%-44s %8.2fs %8.3fs %10.3fs\n", name.c_str(), l.whole, l.wall, l.cpu);
    std::fflush(stdout);
  };
  core::NormalCloud::Ptr normals =
      core::geometry::estimateNormals(*cloud, core::NormalParams{k, 0});
  for (int scale : {1, 4}) {
    const std::string at = scale == 1 ? " (default)" : " (4x default)";
    print("normals k=" + std::to_string(scale * k) + at,
          worst(
              [&](const core::Progress& p) {
                core::geometry::estimateNormals(*cloud, core::NormalParams{scale * k, 0}, p);
              },
              cap));
    print("orientation k=" + std::to_string(scale * k) + at,
          worst(
              [&](const core::Progress& p) {
                core::NormalCloud copy = *normals;
                core::geometry::orientNormalsConsistently(*cloud, copy, scale * k, p);
              },
              cap));
    char r[32];
    std::snprintf(r, sizeof r, "%.2f", scale * radius);
    print(std::string("smoothing r=") + r + at,
          worst(
              [&](const core::Progress& p) {
                core::geometry::smoothCloud(*cloud, core::SmoothingParams{scale * radius, 0}, p);
              },
              cap));
    core::TriangulationParams triangulation;
    triangulation.searchRadius = scale * radius;
    print(
        std::string("triangulation r=") + r + at,
        worst(
            [&](const core::Progress& p) { core::surface::triangulate(*cloud, triangulation, p); },
            cap));
  }
  core::TriangulationParams triangulation;
  triangulation.searchRadius = 3 * sampleSpacing(cloud->size());
  const pcl::PolygonMesh mesh = core::surface::triangulate(*cloud, triangulation);
  print("hole filling, up to 50 edges (r=3 spacings)",
        worst(
            [&](const core::Progress& p) {
              core::surface::fillHoles(mesh, core::HoleFillingParams(), p);
            },
            cap));
  const std::string written = binaryPly + ".cancel-test.ply";
  print("save the mesh as ASCII PLY", worst(
                                          [&](const core::Progress& p) {
                                            core::io::writeAsciiPly(written, *cloud, mesh.polygons,
                                                                    {}, p);
                                          },
                                          cap));
  std::remove(written.c_str());
}

}  // namespace bench
