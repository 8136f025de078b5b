#include "core/geometry/smoothing.h"

#include <pcl/surface/mls.h>

#include <atomic>
#include <memory>
#include <numeric>

#include "core/error.h"
#include "core/geometry/grid_radius_search.h"
#include "core/geometry/normals.h"
#include "core/memory.h"

namespace core::geometry {
namespace {

// Points per block: each block is one call of the library's smoothing. A
// cancel is noticed at every point (a fit at a large radius can take a
// millisecond), progress reported every few points.
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kReportEvery = 16;

}  // namespace

SmoothedCloud smoothPoints(const Cloud& cloud, const SmoothingParams& params, bool withNormals,
                           const Progress& progress) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  requireFinitePoints(cloud, "smoothing");
  SmoothedCloud smoothedCloud;
  smoothedCloud.cloud.reset(new Cloud);
  Cloud::Ptr& result = smoothedCloud.cloud;
  result->header = cloud.header;
  if (withNormals) {
    smoothedCloud.normals.reset(new NormalCloud);
    smoothedCloud.normals->header = cloud.header;
  }
  if (cloud.points.empty()) return smoothedCloud;
  progress.report(0.0, "Smoothing");

  // The library's smoothing, run on the points in Morton order, over blocks
  // of them shared among the threads. Each point's result depends only on
  // its neighbours, and the grid gives them in the order the library's
  // kd-tree does, so the fits sum alike and every point comes out as in one
  // plain single-threaded run. Cells a little wider than the radius keep
  // every neighbour in the 27 cells around a point.
  auto grid = std::make_shared<const NeighbourGrid>(cloud, 1, params.searchRadius * (1 + 1e-5));
  progress.throwIfCancelled();
  const std::size_t n = cloud.points.size();
  const std::vector<std::uint32_t>& order = grid->order();
  std::vector<pcl::PointXYZ> smoothed;  // by original index
  reserveBacked(smoothed, n);
  smoothed.resize(n);
  std::vector<pcl::Normal> fitNormals;  // by original index, when asked for
  if (withNormals) {
    reserveBacked(fitNormals, n);
    fitNormals.resize(n);
  }
  std::vector<char> kept(n, 0);
  // Copies of a position come out the same: each position is fitted once
  // (its fit visits all the copies; one fit per copy would be quadratic).
  std::vector<pcl::index_t> fitted;
  if (grid->hasCopies())
    for (std::size_t i = 0; i < n; i = grid->runEnd(i))
      fitted.push_back(static_cast<pcl::index_t>(i));
  const std::size_t positions = grid->hasCopies() ? fitted.size() : n;
  const std::ptrdiff_t blocks = static_cast<std::ptrdiff_t>((positions + kBlock - 1) / kBlock);
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stopped{false};
#pragma omp parallel num_threads(resolveThreads(params.threads))
  {
    GridRadiusSearch::Ptr search(new GridRadiusSearch(grid));
    // Once cancelled, the rest of the block finds no neighbours and is
    // skipped point by point; its result is thrown away.
    std::size_t asked = 0;
    search->setGate([&] {
      if (progress.cancelRequested()) return false;
      if (++asked % kReportEvery == 0) {
        const std::size_t total = done.fetch_add(kReportEvery) + kReportEvery;
        progress.report(static_cast<double>(total) / positions, "Smoothing");
      }
      return true;
    });
    pcl::MovingLeastSquares<pcl::PointXYZ, pcl::PointNormal> mls;
    mls.setInputCloud(search->cloud());
    mls.setSearchMethod(search);
    mls.setSearchRadius(params.searchRadius);
    mls.setPolynomialOrder(2);  // a polynomial fit rather than a plane
    mls.setComputeNormals(withNormals);
    mls.setCacheMLSResults(false);  // kept only for upsampling, and 200 bytes a point
    mls.setNumberOfThreads(1);
    pcl::IndicesPtr block(new pcl::Indices);
    pcl::PointCloud<pcl::PointNormal> out;
#pragma omp for schedule(dynamic, 1)
    for (std::ptrdiff_t b = 0; b < blocks; ++b) {
      // An exception cannot leave the loop: skip the rest instead.
      if (progress.cancelRequested()) stopped.store(true, std::memory_order_relaxed);
      if (stopped.load(std::memory_order_relaxed)) continue;
      const std::size_t from = static_cast<std::size_t>(b) * kBlock;
      block->resize(std::min(positions, from + kBlock) - from);
      if (grid->hasCopies())
        std::copy_n(fitted.begin() + from, block->size(), block->begin());
      else
        std::iota(block->begin(), block->end(), static_cast<pcl::index_t>(from));
      mls.setIndices(block);
      mls.process(out);
      const pcl::Indices& sources = mls.getCorrespondingIndices()->indices;
      for (std::size_t j = 0; j < out.size(); ++j)
        for (std::size_t i = sources[j]; i < grid->runEnd(sources[j]); ++i) {
          const std::uint32_t original = order[i];
          smoothed[original] = pcl::PointXYZ(out[j].x, out[j].y, out[j].z);
          if (withNormals)
            fitNormals[original] = pcl::Normal(out[j].normal_x, out[j].normal_y, out[j].normal_z);
          kept[original] = 1;
        }
    }
  }
  progress.throwIfCancelled();

  // In input order; a point the fit could not place is left out.
  reserveBacked(result->points, n);
  reserveBacked(smoothedCloud.sources, n);
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i] && isFinitePoint(smoothed[i])) {
      result->points.push_back(smoothed[i]);
      smoothedCloud.sources.push_back(static_cast<int>(i));
    }
  result->width = static_cast<std::uint32_t>(result->points.size());
  result->height = 1;
  result->is_dense = true;
  if (withNormals) {
    NormalCloud& normals = *smoothedCloud.normals;
    normals.points.reserve(result->points.size());
    for (const int i : smoothedCloud.sources)
      normals.points.push_back(fitNormals[static_cast<std::size_t>(i)]);
    normals.width = result->width;
    normals.height = 1;
  }
  progress.report(1.0, "Smoothing");
  return smoothedCloud;
}

Cloud::Ptr smoothCloud(const Cloud& cloud, const SmoothingParams& params,
                       const Progress& progress) {
  return smoothPoints(cloud, params, false, progress).cloud;
}

}  // namespace core::geometry
