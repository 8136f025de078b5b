// Hole filling after the greedy triangulation of a million noisy points:
// time, peak memory, the borders before and after, and how soon a cancel
// ends the run. The filling runs in a child process of its own; its peak
// memory includes the mesh it is handed, so the part above that is printed
// too.
//
//   bench_hole_filling [--quick]
#include <pcl/console/print.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/error.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_report.h"
#include "core/surface/triangulation.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernel gives a line such as "VmRSS:  524288 kB". Six characters are the label, stod skips
// the blanks and stops before the unit, and 524288 / 1024 gives 512 MiB. Where the file does not
// exist the loop never runs and the result is 0.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void printReport(const char* what, const core::surface::MeshReport& r) {
  std::printf(
      "%-28s %9zu triangles, %7zu borders, %8zu border edges (largest %zu), %zu pieces, "
      "%zu non-manifold edges, %zu duplicate triangles\n",
      what, r.triangles, r.borders, r.borderEdges, r.largestBorderEdges, r.pieces,
      r.nonManifoldEdges, r.duplicateTriangles);
}

core::surface::MeshReport reportOf(const pcl::PolygonMesh& mesh) {
  // The number of points is width times height, which holds for clouds with rows as well as for
  // those without.
  return core::surface::reportMesh(mesh.polygons, mesh.cloud.width * mesh.cloud.height);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  const std::size_t points = quick ? 100000 : 1000000;
  const core::Cloud::Ptr cloud = sampleSurfaces(points, 11);
  core::TriangulationParams triangulation;
  triangulation.searchRadius = 3 * sampleSpacing(points);
  std::printf(
      "%zu noisy points on a torus and a sphere, in random order; greedy triangulation "
      "at 3 point spacings (r = %.5f)\n",
      points, triangulation.searchRadius);
  auto start = Clock::now();
  // Done once in the parent: every child forked later finds the finished mesh in its memory, so
  // triangulation is in none of their times.
  const pcl::PolygonMesh mesh = core::surface::triangulate(*cloud, triangulation);
  std::printf("%-28s %.1f s\n", "triangulation", secondsSince(start));
  const core::surface::MeshReport before = reportOf(mesh);
  printReport("before filling", before);

  const core::HoleFillingParams params;  // the default limit
  std::printf("\nfilling holes of up to %d border edges (the default)\n",
              params.maximumBorderEdges);
  std::fflush(stdout);  // the children inherit what is not yet written
  const Measure fill = inChild(
      [] {},
      [&] {
        // Taken before the filling starts and handed back through result() as fill.value, so that
        // the parent can subtract it from the peak.
        const double base = residentMiB();
        const auto start = Clock::now();
        // The time of every report: how long each stage takes, and the longest
        // stretch without one (where a cancel may wait).
        std::vector<std::pair<double, std::string>> reports;
        core::Job job([&](double, const std::string& stage) {
          reports.emplace_back(secondsSince(start), stage);
        });
        const core::surface::FilledSurface filled =
            core::surface::fillHoles(mesh, params, core::Progress(job));
        // Read before the analysis and the printing below, so that neither counts in the average
        // per hole.
        const double seconds = secondsSince(start);
        double longest = 0, longestAt = 0, stageStart = 0;
        // A gap runs from the report before, or from the start for the first one. A stage ends at
        // its last report. With A at 0.5 s, A at 2.0 s and B at 5.0 s, A lasts 2.0 s, B lasts 3.0
        // s, and the longest gap is 3.0 s, ending at 5.0 s. Time after the last report belongs to
        // no stage.
        for (std::size_t i = 0; i < reports.size(); ++i) {
          const double gap = reports[i].first - (i ? reports[i - 1].first : 0.0);
          if (gap > longest) longest = gap, longestAt = reports[i].first;
          // The test for the last report comes first, because reports[i + 1] does not exist there.
          if (i + 1 == reports.size() || reports[i + 1].second != reports[i].second) {
            std::printf("%-28s %.2f s\n", ("  stage: " + reports[i].second).c_str(),
                        reports[i].first - stageStart);
            stageStart = reports[i].first;
          }
        }
        std::printf("%-28s %.2f s, ending %.2f s into the run\n", "  longest without a report",
                    longest, longestAt);
        printReport("after filling", reportOf(filled.mesh));
        std::printf("%-28s %s\n", "in words", core::surface::filledSurfaceText(filled).c_str());
        std::printf(
            "%-28s %zu filled, %zu larger left open, %zu loose pieces left open, %zu not "
            "fillable, %zu patches unfaired\n",
            "holes", filled.filledHoles, filled.holesLeftOpen, filled.loosePiecesLeftOpen,
            filled.holesNotFillable, filled.patchesLeftUnfaired);
        // Without a filled hole the average is given as 0 instead of dividing by zero.
        std::printf("%-28s %zu triangles, %zu points; %.2f ms per filled hole on average\n",
                    "added", filled.addedTriangles, filled.addedVertices,
                    filled.filledHoles ? 1000 * seconds / filled.filledHoles : 0.0);
        std::printf(
            "%-28s %zu duplicate, %zu non-manifold, %zu degenerate; %zu pinched points split\n",
            "dropped first", filled.droppedDuplicateTriangles, filled.droppedNonManifoldTriangles,
            filled.droppedDegenerateTriangles, filled.pinchedVertices);
        // This text sits in the child's own buffer and would be lost if the child ended without
        // the usual clean-up of exit().
        std::fflush(stdout);
        result(base, 0);
      });
  std::printf("%-28s %.2f s (processor %.2f s), peak %.0f MiB, %.0f MiB above the mesh handed in\n",
              "fillHoles", fill.seconds, fill.cpuSeconds, fill.peakMiB, fill.peakMiB - fill.value);

  // How soon a cancel ends the run, asked for at several moments of it.
  std::printf("\n%-28s", "cancel: request to end");
  std::fflush(stdout);
  double worst = 0;
  // Fractions of the full run measured above: if that took 20 s, 0.3 asks for the cancel after 6
  // s. Each moment has a fresh child and a fresh job, so no run starts already cancelled.
  for (double at : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    const Measure latency =
        inChild([] {},
                [&] {
                  core::Job job;
                  // The filling needs a thread of its own, because this one has to sleep and then
                  // ask for the cancel. An exception that left the thread's function would end the
                  // whole process, so core::Error is caught inside it.
                  std::thread worker([&] {
                    try {
                      core::surface::fillHoles(mesh, params, core::Progress(job));
                    } catch (const core::Error&) {
                    }
                  });
                  std::this_thread::sleep_for(std::chrono::duration<double>(at * fill.seconds));
                  // The clock is read before the request, and join() returns only when the worker
                  // has ended, so the latency covers everything between. A run that finished
                  // before the request shows almost 0.
                  const auto asked = Clock::now();
                  job.requestCancel();
                  worker.join();
                  result(secondsSince(asked), 0);
                });
    std::printf(" %.0f%%: %.3f s", 100 * at, latency.value);
    worst = std::max(worst, latency.value);
  }
  std::printf("\n%-28s %.3f s\n", "  worst", worst);
  return 0;
}
