// Figures for the quality tools: how fast the point spacing, the neighbour
// foresight and the mesh report are on a million points, which suggested
// parameters give good surfaces on clouds sampled in different ways, and the
// cost model of the foresight.
//
//   quality_bench [--quick] [timing|rules|rules-wide|smoothing|pipeline|calibrate|hostile]...
#include <pcl/common/io.h>
#include <pcl/console/print.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/error.h"
#include "core/geometry/neighbour_grid.h"
#include "core/geometry/neighbour_sample.h"
#include "core/geometry/normals.h"
#include "core/geometry/point_spacing.h"
#include "core/geometry/smoothing.h"
#include "core/pipeline/parameter_suggestion.h"
#include "core/pipeline/run_forecast.h"
#include "core/surface/mesh_report.h"
#include "core/surface/mesh_report_text.h"
#include "core/surface/triangulation.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall seconds of one call, on the steady clock, so a change of the system time during a run
// cannot distort the figure. An exception from `work` passes straight through and no time is
// returned.
double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of `runs` timings.
double medianSeconds(int runs, const std::function<void()>& work) {
  // The work runs `runs` times in full, so side effects repeat and a variable captured by
  // reference keeps the result of the last run. With an odd count the element at size / 2 is the
  // true median: 5 timings give index 2. With an even count it is the upper of the middle two.
  // `runs` must be at least 1.
  std::vector<double> all;
  for (int i = 0; i < runs; ++i) all.push_back(secondsOf(work));
  std::sort(all.begin(), all.end());
  return all[all.size() / 2];
}

// Makes the header agree with the points after they were appended directly: one row, as wide as
// the point count. It changes the cloud it is given and returns the same pointer, so it can close
// a builder function or wrap an argument.
core::Cloud::Ptr finish(core::Cloud::Ptr cloud) {
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

// A unit sphere sampled on a Fibonacci lattice: as even as sampling gets.
core::Cloud::Ptr evenSphere(std::size_t n) {
  core::Cloud::Ptr cloud(new core::Cloud);
  const double golden = M_PI * (3.0 - std::sqrt(5.0));
  for (std::size_t i = 0; i < n; ++i) {
    // The half step keeps every point off the poles, where the ring radius r would be 0. With n =
    // 4, y runs 0.75, 0.25, -0.25, -0.75. Equal steps in y cut the sphere into bands of equal
    // area, and the golden angle turns each point away from the one before it.
    const double y = 1.0 - 2.0 * (i + 0.5) / n, r = std::sqrt(1.0 - y * y), phi = golden * i;
    cloud->points.emplace_back(std::cos(phi) * r, y, std::sin(phi) * r);
  }
  return finish(cloud);
}

// A unit sphere sampled at random; with `ratio` above 1 the density grows
// from the south pole to the north pole by that factor.
core::Cloud::Ptr randomSphere(std::size_t n, double ratio, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  core::Cloud::Ptr cloud(new core::Cloud);
  while (cloud->points.size() < n) {
    // A uniform z with a uniform angle is uniform over the area of a sphere, so density changes
    // only through the rejection below.
    const double z = 2 * unit(random) - 1, u = 2 * M_PI * unit(random);
    const double density = 1 + (ratio - 1) * (z + 1) / 2;
    // Rejection sampling: a candidate stays with probability density / ratio. With ratio 8 the
    // density is 1 at z = -1 and 8 at z = 1, so about one in eight survives at the south pole and
    // all at the north pole. With ratio 1 nothing is rejected. Ratios below 1 do not fit this
    // scheme, as density would then exceed the ratio.
    if (unit(random) * ratio > density) continue;
    const double r = std::sqrt(1 - z * z);
    cloud->points.emplace_back(r * std::cos(u), r * std::sin(u), z);
  }
  return finish(cloud);
}

// An open wavy sheet over [-1, 1]^2, sampled at random: a scan seen from one
// side, with one outer border.
core::Cloud::Ptr randomSheet(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  core::Cloud::Ptr cloud(new core::Cloud);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = unit(random), y = unit(random);
    cloud->points.emplace_back(x, y, 0.15 * std::sin(3 * x) * std::cos(2 * y));
  }
  // The viewpoint is 10 above the sheet, whose own heights stay within 0.15 of zero, so every
  // point is seen from the same side.
  cloud->sensor_origin_ = Eigen::Vector4f(0, 0, 10, 0);
  return finish(cloud);
}

// Gaussian noise of `sigma` along every axis.
core::Cloud::Ptr noisy(core::Cloud::Ptr cloud, double sigma, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, static_cast<float>(sigma));
  // Works on a copy, so the cloud passed in stays as it was and the copy keeps its header and
  // sensor origin. The seed fixes the noise, which makes runs comparable.
  core::Cloud::Ptr out(new core::Cloud(*cloud));
  for (auto& p : out->points) {
    p.x += noise(random);
    p.y += noise(random);
    p.z += noise(random);
  }
  return out;
}

// A test cloud with what is needed to judge results on it. The name is more than a label:
// surfaceError picks the true surface by looking for "sheet" in it.
struct NamedCloud {
  std::string name;
  core::Cloud::Ptr cloud;
  double nominalSpacing;   // sqrt(area per point)
  core::Cloud::Ptr clean;  // before the noise, or the same cloud
};

std::vector<NamedCloud> testClouds(std::size_t n) {
  const double sphereSpacing = std::sqrt(4 * M_PI / n), sheetSpacing = std::sqrt(4.0 / n);
  std::vector<NamedCloud> clouds = {
      {"even sphere", evenSphere(n), sphereSpacing, nullptr},
      {"random sphere", randomSphere(n, 1, 3), sphereSpacing, nullptr},
      {"density 1:8 sphere", randomSphere(n, 8, 4), sphereSpacing, nullptr},
      {"random open sheet", randomSheet(n, 5), sheetSpacing, nullptr},
  };
  // The count is taken before the loop appends, so that noisy clouds do not get noisy twins of
  // their own.
  const std::size_t plain = clouds.size();
  for (std::size_t i = 0; i < plain; ++i) {
    // A copy, not a reference: push_back may move the vector's elements while the entry is still
    // in use.
    NamedCloud c = clouds[i];
    c.clean = c.cloud;
    // Sigma scales with the spacing, so the noise is equally strong in relation to the sampling on
    // every cloud. Each cloud gets its own seed, 7 to 10.
    c.cloud = noisy(c.cloud, 0.3 * c.nominalSpacing, 7 + static_cast<unsigned>(i));
    c.name += ", noise 0.3";
    clouds.push_back(c);
  }
  for (auto& c : clouds)
    if (!c.clean) c.clean = c.cloud;
  return clouds;
}

// Distance of a point from the true surface of a test cloud.
double surfaceError(const NamedCloud& c, const pcl::PointXYZ& p) {
  // On the sheet the error is the height difference at the point's own x and y, measured along z.
  // On a sphere it is the distance from the unit radius, inside or outside. A new kind of test
  // surface needs its own case here, otherwise it is measured as a unit sphere.
  if (c.name.find("sheet") != std::string::npos)
    return std::abs(p.z - 0.15 * std::sin(3 * p.x) * std::cos(2 * p.y));
  return std::abs(p.getVector3fMap().norm() - 1.0f);
}

// Root mean square of surfaceError over `cloud`, which may be a processed form of c.cloud with a
// different number of points; c only selects the surface. An empty cloud gives NAN rather than a
// perfect-looking 0.
double rmsError(const NamedCloud& c, const core::Cloud& cloud) {
  double sum = 0;
  for (const auto& p : cloud.points) sum += surfaceError(c, p) * surfaceError(c, p);
  return cloud.points.empty() ? NAN : std::sqrt(sum / cloud.points.size());
}

// ---------------------------------------------------------------------------

struct Cost {
  double wall = 0, cpu = 0;
};

// Wall and processor time of the same single call. std::clock counts the whole process, so work
// spread over several threads can show more CPU than wall time.
Cost costOf(const std::function<void()>& work) {
  const std::clock_t cpuStart = std::clock();
  Cost c;
  c.wall = secondsOf(work);
  c.cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  return c;
}

// The median and 90th percentile of the nearest distinct distance of every
// point, from the project's grid on the whole cloud: the reference for the
// sampled spacing.
std::pair<double, double> everyPointSpacing(const core::Cloud& cloud) {
  const core::geometry::NeighbourGrid grid(cloud, 4);
  std::vector<float> nearest(cloud.size(), 0);
  grid.forEachNeighbourhood(
      [&](std::size_t i, const pcl::Indices& neighbours, const std::vector<float>&) {
        // Zero stands for "none found yet". Distances of 0 are passed over, which leaves out the
        // point itself and exact copies of it. A point with no distinct neighbour among those
        // given keeps 0 and sorts to the front.
        float best = 0;
        for (const auto j : neighbours) {
          const float d =
              (grid.sorted().points[j].getVector3fMap() - grid.sorted().points[i].getVector3fMap())
                  .norm();
          if (d > 0 && (best == 0 || d < best)) best = d;
        }
        nearest[i] = best;
      },
      2);
  std::sort(nearest.begin(), nearest.end());
  // Reads the middle element and the one nine tenths of the way up: indices 100000 and 180000 for
  // 200000 points. The cloud must therefore hold at least one point.
  return {nearest[nearest.size() / 2], nearest[nearest.size() * 9 / 10]};
}

// Times the tools on one noisy sheet, then the mesh report on a generated torus. The order
// matters: the spacing measured first sets the radii of the foresight and the suggested
// triangulation, so every later row on the cloud depends on it.
void timing(bool quick) {
  const std::size_t n = quick ? 200000 : 1000000;
  const int runs = quick ? 3 : 7;
  std::printf("\n== Timing, %zu points in random order, medians of %d runs ==\n", n, runs);
  std::printf("wall time, and the CPU time of the process (all threads): on a shared machine\n");
  std::printf("the CPU time is the steadier figure; all three tools run on one thread\n");
  auto cloud = noisy(randomSheet(n, 1), 0.3 * std::sqrt(4.0 / n), 2);
  {
    std::mt19937 random(2);
    std::shuffle(cloud->points.begin(), cloud->points.end(), random);
  }
  // Prints one table row. Results reach the caller through variables captured by reference in
  // `work`, which hold the last run's value afterwards.
  auto row = [&](const std::string& task, const std::function<void()>& work,
                 const std::string& note) {
    std::vector<double> walls, cpus;
    for (int i = 0; i < runs; ++i) {
      const Cost c = costOf(work);
      walls.push_back(c.wall);
      cpus.push_back(c.cpu);
    }
    // Wall and CPU times are sorted apart, so the two medians in a row may come from different
    // runs. Both run counts in use, 3 and 7, are odd.
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    std::printf("%-60s wall %7.3f s  CPU %7.3f s   %s\n", task.c_str(), walls[runs / 2],
                cpus[runs / 2], note.c_str());
    std::fflush(stdout);
  };

  core::geometry::PointSpacing spacing;
  row(
      "point spacing (4096 samples)",
      [&] { spacing = core::geometry::measurePointSpacing(*cloud); }, "");
  // The full measurement is a check on accuracy and is not timed. The percentages are relative to
  // it: a sampled median of 0.00102 against 0.001 prints as +2.00%.
  const auto [median, upper] = everyPointSpacing(*cloud);
  std::printf("  sampled median %.6g, upper %.6g; every point: %.6g, %.6g (%+.2f%%, %+.2f%%)\n",
              spacing.median, spacing.upper, median, upper, 100 * (spacing.median / median - 1),
              100 * (spacing.upper / upper - 1));

  // The sample size stays at 1000 while the radius grows a hundredfold, which shows how the cost
  // follows the number of neighbours in reach and not the number of samples.
  for (double factor : {1.0, 3.0, 10.0, 100.0}) {
    const double radius = factor * spacing.upper;
    core::geometry::SampledNeighbourhoods sample;
    char task[96];
    std::snprintf(task, sizeof task, "neighbour foresight (1000 samples), r %g upper", factor);
    row(
        task, [&] { sample = core::geometry::sampleNeighbourhoods(*cloud, radius, 1000); }, "");
    std::printf("  mean %.1f, median %.1f neighbours, thinning %zu\n", sample.mean(),
                sample.median(), sample.thinning);
  }
  core::pipeline::RunForecast forecast;
  const auto suggested = core::pipeline::suggestTriangulation(core::TriangulationParams{}, spacing);
  row(
      "triangulation forecast, suggested values",
      [&] { forecast = core::pipeline::forecastTriangulation(*cloud, suggested); }, "");
  std::printf("  %.0f%% of points without two usable neighbours, about %.0f s\n",
              100 * forecast.shareLost, forecast.seconds);

  // A closed grid surface of 2 triangles per point: a torus of side x side
  // points, each square split in two, the triangles in random order.
  const int side = static_cast<int>(std::sqrt(static_cast<double>(n)));
  std::vector<pcl::Vertices> triangles;
  triangles.reserve(2 * side * side);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      // The corners of one square, with both indices wrapping round so that the last row and
      // column join the first. With side 3, i = 2 and j = 2, they are a = 8, b = 6, c = 2 and d =
      // 0. Both triangles use the diagonal a-d, in opposite directions, so their winding agrees
      // and no edge is left open.
      const int a = i * side + j, b = i * side + (j + 1) % side, c = ((i + 1) % side) * side + j,
                d = ((i + 1) % side) * side + (j + 1) % side;
      pcl::Vertices t;
      t.vertices = {a, b, d};
      triangles.push_back(t);
      t.vertices = {a, d, c};
      triangles.push_back(t);
    }
  core::surface::MeshReport report;
  const std::size_t vertices = static_cast<std::size_t>(side) * side;
  // The same triangles are reported twice. The row-by-row pass must come first, because the
  // shuffle changes the vector in place.
  for (const char* order : {"row by row", "in random order"}) {
    // Tells the two labels apart by their first letter, so rewording them can change which pass is
    // shuffled.
    if (order[0] == 'i') {
      std::mt19937 random(3);
      std::shuffle(triangles.begin(), triangles.end(), random);
    }
    char task[96];
    std::snprintf(task, sizeof task, "mesh report, %zuk points, %zuk triangles %s", vertices / 1000,
                  triangles.size() / 1000, order);
    row(
        task, [&] { report = core::surface::reportMesh(triangles, vertices); }, "");
  }
  // Both orders describe one closed torus, so 1 piece and 0 borders are the right answer here.
  std::printf("  %zu piece, %zu borders\n", report.pieces, report.borders);
}

// ---------------------------------------------------------------------------

struct Rule {
  std::string name;
  std::function<core::TriangulationParams(const core::geometry::PointSpacing&)> params;
};

// Only the radius and mu are set; the rest keep their defaults, so the rows of the fixed rules
// differ in nothing else. A median of 0.02 with factor 8 gives a radius of 0.16.
core::TriangulationParams fixedRule(double factor, double mu,
                                    const core::geometry::PointSpacing& s) {
  core::TriangulationParams p;
  p.searchRadius = factor * s.median;
  p.mu = mu;
  return p;
}

// The candidate rules: the defaults, fixed multiples of the spacing, and a
// mu that follows the spread of the nearest-neighbour distances.
std::vector<Rule> candidateRules(bool wide) {
  std::vector<Rule> rules = {
      {"defaults (r 0.03, mu 2.5)",
       [](const core::geometry::PointSpacing&) { return core::TriangulationParams{}; }},
  };
  const std::vector<std::pair<double, double>> fixed =
      wide ? std::vector<std::pair<double, double>>{{3, 2.5}, {3, 4}, {4, 2.5}, {4, 4},
                                                    {6, 2.5}, {6, 4}, {6, 6},   {8, 2.5},
                                                    {8, 4},   {8, 6}, {10, 4}}
           : std::vector<std::pair<double, double>>{{4, 2.5}, {8, 2.5}, {8, 4}, {8, 6}};
  for (const auto& [factor, mu] : fixed) {
    char name[64];
    std::snprintf(name, sizeof name, "r %gs, mu %g", factor, mu);
    // The init captures copy both numbers into the rule. Structured bindings cannot be captured by
    // plain name in C++17, and references would dangle once the loop moves on.
    rules.push_back({name, [factor = factor, mu = mu](const core::geometry::PointSpacing& s) {
                       return fixedRule(factor, mu, s);
                     }});
  }
  for (double c : {2.5, 3.0}) {
    char name[64];
    std::snprintf(name, sizeof name, "r 8s, mu %g x upper/s", c);
    rules.push_back({name, [c](const core::geometry::PointSpacing& s) {
                       // mu grows with the unevenness of the sampling but stays within 2.5 and 6.
                       // With c = 2.5, an upper/s of 1.6 gives 4; with c = 3, an upper/s of 2.5
                       // would give 7.5 and is cut to 6.
                       return fixedRule(8, std::clamp(c * s.upper / s.median, 2.5, 6.0), s);
                     }});
  }
  rules.push_back({"suggested", [](const core::geometry::PointSpacing& s) {
                     return core::pipeline::suggestTriangulation(core::TriangulationParams{}, s);
                   }});
  return rules;
}

// Runs every candidate rule on every test cloud and prints one row for each pair. The spacing is
// measured once per cloud, on the noisy points where there is noise, as it would be on real data.
void rules(bool quick, bool wide) {
  const std::size_t n = quick ? 10000 : 30000;
  std::printf("\n== Triangulation rules, %zu points a cloud (unit sphere or 2 x 2 sheet) ==\n", n);
  std::printf("s: median nearest-neighbour distance, upper: its 90th percentile; noise: sigma\n");
  std::printf("as a share of sqrt(area per point); maximum neighbours 100 throughout\n");
  std::printf("%-30s %-26s %7s %7s %8s %8s %6s %6s %7s\n", "cloud", "rule", "tri/pt", "borders",
              "largest", "unused", "pieces", "nonman", "seconds");
  const auto candidates = candidateRules(wide);
  for (const auto& c : testClouds(n)) {
    const core::geometry::PointSpacing s = core::geometry::measurePointSpacing(*c.cloud);
    std::printf("%-30s upper/s %.2f\n", c.name.c_str(), s.upper / s.median);
    for (const auto& rule : candidates) {
      const core::TriangulationParams params = rule.params(s);
      pcl::PolygonMesh mesh;
      // Only the triangulation is timed; the spacing before it and the report after it are left
      // out.
      const double seconds =
          secondsOf([&] { mesh = core::surface::triangulate(*c.cloud, params); });
      const core::surface::MeshReport r = core::surface::reportMesh(mesh.polygons, c.cloud->size());
      // Triangles per point shows how complete the surface is. A closed sphere that uses all its V
      // points has 2V - 4 triangles, or 59996 for 30000 points, so the figure nears 2. An open
      // sheet stays lower, as its border takes triangles away.
      std::printf("%-30s %-26s %7.3f %7zu %8zu %8zu %6zu %6zu %7.2f\n", c.name.c_str(),
                  rule.name.c_str(), static_cast<double>(r.triangles) / c.cloud->size(), r.borders,
                  r.largestBorderEdges, r.unusedPoints, r.pieces, r.nonManifoldEdges, seconds);
      std::fflush(stdout);
    }
  }
}

// ---------------------------------------------------------------------------

// What a user gets who takes every suggestion: the spacing measured, the
// cloud smoothed, the spacing measured again, then triangulated.
void pipeline(bool quick) {
  const std::size_t n = quick ? 10000 : 30000;
  std::printf("\n== Suggested smoothing, then suggested triangulation, %zu points a cloud ==\n", n);
  std::printf("%-30s %-34s %7s %7s %8s %8s %6s %6s\n", "cloud", "run", "tri/pt", "borders",
              "largest", "unused", "pieces", "nonman");
  for (const auto& c : testClouds(n)) {
    const auto smoothing = core::pipeline::suggestSmoothing(
        core::SmoothingParams{}, core::geometry::measurePointSpacing(*c.cloud));
    const auto smoothed = core::geometry::smoothCloud(*c.cloud, smoothing);
    // Smoothing moves the points and may change their number, so the spacing of the original cloud
    // no longer describes what is triangulated. For the same reason the figures below are shares
    // of the smoothed cloud's size.
    const auto params = core::pipeline::suggestTriangulation(
        core::TriangulationParams{}, core::geometry::measurePointSpacing(*smoothed));
    const core::surface::MeshReport r = core::surface::reportMesh(
        core::surface::triangulate(*smoothed, params).polygons, smoothed->size());
    char run[64];
    std::snprintf(run, sizeof run, "r %.3g, then r %.3g mu %.2g", smoothing.searchRadius,
                  params.searchRadius, params.mu);
    std::printf("%-30s %-34s %7.3f %7zu %8zu %8zu %6zu %6zu\n", c.name.c_str(), run,
                static_cast<double>(r.triangles) / smoothed->size(), r.borders,
                r.largestBorderEdges, r.unusedPoints, r.pieces, r.nonManifoldEdges);
    std::fflush(stdout);
  }
}

// ---------------------------------------------------------------------------

void smoothing(bool quick) {
  const std::size_t n = quick ? 10000 : 30000;
  std::printf("\n== Smoothing radius, %zu points a cloud ==\n", n);
  std::printf("rms: distance to the true surface, as a share of sqrt(area per point);\n");
  std::printf("neighbours: mean points within the radius (foresight on 1000 samples)\n");
  std::printf("%-30s %-14s %10s %9s %8s %10s %7s\n", "cloud", "radius", "rms before", "rms after",
              "kept", "neighbours", "seconds");
  struct Candidate {
    std::string name;
    std::function<double(const core::geometry::PointSpacing&)> radius;
  };
  std::vector<Candidate> candidates;
  for (double k : {2.0, 3.0, 4.0, 6.0})
    candidates.push_back({"r " + std::to_string(static_cast<int>(k)) + "s",
                          [k](const core::geometry::PointSpacing& s) { return k * s.median; }});
  for (double k : {2.0, 3.0})
    candidates.push_back({"r " + std::to_string(static_cast<int>(k)) + " upper",
                          [k](const core::geometry::PointSpacing& s) { return k * s.upper; }});
  candidates.push_back(
      {"suggested", [](const core::geometry::PointSpacing& s) {
         return core::pipeline::suggestSmoothing(core::SmoothingParams{}, s).searchRadius;
       }});
  for (const auto& c : testClouds(n)) {
    const core::geometry::PointSpacing s = core::geometry::measurePointSpacing(*c.cloud);
    // The same for every candidate, so it is worked out once per cloud. On the noisy spheres it
    // should lie near 0.3, as the noise across the surface has that sigma in units of the spacing.
    const double before = rmsError(c, *c.cloud) / c.nominalSpacing;
    for (const auto& candidate : candidates) {
      const double radius = candidate.radius(s);
      // Taken on the cloud before smoothing and outside the timed part, so it describes the work
      // the smoothing faces without adding to its seconds.
      const auto sample = core::geometry::sampleNeighbourhoods(*c.cloud, radius, 1000);
      core::Cloud::Ptr smoothed;
      const double seconds = secondsOf([&] {
        smoothed = core::geometry::smoothCloud(*c.cloud, core::SmoothingParams{radius, 0});
      });
      std::printf("%-30s %-14s %10.3f %9.3f %7.1f%% %10.1f %7.2f\n", c.name.c_str(),
                  candidate.name.c_str(), before, rmsError(c, *smoothed) / c.nominalSpacing,
                  100.0 * smoothed->size() / c.cloud->size(), sample.mean(), seconds);
      std::fflush(stdout);
    }
  }
}

// ---------------------------------------------------------------------------

// Least squares y = a + b x.
std::pair<double, double> fitLine(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return {(sy - b * sx) / n, b};
}

// CPU time rather than wall time: the machine is shared, and CPU time of a
// run hardly depends on what else runs beside it. The forecast divides the
// parallel parts by the threads.
void calibrate(bool quick) {
  const std::size_t n = quick ? 50000 : 200000;
  std::printf("\n== Cost model, %zu points (random sheet, light noise) ==\n", n);
  std::printf("CPU seconds (all threads) per point, fitted as a + b x neighbours\n");
  auto cloud = noisy(randomSheet(n, 9), 0.3 * std::sqrt(4.0 / n), 10);
  const core::geometry::PointSpacing s = core::geometry::measurePointSpacing(*cloud);
  std::printf("%-40s %10s %8s %8s %12s %10s\n", "run", "neighbours", "wall s", "CPU s", "CPU us/pt",
              "forecast s");
  std::vector<double> x, y;
  // The radius is only the means of varying the load; the fit uses the mean neighbour count it
  // leads to. The forecast is asked for outside the timed call and printed beside the measured
  // times for comparison.
  for (double factor : {1.5, 2.0, 3.0, 4.0, 6.0}) {
    core::SmoothingParams p{factor * s.upper, 0};
    const double mean = core::geometry::sampleNeighbourhoods(*cloud, p.searchRadius, 1000).mean();
    const double forecast = core::pipeline::forecastSmoothing(*cloud, p).seconds;
    const Cost c = costOf([&] { core::geometry::smoothCloud(*cloud, p); });
    char name[64];
    std::snprintf(name, sizeof name, "smoothing r %g upper", factor);
    std::printf("%-40s %10.1f %8.2f %8.2f %12.2f %10.2f\n", name, mean, c.wall, c.cpu,
                1e6 * c.cpu / n, forecast);
    std::fflush(stdout);
    x.push_back(mean);
    // CPU seconds per point, so the fitted a and b do not depend on the cloud's size. The table
    // shows microseconds: 2 s over 200000 points is 10 us.
    y.push_back(c.cpu / n);
  }
  const auto [a, b] = fitLine(x, y);
  std::printf("smoothing fit: a = %.3g s, b = %.3g s per neighbour\n", a, b);

  // Measured alone because this cost is taken off each triangulation run below, which leaves the
  // second fit to describe the remaining work.
  const Cost normals = costOf([&] {
    core::geometry::estimateNormals(*cloud, core::NormalParams{20, 0});
  });
  std::printf("%-40s %10s %8.2f %8.2f %12.2f\n", "normals k=20", "", normals.wall, normals.cpu,
              1e6 * normals.cpu / n);
  // The vectors are used again for the second fit; smoothing samples left in them would bend its
  // line.
  x.clear();
  y.clear();
  for (int maxNN : {25, 50, 100, 200}) {
    core::TriangulationParams p =
        core::pipeline::suggestTriangulation(core::TriangulationParams{}, s);
    // Only this limit changes between the runs, while radius and mu stay as suggested. It also
    // serves as the x of the fit, in place of a measured neighbour count.
    p.maximumNearestNeighbors = maxNN;
    const double forecast = core::pipeline::forecastTriangulation(*cloud, p).seconds;
    const Cost c = costOf([&] { core::surface::triangulate(*cloud, p); });
    char name[64];
    std::snprintf(name, sizeof name, "triangulation, suggested, max nn %d", maxNN);
    std::printf("%-40s %10d %8.2f %8.2f %12.2f %10.2f\n", name, maxNN, c.wall, c.cpu,
                1e6 * c.cpu / n, forecast);
    std::fflush(stdout);
    x.push_back(maxNN);
    y.push_back((c.cpu - normals.cpu) / n);
  }
  const auto [c0, e] = fitLine(x, y);
  std::printf(
      "triangulation fit (less normals): d = %.3g s, e = %.3g s per maximum neighbour; "
      "normals c = %.3g s\n",
      c0, e, normals.cpu / n);
}

}  // namespace

// Clouds that once made the spacing run for ever or for minutes, and a
// parameter that once made the triangulation forty times slower: how long
// they take now, and how soon a cancel stops the spacing.
void hostile(bool quick) {
  const int runs = quick ? 1 : 5;
  const std::size_t copies = quick ? 30000 : 300000, real = quick ? 10000 : 100000;
  std::printf("\n== Hostile clouds, medians of %d runs ==\n", runs);
  // Builds a flat square lattice with its side rounded down: 100000 gives 316 x 316 = 99856
  // points. The header is not set here, because callers may still add points; finish does that
  // once the cloud is complete.
  const auto grid = [&](float pitch, float offset, float z) {
    core::Cloud::Ptr cloud(new core::Cloud);
    const int side = static_cast<int>(std::sqrt(static_cast<double>(real)));
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j)
        cloud->points.emplace_back(offset + i * pitch, offset + j * pitch, z);
    return cloud;
  };
  auto withCopies = grid(0.01f, 0.5f, 1);
  // The copies sit at the origin, ahead of the lattice in the point order and apart from it, as
  // the lattice starts at 0.5 and lies at z = 1.
  withCopies->points.insert(withCopies->points.begin(), copies, pcl::PointXYZ(0, 0, 0));
  auto withOutlier = grid(0.01f, 0, 0);
  // The coordinate itself fits in a float but its square, 9e38, is above the float limit of about
  // 3.4e38, so a squared distance to this point overflows to infinity in single precision.
  withOutlier->points.emplace_back(3e19f, 0, 0);
  // Here even direct neighbours are too far apart for single-precision squares: a pitch of 2e19
  // squares to 4e38.
  auto allHuge = grid(2e19f, -1e21f, 3e19f);
  const struct {
    std::string name;
    core::Cloud::Ptr cloud;
  } cases[] = {
      {std::to_string(copies) + " copies of one point + " + std::to_string(real) + " grid",
       finish(withCopies)},
      {std::to_string(real) + " grid + one point at 3e19", finish(withOutlier)},
      {std::to_string(real) + " points 2e19 apart", finish(allHuge)},
  };
  for (const auto& c : cases) {
    core::geometry::PointSpacing spacing;
    const double seconds =
        medianSeconds(runs, [&] { spacing = core::geometry::measurePointSpacing(*c.cloud); });
    // The work takes the progress object from the helper instead of a default one, since that is
    // the channel through which a cancel reaches it.
    const double latency = bench::worstCancelLatency([&](const core::Progress& progress) {
      core::geometry::measurePointSpacing(*c.cloud, progress);
    });
    core::geometry::SampledNeighbourhoods sample;
    const double foresight = medianSeconds(runs, [&] {
      // The radius uses the spacing left behind by the last timed run above, so this must come
      // after it.
      sample = core::geometry::sampleNeighbourhoods(*c.cloud, 3 * spacing.upper, 1000);
    });
    std::printf("%-44s spacing %7.3f s (median %.4g)  cancel within %6.3f s  foresight %7.3f s\n",
                c.name.c_str(), seconds, spacing.median, latency, foresight);
    std::fflush(stdout);
  }

  // The neighbour grid's steps on the same clouds: normals, smoothing and
  // the triangulation at the radius suggested for the real points.
  std::printf("\nsteps on the grid of neighbours (s; worst cancel latency in brackets)\n");
  for (const auto& c : cases) {
    const double spacing = core::geometry::measurePointSpacing(*c.cloud).median;
    core::SmoothingParams smoothing;
    smoothing.searchRadius = 3 * spacing;
    core::TriangulationParams triangulation;
    triangulation.searchRadius = 8 * spacing;
    // The steps share one signature so that a single loop can time and cancel them. They capture
    // this iteration's cloud and parameters by reference and must not outlive it.
    const std::function<void(const core::Progress&)> steps[] = {
        [&](const core::Progress& p) {
          core::geometry::estimateNormals(*c.cloud, core::NormalParams{}, p);
        },
        [&](const core::Progress& p) { core::geometry::smoothCloud(*c.cloud, smoothing, p); },
        [&](const core::Progress& p) { core::surface::triangulate(*c.cloud, triangulation, p); },
    };
    std::printf("%-44s", c.name.c_str());
    const char* names[] = {"normals", "smoothing", "triangulation"};
    for (int s = 0; s < 3; ++s) {
      const double seconds = medianSeconds(runs, [&] {
        try {
          steps[s](core::Progress());
        } catch (const core::Error&) {  // a refusal ends the step too
        }
      });
      const double latency = bench::worstCancelLatency([&](const core::Progress& p) {
        // Only core::Error is swallowed here. An exception of another type passes on to
        // worstCancelLatency.
        try {
          steps[s](p);
        } catch (const core::Error&) {
        }
      });
      std::printf("  %s %6.3f (%5.3f)", names[s], seconds, latency);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  std::printf(
      "\ntriangulation of a 3000-point sphere by maximum neighbours (radius 8 x spacing)\n");
  auto sphere = randomSphere(3000, 1, 5);
  core::TriangulationParams params = core::pipeline::suggestTriangulation(
      core::TriangulationParams{}, core::geometry::measurePointSpacing(*sphere));
  // The last value lets each of the 3000 points have all the others as neighbours. The triangle
  // count is printed beside the time to show whether a higher limit changes the surface or only
  // the cost.
  for (int neighbours : {500, 1000, 2000, 2999}) {
    params.maximumNearestNeighbors = neighbours;
    std::size_t triangles = 0;
    const double seconds = medianSeconds(quick ? 1 : 3, [&] {
      triangles = core::surface::triangulate(*sphere, params, core::Progress()).polygons.size();
    });
    std::printf("  maximum neighbours %4d: %7.3f s, %zu triangles\n", neighbours, seconds,
                triangles);
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick")
      quick = true;
    else
      parts.push_back(arg);
  }
  // Without named parts the main set runs; rules-wide and hostile have to be asked for.
  if (parts.empty()) parts = {"timing", "rules", "smoothing", "pipeline", "calibrate"};
  // Keeps PCL's warnings from breaking up the printed tables; errors still show.
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  // Runs after all arguments are read, so --quick applies to every part wherever it stands. Parts
  // run in the order given, and a repeated name runs again. An unknown name ends the program with
  // 2, after the parts before it have run.
  for (const auto& part : parts) {
    if (part == "timing")
      timing(quick);
    else if (part == "rules")
      rules(quick, false);
    else if (part == "rules-wide")
      rules(quick, true);
    else if (part == "smoothing")
      smoothing(quick);
    else if (part == "pipeline")
      pipeline(quick);
    else if (part == "calibrate")
      calibrate(quick);
    else if (part == "hostile")
      hostile(quick);
    else {
      std::fprintf(stderr, "unknown part %s\n", part.c_str());
      return 2;
    }
  }
  return 0;
}
