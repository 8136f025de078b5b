// The whole batch run (open, smooth, triangulate, save) through the
// command-line tool, against the same sequence of plain library calls.
#include <pcl/io/ply_io.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "plain_pipeline.h"

namespace bench {
// Both sides start from the binary PLY on disk and end with an ASCII PLY, so opening and saving
// count in both times. `runs` must be at least 1, because the middle element of `tool` is read.
void benchCommandLine(const std::string& binaryPly, std::size_t points, int runs) {
  const double spacing = sampleSpacing(points);
  // The radii follow the sample spacing, so a neighbourhood holds about as many points whatever
  // the size of the cloud.
  const double smoothRadius = 4 * spacing, meshRadius = 3 * spacing;
  const std::string ours = binaryPly + ".cli-ours.ply", plain = binaryPly + ".cli-plain.ply";
  std::vector<Measure> tool;
  for (int i = 0; i < runs; ++i)
    tool.push_back(runProgram(CLI_PATH, {"--smooth", std::to_string(smoothRadius), "--radius",
                                         std::to_string(meshRadius), binaryPly, ours}));
  // Sorted by time, so that every figure of the row comes from one and the same run: index 1 of 3
  // runs, or the slower of the middle two when the count is even.
  std::sort(tool.begin(), tool.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  const Measure tooled = tool[tool.size() / 2];
  const Measure library = median(
      std::max(1, runs - 2), [] {},
      [&] {
        pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
        pcl::io::loadPLYFile(binaryPly, *cloud);
        core::Cloud::Ptr smoothed(new core::Cloud(plainSmoothing(cloud, smoothRadius, 1, true)));
        const pcl::PolygonMesh mesh =
            libraryTriangulation(smoothed, plainNormals(smoothed), meshRadius);
        pcl::io::savePLYFile(plain, mesh);
      });
  std::printf(
      "\nthe whole batch run: open binary PLY, smooth r=4 spacings, triangulate r=3 "
      "spacings, save ASCII PLY\n");
  row("command-line tool, whole run", tooled, library, "plain library calls", 3);
  std::printf("%-44s ours %7.3f s         | %-26s %7.3f s         | %5.2fx\n",
              "  processor time, all threads", tooled.cpuSeconds, "", library.cpuSeconds,
              library.cpuSeconds / tooled.cpuSeconds);
  // Both outputs are named after the input and lie beside it.
  std::remove(ours.c_str());
  std::remove(plain.c_str());
}

}  // namespace bench
