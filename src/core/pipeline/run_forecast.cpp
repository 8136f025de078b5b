#include "core/pipeline/run_forecast.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/geometry/neighbour_sample.h"
#include "core/geometry/normals.h"
#include "core/geometry/surface_noise.h"

namespace core::pipeline {
namespace {

// The cost model, in CPU seconds per point, fitted by `quality_bench
// calibrate` on the project's 2-core machine on 200k points (smoothing with
// 7 to 107 neighbours, triangulation with 25 to 200 maximum neighbours).
// The smoothing and the normals share their work among the threads; the
// triangulation runs on one, and the neighbours it will ask for on a second.
constexpr double kSmoothingPerPoint = 2.0e-6;
constexpr double kSmoothingPerNeighbour = 0.087e-6;
constexpr double kNormalsPerPoint = 1.4e-6;
constexpr double kTriangulationPerPoint = 3.9e-6;
constexpr double kTriangulationPerNeighbour = 0.086e-6;

constexpr std::size_t kSamples = 1000;
// Shares of points lost above which the result is called empty, or worth a
// warning.
constexpr double kEmptyShare = 0.95;
constexpr double kWarnShare = 0.1;

std::string percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", 100 * share);
  return text;
}

std::string duration(double seconds) {
  char text[32];
  if (seconds < 120)
    std::snprintf(text, sizeof text, "%.0f seconds", seconds);
  else
    std::snprintf(text, sizeof text, "%.0f minutes", seconds / 60);
  return text;
}

void addSlowAdvice(RunForecast& forecast) {
  forecast.slow = forecast.seconds > kSlowRunSeconds;
  if (!forecast.slow) return;
  if (!forecast.advice.empty()) forecast.advice += " ";
  forecast.advice += "The run may take about " + duration(forecast.seconds) + ".";
}

}  // namespace

RunForecast forecastSmoothing(const Cloud& cloud, const SmoothingParams& params) {
  RunForecast forecast;
  if (!(params.searchRadius > 0) || !std::isfinite(params.searchRadius)) {
    forecast.empty = !cloud.points.empty();
    forecast.shareLost = forecast.empty ? 1 : 0;
    forecast.advice = "The search radius must be a number greater than 0.";
    return forecast;
  }
  const auto sample = geometry::sampleNeighbourhoods(cloud, params.searchRadius, kSamples);
  if (sample.counts.empty()) return forecast;
  forecast.meanNeighbours = sample.mean();
  forecast.medianNeighbours = sample.median();
  forecast.shareLost = sample.shareBelow(kSmoothingKeepsFrom);
  forecast.sharePlaneOnly = sample.shareBelow(kSmoothingPolynomialFrom) - forecast.shareLost;
  forecast.empty = forecast.shareLost >= kEmptyShare;
  if (forecast.empty)
    forecast.advice = "Almost no point has " + std::to_string(kSmoothingKeepsFrom - 1) +
                      " neighbours within the search radius: the smoothing will leave no "
                      "points. Raise the search radius.";
  else if (forecast.shareLost >= kWarnShare)
    forecast.advice = "About " + percent(forecast.shareLost) +
                      " of the points have too few neighbours within the search radius and "
                      "will be dropped.";
  else if (forecast.sharePlaneOnly >= kWarnShare)
    forecast.advice = "About " + percent(forecast.sharePlaneOnly) +
                      " of the points have fewer than " + std::to_string(kSmoothingPolynomialFrom) +
                      " neighbours: they are moved onto a plane, not a curved surface.";
  const double threads = geometry::resolveThreads(params.threads);
  forecast.seconds = cloud.points.size() *
                     (kSmoothingPerPoint + kSmoothingPerNeighbour * forecast.meanNeighbours) /
                     threads;
  addSlowAdvice(forecast);
  return forecast;
}

namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// The scatter off the surface against the spacing: greedy triangles join
// neighbours as they lie, so noise above the spacing breaks the surface
// into many small pieces.
void addNoiseAdvice(const Cloud& cloud, double spacing, RunForecast& forecast) {
  if (!(spacing > 0)) return;
  forecast.noise = geometry::measureSurfaceNoise(cloud, spacing).noise;
  forecast.noisy = forecast.noise > spacing;
  if (!forecast.noisy) return;
  forecast.smoothingRadius = geometry::smoothingRadiusForNoise(cloud, spacing, forecast.noise);
  std::string advice = "The points scatter about " + number(forecast.noise) +
                       " off a smooth surface, more than their spacing (" + number(spacing) +
                       "): the triangulation will break into many small pieces. ";
  if (forecast.smoothingRadius > 0)
    advice += "Smooth the cloud first (Edit, search radius about " +
              number(forecast.smoothingRadius) + "), or make a closed surface.";
  else
    advice += "Make a closed surface, which averages the scatter.";
  forecast.advice = forecast.advice.empty() ? advice : advice + " " + forecast.advice;
}

}  // namespace

RunForecast forecastTriangulation(const Cloud& cloud, const TriangulationParams& params,
                                  double spacing) {
  RunForecast forecast;
  if (cloud.points.empty()) return forecast;
  const std::string problem = params.validate();
  if (!problem.empty() || !std::isfinite(params.searchRadius)) {
    forecast.empty = true;
    forecast.shareLost = 1;
    forecast.advice = problem.empty() ? "The search radius must be a number." : problem;
    return forecast;
  }
  const std::size_t considered =
      static_cast<std::size_t>(std::max(0, params.maximumNearestNeighbors - 1));
  auto sample = geometry::sampleNeighbourhoods(cloud, params.searchRadius, kSamples, considered);
  if (sample.thinning > 1) {
    // Huge neighbourhoods: only the nearest matter, and a smaller radius
    // that still holds several times as many as are considered finds them.
    forecast.meanNeighbours = sample.mean();
    forecast.medianNeighbours = sample.median();
    const double smaller =
        params.searchRadius * std::sqrt(4.0 * std::max<std::size_t>(considered, 1) / sample.mean());
    sample = geometry::sampleNeighbourhoods(cloud, smaller, kSamples, considered);
  } else {
    forecast.meanNeighbours = sample.mean();
    forecast.medianNeighbours = sample.median();
  }
  // A point starts triangles with the considered neighbours within mu times
  // its nearest distance; it needs two.
  std::size_t lost = 0;
  for (const auto& nearest : sample.nearest) {
    if (nearest.size() < 2) {
      ++lost;
      continue;
    }
    const double reach = params.mu * nearest.front();
    lost += !(nearest[1] <= reach);
  }
  if (considered < 2)  // the library makes no triangle at all
    forecast.shareLost = 1;
  else if (!sample.nearest.empty())
    forecast.shareLost = static_cast<double>(lost) / sample.nearest.size();
  else  // still thinned: neighbours aplenty
    forecast.shareLost = 0;
  forecast.empty = forecast.shareLost >= kEmptyShare;
  if (forecast.empty)
    forecast.advice =
        "Almost no point has two neighbours within the search radius (and within mu times "
        "its nearest distance): the triangulation will make no surface. Raise the search "
        "radius.";
  else if (forecast.shareLost >= kWarnShare)
    forecast.advice = "About " + percent(forecast.shareLost) +
                      " of the points have fewer than two usable neighbours: expect holes.";
  addNoiseAdvice(cloud, spacing, forecast);
  const double threads = geometry::resolveThreads(params.threads);
  const double neighbours =
      std::min<double>(params.maximumNearestNeighbors, static_cast<double>(cloud.points.size()));
  const double triangulationThreads = std::min(threads, 2.0);
  forecast.seconds =
      cloud.points.size() *
      (kNormalsPerPoint / threads +
       (kTriangulationPerPoint + kTriangulationPerNeighbour * neighbours) / triangulationThreads);
  addSlowAdvice(forecast);
  return forecast;
}

}  // namespace core::pipeline
