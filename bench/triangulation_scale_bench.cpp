// How the greedy triangulation's time per point grows with the cloud: the
// whole step (normals, search, front) at 1M, 3M and 10M points of the same
// surfaces, each in a child process of its own for its peak memory. The
// points come in random order, as a merged or resampled scan does.
#include <pcl/console/print.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "bench_support.h"
#include "core/surface/triangulation.h"

using namespace bench;

namespace {

// sampleSurfaces' torus and sphere, with noise a third of the spacing at
// every size, so that each size poses the same problem.
core::Cloud::Ptr scaledSample(std::size_t count) {
  const double spacing = sampleSpacing(count);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, spacing / 3);
  core::Cloud::Ptr cloud(new core::Cloud);
  cloud->points.reserve(count);
  while (cloud->points.size() < count) {
    const double u = 2 * M_PI * unit(random), v = 2 * M_PI * unit(random);
    if (cloud->points.size() % 3 == 0) {
      const double z = 2 * unit(random) - 1, r = std::sqrt(1 - z * z), s = 0.5 + noise(random);
      cloud->points.emplace_back(2 + s * r * std::cos(u), s * r * std::sin(u), s * z);
      continue;
    }
    const double R = 1.0, rr = 0.3 + noise(random);
    if (unit(random) > (R + 0.3 * std::cos(v)) / (R + 0.3)) continue;
    cloud->points.emplace_back((R + rr * std::cos(v)) * std::cos(u),
                               (R + rr * std::cos(v)) * std::sin(u), rr * std::sin(v));
  }
  cloud->width = static_cast<std::uint32_t>(count);
  cloud->height = 1;
  return cloud;
}

}  // namespace

int main(int argc, char** argv) {
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::vector<std::size_t> sizes =
      quick ? std::vector<std::size_t>{100000, 300000}
            : std::vector<std::size_t>{1000000, 3000000, 10000000};
  loadNote();
  std::printf("%-10s %10s %10s %12s %10s %12s %10s\n", "points", "seconds", "cpu s", "us/point",
              "vs first", "triangles", "peak MiB");
  double firstPerPoint = 0;
  for (std::size_t n : sizes) {
    core::Cloud::Ptr cloud;
    core::TriangulationParams params;
    params.searchRadius = 3 * sampleSpacing(n);
    const Measure m = inChild([&] { cloud = scaledSample(n); },
                              [&] {
                                const pcl::PolygonMesh mesh =
                                    core::surface::triangulate(*cloud, params);
                                result(static_cast<double>(mesh.polygons.size()), 0);
                              });
    const double perPoint = 1e6 * m.seconds / static_cast<double>(n);
    if (firstPerPoint == 0) firstPerPoint = perPoint;
    std::printf("%-10zu %10.2f %10.2f %12.3f %9.2fx %12.0f %10.0f\n", n, m.seconds, m.cpuSeconds,
                perPoint, perPoint / firstPerPoint, m.value, m.peakMiB);
    std::fflush(stdout);
  }
  if (!quick)
    std::printf("target: at 10M points the time per point within 1.2x of 1M's\n");
  return EXIT_SUCCESS;
}
