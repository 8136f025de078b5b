/*
 * Cuts a point cloud into the leaves of a kd-tree, writes each leaf's points to a file of its own
 * and keeps the tree, the counts and the parameters in plan.json. planTiles first reads the input
 * for its bounds and a random sample, builds the tree from that sample with split, and then reads
 * the input again in distribute, which needs the finished tree to place a point. Automatic
 * parameters are estimated from the sample and settled from the tiles' files, and a buffer that
 * proves too narrow means sharing out once more. The plan is written after the tiles' files, and
 * readPlan turns it back into a TilePlan whose tree is checked before use.
 */
#include "core/tiles/tile_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "core/error.h"
#include "core/geometry/point_spacing.h"
#include "core/io/replace_file.h"
#include "core/pipeline/parameter_suggestion.h"
#include "core/pipeline/parameter_table.h"
#include "core/tiles/json_value.h"
#include "core/tiles/point_stream.h"
#include "core/tiles/tile_files.h"

namespace core::tiles {
namespace {

// Bounds the memory of the first pass whatever the size of the input: 1,048,576 points of three
// floats are 12 MiB.
constexpr std::size_t kSample = 1 << 20;
// Memory all tile files' write buffers share while the points are shared out.
constexpr std::size_t kWriteBuffers = 128 << 20;

// Pads the number to at least four digits, so tile 7 gives "tile-0007.points" and tile 12345 keeps
// all five. planJson formats the points file's name by itself, so the two patterns must change
// together.
std::string numbered(const std::string& dir, const char* stem, std::uint32_t tile,
                     const char* ext) {
  char name[64];
  std::snprintf(name, sizeof name, "%s-%04u%s", stem, tile, ext);
  return dir + "/" + name;
}

using Sample = std::vector<Eigen::Vector3f>;

// Splits `box` (holding the sample points [b, e)) among `k` tiles.
int split(TilePlan& plan, Box box, Sample::iterator b, Sample::iterator e, std::uint64_t k,
          int& nextTile) {
  // An index, not a reference, is held across the recursion, because the calls below append to
  // plan.nodes and may move it. A node is also appended before its children, so a child's index is
  // higher than its parent's, which readPlan insists on.
  const int index = static_cast<int>(plan.nodes.size());
  plan.nodes.emplace_back();
  // A leaf takes its number and appends its tile together, so a tile's number is its index in
  // plan.tiles. The point counts stay 0 until distribute fills them in. k must be at least 1, as
  // tilesFor ensures; 0 would never reach this case.
  if (k == 1) {
    plan.nodes[static_cast<std::size_t>(index)].tile = nextTile++;
    plan.tiles.push_back({box, 0, 0});
    return index;
  }
  // An odd count puts the extra tile on the right: 5 tiles become 2 and 3. From k = 2 on both
  // sides get at least one.
  const std::uint64_t kLeft = k / 2;
  // Cut across the longest side of the points, or of the box without points.
  Eigen::Vector3f lo = box.min, hi = box.max;
  if (e - b >= 2) {
    lo = hi = *b;
    for (auto it = b; it != e; ++it) lo = lo.cwiseMin(*it), hi = hi.cwiseMax(*it);
  }
  int axis = 0;
  (hi - lo).maxCoeff(&axis);
  float cut;
  const std::size_t n = static_cast<std::size_t>(e - b);
  if (n > 0) {
    // The left side gets points in proportion to its tiles, not simply half: with 1000 sample
    // points and 2 of 5 tiles on the left, m is 400.
    const std::size_t m = static_cast<std::size_t>(static_cast<double>(n) * kLeft / k);
    auto nth = b + static_cast<std::ptrdiff_t>(std::min(m, n - 1));
    // A full sort isn't needed: nth_element puts the m-th smallest in its place and nothing larger
    // before it, so the search for the nearest point below only has to look at [b, nth).
    std::nth_element(b, nth, e, [axis](const Eigen::Vector3f& p, const Eigen::Vector3f& q) {
      return p[axis] < q[axis];
    });
    cut = (*nth)[axis];
    if (m > 0) {
      // Halfway to the nearest point below, so that the cut lies between points.
      float below = -std::numeric_limits<float>::infinity();
      for (auto it = b; it != nth; ++it) below = std::max(below, (*it)[axis]);
      // With 2.0 below and 3.0 at nth the cut becomes 2.5. If both are equal the cut stays on that
      // value, and all points sharing it go right.
      if (below < cut) cut = below + (cut - below) / 2;
    }
  } else {
    cut = (box.min[axis] + box.max[axis]) / 2;
  }
  cut = std::clamp(cut, box.min[axis], box.max[axis]);
  // The same strict test as in tileOf, so the sample is divided just as the real points will be.
  // The order nth_element left isn't enough, since points equal to the cut may stand on both sides
  // of nth.
  auto middle = std::partition(b, e, [&](const Eigen::Vector3f& p) { return p[axis] < cut; });
  Box left = box, right = box;
  left.max[axis] = cut;
  right.min[axis] = cut;
  // Left before right, so that tiles are numbered in the order of the leaves from left to right.
  const int l = split(plan, left, b, middle, kLeft, nextTile);
  const int r = split(plan, right, middle, e, k - kLeft, nextTile);
  // Taken only now that both subtrees are complete; a reference from before the recursion could
  // dangle.
  TilePlan::Node& node = plan.nodes[static_cast<std::size_t>(index)];
  node.axis = axis;
  node.cut = cut;
  node.left = l;
  node.right = r;
  return index;
}

// Removes what an earlier plan left in the folder.
void clearFolder(const std::string& dir) {
  // An existing folder is fine. mkdir makes the last level only, so the parent must be there
  // already.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw Error(Error::Kind::Output,
                "Cannot make the folder \"" + dir + "\": " + std::strerror(errno));
  struct stat info;
  // EEXIST is also reported when a plain file has this name, hence the second look.
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw Error(Error::Kind::Output, "\"" + dir + "\" is no folder");
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  if (!folder) throw Error(Error::Kind::Output, "Cannot read the folder \"" + dir + "\"");
  // Names are gathered first and removed after the loop, because POSIX leaves open what readdir
  // returns for entries that change while the folder is being read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    // True if the name starts with stem and ends with ext. Both must match, so "tile-0003.points"
    // is removed while a user's "notes.points" stays.
    auto is = [&](const char* stem, const char* ext) {
      return name.rfind(stem, 0) == 0 && name.size() > std::strlen(ext) &&
             name.compare(name.size() - std::strlen(ext), std::string::npos, ext) == 0;
    };
    if (name == "plan.json" || is("tile-", ".points") || is("part-", ".part"))
      stale.push_back(dir + "/" + name);
  }
  for (const auto& path : stale) std::remove(path.c_str());
}

// What one reading of the input yields. The bounds mean something only if points is above 0, and
// the sample holds the whole cloud as long as that has no more than kSample points.
struct FirstPass {
  std::uint64_t points = 0;
  Box bounds;
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();
  unsigned flags = 0;
  Sample sample;
};

FirstPass firstPass(const std::string& input, const Progress& progress) {
  FirstPass pass;
  PointStream stream(input, progress);
  PointBatch batch;
  // A fixed seed, and a plain remainder instead of a library distribution, make the same input
  // give the same sample and so the same cuts on every run.
  std::mt19937_64 random(20261218);
  bool first = true;
  while (stream.next(batch)) {
    // The first batch decides which attributes the whole cloud is taken to have.
    if (first) {
      pass.flags = attributeFlags(batch.attributes);
      first = false;
    }
    for (const auto& p : batch.points.points) {
      const Eigen::Vector3f v(p.x, p.y, p.z);
      // The first point starts the box, so the box's initial values never count.
      if (pass.points == 0) pass.bounds.min = pass.bounds.max = v;
      pass.bounds.min = pass.bounds.min.cwiseMin(v);
      pass.bounds.max = pass.bounds.max.cwiseMax(v);
      // A uniform sample of every point read so far (reservoir sampling).
      if (pass.sample.size() < kSample) {
        pass.sample.push_back(v);
      } else {
        // pass.points doesn't include this point yet, hence the + 1. The n-th point enters with
        // chance kSample / n, so point 2,097,152 replaces a random earlier one half of the time.
        const std::uint64_t j = random() % (pass.points + 1);
        if (j < kSample) pass.sample[static_cast<std::size_t>(j)] = v;
      }
      ++pass.points;
    }
  }
  pass.offset = stream.offset();
  return pass;
}

// Shares the points out into the tiles' files.
void distribute(const std::string& input, const std::string& dir, TilePlan& plan,
                const Progress& progress) {
  // Up to 32 tiles get the full 4 MiB each, and 100 tiles about 1.3 MiB. Above 2048 tiles the
  // lower limit of 64 KiB holds, and the total then exceeds kWriteBuffers.
  const std::size_t k = plan.tiles.size();
  const std::size_t buffer =
      std::clamp<std::size_t>(kWriteBuffers / std::max<std::size_t>(k, 1), 64 << 10, 4 << 20);
  std::vector<TileFileWriter> writers;
  writers.reserve(k);
  for (std::uint32_t t = 0; t < k; ++t)
    writers.emplace_back(tilePointsPath(dir, t), t, plan.attributes, buffer);
  std::vector<std::uint64_t> core(k, 0);
  PointStream stream(input, progress);
  PointBatch batch;
  // A point's place in the reading order is its global index. It is the same in every tile that
  // receives the point, which is what lets mergeTiles weld the copies.
  std::uint64_t id = 0;
  const float margin = static_cast<float>(plan.buffer);
  while (stream.next(batch)) {
    PointAttributes& a = batch.attributes;
    // Keeps the batches in line with plan.attributes, from which planTiles took the same two
    // flags.
    if (plan.options.noColour) {
      a.colours.clear();
      a.intensities.clear();
    }
    const auto& points = batch.points.points;
    for (std::size_t i = 0; i < points.size(); ++i, ++id) {
      // Exactly one tile owns a point, so the core counts add up to the points read. tilesNear may
      // name several tiles, and each copy carries the owner's number to tell core points from
      // buffer points.
      const std::uint32_t own = plan.tileOf(points[i]);
      ++core[own];
      plan.tilesNear(points[i], margin,
                     [&](std::uint32_t t) { writers[t].add(id, points[i], own, a, i); });
    }
  }
  // The counts are assigned, not added, so a second sharing out replaces those of the first.
  // points includes the buffer, corePoints does not.
  for (std::uint32_t t = 0; t < k; ++t) {
    writers[t].finish();
    plan.tiles[t].points = writers[t].count();
    plan.tiles[t].corePoints = core[t];
  }
}

std::string boxJson(const Box& b) {
  auto v = [](const Eigen::Vector3f& p) {
    return "[" + json::number(p.x()) + ", " + json::number(p.y()) + ", " + json::number(p.z()) +
           "]";
  };
  return "{\"min\": " + v(b.min) + ", \"max\": " + v(b.max) + "}";
}

// A step's parameters by the names of their table, so that every parameter
// a user can set reaches the tiles (a number each; a switch is 0 or 1).
template <class Params>
std::string paramsJson(const Params& params) {
  std::string s = "{";
  for (const auto& entry : pipeline::parameterTable<Params>())
    s += (s.size() > 1 ? ", " : "") + json::quoted(entry.name) + ": " +
         json::number(entry.get(params));
  return s + "}";
}

// Parameters a plan leaves out keep their defaults.
template <class Params>
Params paramsFrom(const json::Value& v) {
  // Goes through the table, not the file, so a name the table doesn't know is passed over without
  // an error.
  Params params;
  for (const auto& entry : pipeline::parameterTable<Params>())
    if (v.members.count(entry.name)) entry.set(params, v[entry.name].num());
  return params;
}

// Writes the keys that readPlan looks up, so a change here needs its match there. The options are
// written as resolved: the numbers "auto" came to are stored, not the wish for "auto".
std::string planJson(const TilePlan& plan) {
  const TileOptions& o = plan.options;
  std::string s = "{\n  \"format\": \"surface-reconstruction tile plan\",\n  \"version\": 1,\n";
  s += "  \"input\": {\"path\": " + json::quoted(plan.input) +
       ", \"size\": " + std::to_string(plan.inputSize) +
       ", \"modified\": " + std::to_string(plan.inputModified) + "},\n";
  s += "  \"points\": " + std::to_string(plan.points) + ",\n";
  s += "  \"offset\": [" + json::number(plan.offset.x()) + ", " + json::number(plan.offset.y()) +
       ", " + json::number(plan.offset.z()) + "],\n";
  s += "  \"bounds\": " + boxJson(plan.bounds) + ",\n";
  s += "  \"buffer\": " + json::number(plan.buffer) + ",\n";
  s += "  \"spacing\": " + json::number(plan.spacing) + ",\n";
  s += "  \"attributes\": {\"colours\": " +
       std::string(plan.attributes & kColours ? "true" : "false") +
       ", \"intensities\": " + (plan.attributes & kIntensities ? "true" : "false") +
       ", \"normals\": " + (plan.attributes & kNormals ? "true" : "false") + "},\n";
  s += "  \"options\": {\n    \"method\": \"greedy\",\n";
  s += "    \"smoothing\": " + (o.smoothing ? paramsJson(*o.smoothing) : "null") + ",\n";
  s += "    \"triangulation\": " + paramsJson(o.triangulation) + ",\n";
  s += "    \"hole_filling\": " + (o.holeFilling ? paramsJson(*o.holeFilling) : "null") + ",\n";
  s += "    \"no_colour\": " + std::string(o.noColour ? "true" : "false") + "\n  },\n";
  s += "  \"nodes\": [";
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const TilePlan::Node& n = plan.nodes[i];
    s += i ? ",\n    " : "\n    ";
    // The key "tile" alone marks a leaf for readPlan; inner nodes refer to their children by
    // position in this list, so its order must be kept.
    if (n.tile >= 0)
      s += "{\"tile\": " + std::to_string(n.tile) + "}";
    else
      s += "{\"axis\": " + std::to_string(n.axis) + ", \"cut\": " + json::number(n.cut) +
           ", \"left\": " + std::to_string(n.left) + ", \"right\": " + std::to_string(n.right) +
           "}";
  }
  s += "\n  ],\n  \"tiles\": [";
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
    const TilePlan::Tile& tile = plan.tiles[i];
    s += i ? ",\n    " : "\n    ";
    // Must give the same name as tilePointsPath. readPlan doesn't read "file" or "index" back; it
    // goes by the order of the list.
    char name[32];
    std::snprintf(name, sizeof name, "tile-%04zu.points", i);
    s += "{\"index\": " + std::to_string(i) + ", \"file\": " + json::quoted(name) +
         ", \"points\": " + std::to_string(tile.points) +
         ", \"core_points\": " + std::to_string(tile.corePoints) +
         ", \"core\": " + boxJson(tile.core) + "}";
  }
  return s + "\n  ]\n}\n";
}

Box boxFrom(const json::Value& v) {
  Box b;
  for (int a = 0; a < 3; ++a) {
    b.min[a] = static_cast<float>(v["min"][static_cast<std::size_t>(a)].num());
    b.max[a] = static_cast<float>(v["max"][static_cast<std::size_t>(a)].num());
  }
  return b;
}

}  // namespace

// A given number of tiles overrides everything else, with 0 raised to 1. Otherwise the division
// rounds up: 10,500,000 points at 4,000,000 a tile make 3 tiles, or more if atLeast asks for them.
// An empty cloud still gets one.
std::uint64_t tilesFor(std::uint64_t points, const TileCount& count) {
  if (count.tiles) return std::max<std::uint64_t>(1, *count.tiles);
  const std::uint64_t size =
      std::max<std::uint64_t>(1, count.tilePoints.value_or(kDefaultTilePoints));
  return std::max<std::uint64_t>(std::max<std::uint64_t>(1, count.atLeast),
                                 (points + size - 1) / size);
}

// A triangulation radius of 0.5 and a smoothing radius of 0.4 give 3 * 0.5 + 2 * 0.4 = 2.3. The
// result follows the radii, so it must be worked out again whenever they change.
double bufferFor(const TileOptions& options) {
  return 3 * options.triangulation.searchRadius +
         (options.smoothing ? 2 * options.smoothing->searchRadius : 0);
}

// Walks from the root, node 0, to a leaf. A point exactly on a cut goes right, as in split, and a
// point outside the bounds still ends in some tile. The walk ends because children have higher
// indices than their parent.
std::uint32_t TilePlan::tileOf(const pcl::PointXYZ& p) const {
  int node = 0;
  while (nodes[static_cast<std::size_t>(node)].tile < 0) {
    const Node& n = nodes[static_cast<std::size_t>(node)];
    node = p.data[n.axis] < n.cut ? n.left : n.right;
  }
  return static_cast<std::uint32_t>(nodes[static_cast<std::size_t>(node)].tile);
}

std::string planPath(const std::string& dir) {
  return dir + "/plan.json";
}
std::string tilePointsPath(const std::string& dir, std::uint32_t tile) {
  return numbered(dir, "tile", tile, ".points");
}
std::string partPath(const std::string& dir, std::uint32_t tile) {
  return numbered(dir, "part", tile, ".part");
}

TilePlan planTiles(const std::string& input, const std::string& dir, const TileCount& count,
                   const TileOptions& options, const Progress& progress) {
  // Checked before clearFolder, so that an input that is missing leaves an earlier plan in place.
  struct stat info;
  if (::stat(input.c_str(), &info) != 0)
    throw Error(Error::Kind::Input, "Cannot read \"" + input + "\": " + std::strerror(errno));
  const std::optional<std::uint64_t> declared = declaredPoints(input);
  clearFolder(dir);

  TilePlan plan;
  plan.input = input;
  plan.inputSize = static_cast<std::uint64_t>(info.st_size);
  plan.inputModified = static_cast<std::int64_t>(info.st_mtime);
  plan.options = options;

  FirstPass pass = firstPass(input, progress.part(0, 0.3));
  plan.points = pass.points;
  plan.bounds = pass.bounds;
  plan.offset = pass.offset;
  plan.attributes = pass.flags;
  if (options.noColour) plan.attributes &= ~unsigned(kColours | kIntensities);
  const std::uint64_t k = tilesFor(declared.value_or(pass.points), count);

  // "auto" first from the sample, whose spacing grows as the square root of
  // how much sparser it is than the cloud (the points lie on a surface).
  const bool automatic = options.smoothAuto || options.radiusAuto;
  // Starts from the caller's options each time, not from plan.options, so the second call doesn't
  // build on the first one's estimates. Values that weren't left to "auto" pass through unchanged.
  auto resolve = [&](double spacing, double upper) {
    geometry::PointSpacing s;
    s.median = spacing;
    s.upper = upper;
    TileOptions o = options;
    if (o.smoothing && o.smoothAuto) o.smoothing = pipeline::suggestSmoothing(*o.smoothing, s);
    if (o.radiusAuto) o.triangulation = pipeline::suggestTriangulation(o.triangulation, s);
    return o;
  };
  if (automatic && pass.sample.size() >= 2) {
    Cloud sample;
    for (const auto& v : pass.sample) sample.points.emplace_back(v.x(), v.y(), v.z());
    sample.width = static_cast<std::uint32_t>(sample.points.size());
    sample.height = 1;
    // A sample of one point in a hundred is scaled by sqrt(0.01) = 0.1, so a measured 0.5 stands
    // for 0.05 in the cloud. A sample holding every point gives a factor of 1.
    const geometry::PointSpacing s = geometry::measurePointSpacing(sample, progress);
    const double thinning =
        std::sqrt(static_cast<double>(sample.points.size()) / static_cast<double>(pass.points));
    plan.options = resolve(s.median * thinning, s.upper * thinning);
  }
  // Estimated radii get half as much again, so that a somewhat larger measured spacing doesn't
  // force the input to be read a third time. Radii the caller gave are exact and need no reserve.
  plan.buffer = bufferFor(plan.options) * (automatic ? 1.5 : 1.0);

  int nextTile = 0;
  Box root = plan.bounds;
  split(plan, root, pass.sample.begin(), pass.sample.end(), k, nextTile);
  // Assigning a fresh vector gives the memory back before the write buffers are allocated; clear()
  // would keep it.
  pass.sample = Sample();

  distribute(input, dir, plan, progress.part(0.3, 0.9));
  if (automatic && plan.points > 0) {
    // The spacing of the whole cloud, as a whole run measures it: each
    // tile's, read back one at a time, weighted by the points of its core.
    double median = 0, upper = 0, weight = 0;
    // Weighting by core points keeps small tiles from counting as much as large ones: medians of
    // 0.02 over 3 million points and 0.04 over 1 million give 0.025, not 0.03.
    for (std::uint32_t t = 0; t < plan.tiles.size(); ++t) {
      if (plan.tiles[t].corePoints < 2) continue;
      const TilePoints points = readTileFile(tilePointsPath(dir, t), t);
      const geometry::PointSpacing s = geometry::measurePointSpacing(points.points, progress);
      // Written as a negation so that NaN is skipped too.
      if (!(s.median > 0)) continue;
      const auto w = static_cast<double>(plan.tiles[t].corePoints);
      median += w * s.median;
      upper += w * s.upper;
      weight += w;
    }
    // If no tile gave a spacing, the options estimated from the sample stay.
    if (weight > 0) {
      plan.spacing = median / weight;
      plan.options = resolve(plan.spacing, upper / weight);
    }
    // The tiles would lack neighbours their radii reach for, so their files are written anew with
    // a wider margin: having 1.5 and needing 1.8 makes it 2.25. The tree and the measured spacing
    // stay. A buffer wider than needed is left as it is.
    if (bufferFor(plan.options) > plan.buffer) {
      plan.buffer = bufferFor(plan.options) * 1.25;
      distribute(input, dir, plan, progress.part(0.9, 1));
    }
  }
  // Validated only here because "auto" may have changed the values until now. A throw leaves no
  // plan.json from this run, so the tiles' files alone don't pass for a plan.
  if (plan.options.smoothing) {
    const std::string problem = plan.options.smoothing->validate();
    if (!problem.empty()) throw Error(Error::Kind::Parameter, "--smooth: " + problem);
  }
  if (const std::string problem = plan.options.triangulation.validate(); !problem.empty())
    throw Error(Error::Kind::Parameter, problem);
  io::replaceFile(planPath(dir), [&](io::BlockWriter& out) { out.text(planJson(plan).c_str()); });
  return plan;
}

TilePlan readPlan(const std::string& dir) {
  const std::string path = planPath(dir);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Error(Error::Kind::Input,
                "Cannot read the plan \"" + path + "\": it is missing (run tile-plan first)");
  // The extra parentheses keep this from being parsed as the declaration of a function.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Whatever is thrown as a std::runtime_error in here, including the checks below, comes out as
  // an Input error that names the plan's path.
  try {
    const json::Value v = json::parse(text);
    TilePlan plan;
    plan.input = v["input"]["path"].str();
    plan.inputSize = static_cast<std::uint64_t>(v["input"]["size"].num());
    plan.inputModified = static_cast<std::int64_t>(v["input"]["modified"].num());
    plan.points = static_cast<std::uint64_t>(v["points"].num());
    for (std::size_t a = 0; a < 3; ++a) plan.offset[static_cast<int>(a)] = v["offset"][a].num();
    plan.bounds = boxFrom(v["bounds"]);
    plan.buffer = v["buffer"].num();
    plan.spacing = v["spacing"].num();
    const json::Value& at = v["attributes"];
    plan.attributes = (at["colours"].boolean ? kColours : 0) |
                      (at["intensities"].boolean ? kIntensities : 0) |
                      (at["normals"].boolean ? kNormals : 0);
    const json::Value& o = v["options"];
    if (o["method"].str() != "greedy")
      throw std::runtime_error("only the greedy triangulation is planned in tiles");
    TileOptions& options = plan.options;
    if (!o["smoothing"].isNull()) options.smoothing = paramsFrom<SmoothingParams>(o["smoothing"]);
    options.triangulation = paramsFrom<TriangulationParams>(o["triangulation"]);
    if (!o["hole_filling"].isNull())
      options.holeFilling = paramsFrom<HoleFillingParams>(o["hole_filling"]);
    options.noColour = o["no_colour"].boolean;
    // Nodes are appended in the file's order, since left and right are indices into this list.
    for (const json::Value& n : v["nodes"].items) {
      TilePlan::Node node;
      if (n.members.count("tile")) {
        node.tile = static_cast<int>(n["tile"].num());
      } else {
        node.axis = static_cast<int>(n["axis"].num());
        node.cut = static_cast<float>(n["cut"].num());
        node.left = static_cast<int>(n["left"].num());
        node.right = static_cast<int>(n["right"].num());
      }
      plan.nodes.push_back(node);
    }
    for (const json::Value& t : v["tiles"].items) {
      TilePlan::Tile tile;
      tile.core = boxFrom(t["core"]);
      tile.points = static_cast<std::uint64_t>(t["points"].num());
      tile.corePoints = static_cast<std::uint64_t>(t["core_points"].num());
      plan.tiles.push_back(tile);
    }
    // Every node must lead to a tile that exists, or a lookup would run wild.
    const int nodes = static_cast<int>(plan.nodes.size());
    if (plan.tiles.empty() || nodes == 0) throw std::runtime_error("it has no tiles");
    for (int i = 0; i < nodes; ++i) {
      const TilePlan::Node& n = plan.nodes[static_cast<std::size_t>(i)];
      // Requiring children to come after their parent rules out cycles: node 3 with left = 1 is
      // refused, so tileOf takes fewer steps than there are nodes. The axis must be 0 to 2 because
      // it indexes a point's coordinates.
      const bool ok = n.tile >= 0 ? n.tile < static_cast<int>(plan.tiles.size())
                                  : n.axis >= 0 && n.axis < 3 && n.left > i && n.left < nodes &&
                                        n.right > i && n.right < nodes;
      if (!ok) throw std::runtime_error("its kd-tree is broken");
    }
    return plan;
  } catch (const std::runtime_error& e) {
    throw Error(Error::Kind::Input, "Cannot use the plan \"" + path + "\": " + e.what());
  }
}

}  // namespace core::tiles
