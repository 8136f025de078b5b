// The whole batch run (open, smooth, triangulate, save) through the
// command-line tool, against the same sequence of plain library calls.
#include <pcl/io/ply_io.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "plain_pipeline.h"

namespace bench {
namespace {

// Runs the tool as its own process: wall time, processor time and peak
// memory from the kernel's account of it.
Measure runTool(const std::vector<std::string>& words) {
  std::vector<char*> argv{const_cast<char*>(CLI_PATH)};
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    execv(CLI_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  m.peakMiB = usage.ru_maxrss / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.seconds = NAN;
  return m;
}

}  // namespace

void benchCommandLine(const std::string& binaryPly, std::size_t points, int runs) {
  const double spacing = sampleSpacing(points);
  const double smoothRadius = 4 * spacing, meshRadius = 3 * spacing;
  const std::string ours = binaryPly + ".cli-ours.ply", plain = binaryPly + ".cli-plain.ply";
  std::vector<Measure> tool;
  for (int i = 0; i < runs; ++i)
    tool.push_back(runTool({"--smooth", std::to_string(smoothRadius), "--radius",
                            std::to_string(meshRadius), binaryPly, ours}));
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
  std::remove(ours.c_str());
  std::remove(plain.c_str());
}

}  // namespace bench
