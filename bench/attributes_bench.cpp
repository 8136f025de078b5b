// What carrying a scan's colours costs the run path: smoothing and the
// greedy triangulation with and without colours, and a closed surface's
// colouring step beside the surface itself. Sampled surfaces, coloured by
// position; every run in a child process of its own.
#include <pcl/console/print.h>
#include <pcl/conversions.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/geometry/normals.h"
#include "core/pipeline/steps.h"
#include "core/surface/poisson_surface.h"
#include "core/surface/vertex_attributes.h"

using namespace bench;

namespace {

namespace pipeline = core::pipeline;

core::PointAttributes coloured(const core::Cloud& cloud) {
  core::PointAttributes attributes;
  attributes.colours.reserve(cloud.size());
  auto channel = [](float v) {
    return static_cast<std::uint8_t>(std::lround(127.5 + 127.5 * std::sin(3 * v)));
  };
  for (const auto& p : cloud.points)
    attributes.colours.push_back(core::Rgb{channel(p.x), channel(p.y), channel(p.z)});
  return attributes;
}

// Added time, as a share of the time without colours. On a busy machine
// the difference of two long runs is mostly noise: the rows below each give
// the added work alone.
void costRow(const char* task, const Measure& without, const Measure& with) {
  std::printf("%-44s %8.3fs %8.3fs %+8.1f%% %+13.1f%%\n", task, without.seconds, with.seconds,
              100 * (with.seconds / without.seconds - 1),
              100 * (with.cpuSeconds / without.cpuSeconds - 1));
  std::fflush(stdout);
}

// A part of a step's work, as a share of the whole step's time.
void shareRow(const char* task, const Measure& part, const Measure& whole, double limit = 0) {
  const double cpuShare = part.cpuSeconds / whole.cpuSeconds;
  std::printf("%-44s %8.3fs of %.3fs: %.2f%%; processor time %.2f%%", task, part.seconds,
              whole.seconds, 100 * part.seconds / whole.seconds, 100 * cpuShare);
  if (limit > 0 && targetsApply)
    std::printf("  (limit %.0f%%: %s)", 100 * limit, cpuShare <= limit ? "met" : "MISSED");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::size_t points = quick ? 100000 : 1000000;
  const int runs = quick ? 1 : 3;
  targetsApply = !quick;
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  loadNote();
  const double spacing = sampleSpacing(points);
  const core::geometry::PointSpacing measured{spacing};
  std::printf("%zu points, spacing %.5f; medians of %d runs\n", points, spacing, runs);

  core::Cloud::Ptr cloud;
  core::PointAttributes colours;
  const core::PointAttributes none;
  auto load = [&] {
    cloud = sampleSurfaces(points, 11);
    colours = coloured(*cloud);
  };

  std::printf("\n%-44s %9s %9s %9s %14s\n", "colours carried", "without", "with", "cost",
              "processor time");
  const core::SmoothingParams smoothing{4 * spacing, 0};
  auto smoothWith = [&](const core::PointAttributes& a) {
    return median(runs, load, [&] {
      const pipeline::CloudStep step = pipeline::smooth(*cloud, a, measured, smoothing);
      result(static_cast<double>(step.cloud->size()), step.attributes.colours.size());
    });
  };
  const Measure smoothPlain = smoothWith(none);
  costRow("smoothing r=4 spacings", smoothPlain, smoothWith(colours));
  // The work the colours add, alone.
  std::vector<int> kept;
  const Measure selecting = median(
      runs,
      [&] {
        load();
        for (int i = 0; i < static_cast<int>(points); ++i)
          if (i % 100 != 0) kept.push_back(i);  // as if the smoothing dropped a few
      },
      [&] {
        const core::PointAttributes carried = colours.select(kept);
        result(0, carried.colours.size());
      });
  shareRow("  the colours' own work (picking the kept)", selecting, smoothPlain, 0.15);

  pipeline::SurfacePlan greedy;
  greedy.triangulation.searchRadius = 3 * spacing;
  auto greedyWith = [&](const core::PointAttributes& a) {
    return median(runs, load, [&] {
      const pipeline::Surface surface = pipeline::makeSurface(*cloud, a, measured, greedy);
      result(static_cast<double>(surface.triangles()), surface.attributes.colours.size());
    });
  };
  const Measure greedyPlain = greedyWith(none);
  costRow("greedy triangulation r=3 spacings", greedyPlain, greedyWith(colours));
  const Measure copying = median(runs, load, [&] {
    const core::PointAttributes carried = colours;
    result(0, carried.colours.size());
  });
  shareRow("  the colours' own work (a copy)", copying, greedyPlain, 0.15);

  // The closed surface, and its colouring alone on the surface's vertices.
  pipeline::SurfacePlan closed;
  closed.method = pipeline::SurfacePlan::Method::Poisson;
  auto closedWith = [&](const core::PointAttributes& a) {
    return median(runs, load, [&] {
      const pipeline::Surface surface = pipeline::makeSurface(*cloud, a, measured, closed);
      result(static_cast<double>(surface.triangles()), surface.attributes.colours.size());
    });
  };
  const Measure closedPlain = closedWith(none);
  costRow("closed surface, depth 8", closedPlain, closedWith(colours));
  core::Cloud vertices;
  const Measure colouring = median(
      runs,
      [&] {
        load();
        pcl::fromPCLPointCloud2(core::surface::reconstructPoisson(*cloud, closed.poisson).cloud,
                                vertices);
      },
      [&] {
        const core::PointAttributes made = core::surface::attributesFromNearest(
            vertices, *cloud, colours, 8, core::geometry::resolveThreads(0));
        result(static_cast<double>(vertices.size()), made.colours.size());
      });
  std::printf("closed surface vertices: %.0f\n", colouring.value);
  shareRow("  the colouring step alone, k=8", colouring, closedPlain, 0.10);
  return 0;
}
