#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"
#include "core/params.h"

// Cutting a cloud too large for one process into tiles: each tile is its
// core (a box; the cores fill the cloud's bounds without overlap) and the
// points within a buffer around it, reconstructed by a process of its own.
namespace core::tiles {

// Points a tile gets when neither a tile count nor a tile size is asked for.
constexpr std::uint64_t kDefaultTilePoints = 2'000'000;

// How many tiles: exactly `tiles`, or one per `tilePoints` points
// (rounded up), or one per kDefaultTilePoints; never fewer than one.
struct TileCount {
  std::optional<std::uint64_t> tiles;
  std::optional<std::uint64_t> tilePoints;
  // Without `tiles`: at least this many (one per process that runs them).
  std::uint64_t atLeast = 1;
};
std::uint64_t tilesFor(std::uint64_t points, const TileCount& count);

// The reconstruction of every tile: the greedy triangulation with optional
// smoothing and hole filling. "auto" values are chosen by the plan, once
// for all tiles, so that neighbouring tiles triangulate alike.
struct TileOptions {
  std::optional<SmoothingParams> smoothing;
  bool smoothAuto = false;
  TriangulationParams triangulation;
  bool radiusAuto = false;
  std::optional<HoleFillingParams> holeFilling;
  bool noColour = false;  // colours and intensities left out
};

// The buffer around each core: see the README (tiled reconstruction) for
// why it is three search radii and two smoothing radii wide.
double bufferFor(const TileOptions& options);

struct Box {
  Eigen::Vector3f min = Eigen::Vector3f::Zero(), max = Eigen::Vector3f::Zero();
};

struct TilePlan {
  std::string input;  // as given
  std::uint64_t inputSize = 0;
  std::int64_t inputModified = 0;                    // seconds since the epoch
  std::uint64_t points = 0;                          // usable points read
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();  // the coordinate shift of the tiles' frame
  Box bounds;
  double buffer = 0;
  double spacing = 0;       // point spacing measured on the largest tile (0: not measured)
  TileOptions options;      // with every "auto" chosen
  unsigned attributes = 0;  // AttributeFlag of the tile files

  // The kd-tree of the cut: an inner node sends a point to `left` when its
  // coordinate on `axis` is below `cut`; a leaf names its tile.
  struct Node {
    int axis = -1;
    float cut = 0;
    int left = -1, right = -1;
    int tile = -1;
  };
  std::vector<Node> nodes;  // the root first

  struct Tile {
    Box core;
    std::uint64_t points = 0;      // in its file, the buffer's included
    std::uint64_t corePoints = 0;  // of those, in its core
  };
  std::vector<Tile> tiles;

  // The tile whose core holds the point.
  std::uint32_t tileOf(const pcl::PointXYZ& p) const;
  // Calls visit(tile) for every tile whose core, grown by `margin` on every
  // side, holds the point (its own tile among them).
  template <typename Visit>
  void tilesNear(const pcl::PointXYZ& p, float margin, Visit&& visit) const {
    visitNear(0, p.data, margin, visit);
  }

 private:
  template <typename Visit>
  void visitNear(int node, const float* p, float margin, Visit& visit) const {
    const Node& n = nodes[static_cast<std::size_t>(node)];
    if (n.tile >= 0) {
      visit(static_cast<std::uint32_t>(n.tile));
      return;
    }
    if (p[n.axis] < n.cut + margin) visitNear(n.left, p, margin, visit);
    if (p[n.axis] >= n.cut - margin) visitNear(n.right, p, margin, visit);
  }
};

std::string planPath(const std::string& dir);
std::string tilePointsPath(const std::string& dir, std::uint32_t tile);
std::string partPath(const std::string& dir, std::uint32_t tile);

// Reads the input twice, streaming (see PointStream): its bounds, count and
// a sample of a million points, from which a kd-style cut of the bounds into
// the tiles is chosen (each cut at the sample's quantile that shares the
// points out in proportion to the tiles on either side, so that dense and
// sparse regions get tiles of about the same count); then every point into
// the file of each tile whose core or buffer holds it. Writes DIR/plan.json
// last. Throws Error (Input, Parameter, Output, Cancelled).
TilePlan planTiles(const std::string& input, const std::string& dir, const TileCount& count,
                   const TileOptions& options, const Progress& progress = {});

// The plan of a folder; throws Error of kind Input when it is missing or broken.
TilePlan readPlan(const std::string& dir);

}  // namespace core::tiles
