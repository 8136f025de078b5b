// How the greedy triangulation's time per point grows with the cloud: the
// whole step (normals, search, front) at 1M, 3M and 10M points of the same
// surfaces, each in a child process of its own for its peak memory. The
// points come in random order, as a merged or resampled scan does.
#include <pcl/console/print.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/surface/triangulation.h"

using namespace bench;

int main(int argc, char** argv) {
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::vector<std::size_t> sizes = quick
                                             ? std::vector<std::size_t>{100000, 300000}
                                             : std::vector<std::size_t>{1000000, 3000000, 10000000};
  loadNote();
  std::printf("%-10s %10s %10s %12s %10s %12s %10s\n", "points", "seconds", "cpu s", "us/point",
              "vs first", "triangles", "peak MiB");
  double firstPerPoint = 0;
  for (std::size_t n : sizes) {
    core::Cloud::Ptr cloud;
    core::TriangulationParams params;
    params.searchRadius = 3 * sampleSpacing(n);
    const Measure m = inChild(
        [&] {  // The same problem at every size: noise a third of the spacing.
          cloud = sampleSurfaces(n, 7, sampleSpacing(n) / 3);
        },
        [&] {
          const pcl::PolygonMesh mesh = core::surface::triangulate(*cloud, params);
          result(static_cast<double>(mesh.polygons.size()), 0);
        });
    const double perPoint = 1e6 * m.seconds / static_cast<double>(n);
    if (firstPerPoint == 0) firstPerPoint = perPoint;
    std::printf("%-10zu %10.2f %10.2f %12.3f %9.2fx %12.0f %10.0f\n", n, m.seconds, m.cpuSeconds,
                perPoint, perPoint / firstPerPoint, m.value, m.peakMiB);
    std::fflush(stdout);
  }
  if (!quick) std::printf("target: at 10M points the time per point within 1.2x of 1M's\n");
  return EXIT_SUCCESS;
}
