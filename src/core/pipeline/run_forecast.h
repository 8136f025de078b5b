#pragma once

#include <string>

#include "core/cloud.h"
#include "core/params.h"

namespace core::pipeline {

// What a run will give, judged before it starts from the neighbourhoods of
// about a thousand points of the cloud: quick enough to run as the user
// types (some tens of milliseconds on a million points).
struct RunForecast {
  // Points within the search radius of a point, the point itself included.
  double meanNeighbours = 0;
  double medianNeighbours = 0;
  // The share of points that will give nothing: dropped by the smoothing,
  // or without the two neighbours a triangle of their own needs.
  double shareLost = 0;
  // Smoothing: the share of points with too few neighbours for the
  // polynomial, moved onto a plane only.
  double sharePlaneOnly = 0;
  // A rough time for the run on this machine, from the cost model below.
  double seconds = 0;
  bool empty = false;  // nothing, or next to nothing, will come out
  bool slow = false;   // longer than kSlowRunSeconds
  // Triangulation, when the spacing is known: how far the points scatter off
  // a smooth surface, and, when that exceeds the spacing, a smoothing radius
  // that averages it away (0: none found).
  double noise = 0;
  bool noisy = false;
  double smoothingRadius = 0;
  // A sentence or two for the user; empty when all looks well.
  std::string advice;
};

// A run longer than this is worth a word before it starts.
constexpr double kSlowRunSeconds = 20;

// The library's moving least squares keeps a point only when its radius
// search finds three points (itself included) and fits the polynomial of
// order 2 only from six, the number of its coefficients.
constexpr int kSmoothingKeepsFrom = 3;
constexpr int kSmoothingPolynomialFrom = 6;

// Seconds ≈ points × (1.6 + 0.10 × mean neighbours) µs / threads.
RunForecast forecastSmoothing(const Cloud& cloud, const SmoothingParams& params);

// The greedy triangulation takes a point's nearest maximumNearestNeighbors
// points and keeps those within the search radius and within mu times the
// distance to its nearest neighbour; a point needs two of them to start a
// triangle. Seconds ≈ points × (1.4 / threads + (3.9 + 0.086 × maximum
// neighbours) / min(threads, 2)) µs: normals, then the triangulation, its
// neighbours computed ahead on a second thread.
// Given the point spacing, it also measures the noise (see surface_noise.h)
// and advises smoothing first, or the closed surface, when the points
// scatter more than their spacing.
RunForecast forecastTriangulation(const Cloud& cloud, const TriangulationParams& params,
                                  double spacing = 0);

}  // namespace core::pipeline
