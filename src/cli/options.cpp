#include "cli/options.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace cli {
namespace {

double parseNumber(const std::string& option, const char* text) {
  const char* end = text + std::strlen(text);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value))
    throw UsageError{option + " takes a number, not \"" + text + "\""};
  return value;
}

int parseWhole(const std::string& option, const char* text) {
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end)
    throw UsageError{option + " takes a whole number, not \"" + text + "\""};
  return value;
}

}  // namespace

const char* usageText() {
  return "usage: surface-reconstruction-cli [options] INPUT OUTPUT\n"
         "  INPUT: .ply .pcd .xyz .txt .csv .pts .obj .stl; OUTPUT: .ply .obj .stl (a surface),\n"
         "  .pcd .xyz (points only)\n"
         "  --smooth RADIUS|auto       moving least squares first, with this search radius\n"
         "                             (auto: from the point spacing)\n"
         "  --method greedy|poisson    greedy keeps the points as vertices (default); poisson\n"
         "                             makes a closed surface with vertices of its own\n"
         "  --depth D                  poisson: octree depth                (default 8)\n"
         "  --samples-per-node S       poisson: (default 1)\n"
         "  --point-weight W           poisson: (default 4)\n"
         "  --trim                     poisson: drop what lies far from the points\n"
         "  --trim-spacings S          poisson: how far, in point spacings   (default 4)\n"
         "  --trim-density F           poisson: drop what touches the least dense share F\n"
         "                             (0 < F < 1) of the vertices\n"
         "  --oriented-by-viewpoint    poisson: normals towards the sensor (one-sided scans)\n"
         "  --fill-holes N             close every hole of up to N border edges\n"
         "  --radius R|auto            triangulation search radius        (default 0.03;\n"
         "                             auto: radius, mu and neighbours from the point spacing)\n"
         "  --mu M                     (default 2.5)\n"
         "  --max-neighbors N          (default 100)\n"
         "  --max-surface-angle A      radians (default 0.79)\n"
         "  --min-angle A              radians (default 0.17)\n"
         "  --max-angle A              radians (default 2.09)\n"
         "  --normal-consistency       (default off)\n"
         "  --points-only              skip the triangulation and write the points\n"
         "  --report FILE              write the quality report of the surface as JSON\n"
         "  --help, --version\n"
         "  --                         ends the options: names after it may begin with -\n";
}

Options parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> files;
  bool optionsEnded = false;
  std::string poissonOption;  // the last option that only the Poisson method takes
  bool trimSpacingsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (optionsEnded) {
      files.push_back(word);
      continue;
    }
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw UsageError{word + " needs a value"};
      return argv[++i];
    };
    core::TriangulationParams& t = options.triangulation;
    if (word == "--") {
      optionsEnded = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--smooth") {
      core::SmoothingParams smoothing;
      const char* text = value();
      options.smoothAuto = std::string(text) == "auto";
      if (!options.smoothAuto) smoothing.searchRadius = parseNumber(word, text);
      options.smoothing = smoothing;
    } else if (word == "--radius") {
      const char* text = value();
      options.radiusAuto = std::string(text) == "auto";
      if (!options.radiusAuto) t.searchRadius = parseNumber(word, text);
    } else if (word == "--method") {
      const std::string method = value();
      if (method == "greedy")
        options.method = Method::Greedy;
      else if (method == "poisson")
        options.method = Method::Poisson;
      else
        throw UsageError{"--method takes greedy or poisson, not \"" + method + "\""};
    } else if (word == "--depth") {
      poissonOption = word;
      options.poisson.depth = parseWhole(word, value());
    } else if (word == "--samples-per-node") {
      poissonOption = word;
      options.poisson.samplesPerNode = parseNumber(word, value());
    } else if (word == "--point-weight") {
      poissonOption = word;
      options.poisson.pointWeight = parseNumber(word, value());
    } else if (word == "--trim") {
      poissonOption = word;
      options.poisson.trim = true;
    } else if (word == "--trim-spacings") {
      poissonOption = word;
      trimSpacingsGiven = true;
      options.poisson.trimSpacings = parseNumber(word, value());
    } else if (word == "--trim-density") {
      poissonOption = word;
      options.poisson.trimDensity = parseNumber(word, value());
    } else if (word == "--oriented-by-viewpoint") {
      poissonOption = word;
      options.poisson.orientTowardsViewpoint = true;
    } else if (word == "--fill-holes") {
      core::HoleFillingParams filling;
      filling.maximumBorderEdges = parseWhole(word, value());
      options.holeFilling = filling;
    } else if (word == "--report") {
      options.reportPath = value();
    } else if (word == "--mu") {
      t.mu = parseNumber(word, value());
    } else if (word == "--max-neighbors") {
      t.maximumNearestNeighbors = parseWhole(word, value());
    } else if (word == "--max-surface-angle") {
      t.maximumSurfaceAngle = parseNumber(word, value());
    } else if (word == "--min-angle") {
      t.minimumAngle = parseNumber(word, value());
    } else if (word == "--max-angle") {
      t.maximumAngle = parseNumber(word, value());
    } else if (word == "--normal-consistency") {
      t.normalConsistency = true;
    } else if (word == "--points-only") {
      options.pointsOnly = true;
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option " + word};
    } else {
      files.push_back(word);
    }
  }
  if (options.help || options.version) return options;
  if (!poissonOption.empty() && options.method != Method::Poisson)
    throw UsageError{poissonOption + " is for --method poisson"};
  if (trimSpacingsGiven && !options.poisson.trim) throw UsageError{"--trim-spacings is for --trim"};
  if (!options.reportPath.empty() && options.pointsOnly)
    throw UsageError{"--report is for a surface, not with --points-only"};
  if (files.size() != 2) throw UsageError{"expected INPUT and OUTPUT files"};
  options.input = files[0];
  options.output = files[1];
  return options;
}

}  // namespace cli
