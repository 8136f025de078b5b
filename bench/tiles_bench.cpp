// The tiled run (--tiles auto --jobs 2) against the whole cloud's run of the
// command-line tool: wall time, the peak memory of the largest process,
// triangles and border edges. On a generated 30M-point terrain with
// buildings, and on the 1M-point benchmark cloud.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "core/io/file_formats.h"

namespace {

// What one run of the tool cost and produced. The -1 values mean "not known": the process did not
// exit normally, or the report lacks the count.
struct Outcome {
  double seconds = 0;
  double cpuSeconds = 0;  // of the tool and every process it waited for
  double peakMiB = 0;     // the largest process: the tool or one of its tile processes
  int exitCode = -1;
  long long triangles = -1, borderEdges = -1;
};

// A plain text search, not a JSON parser: it takes the first match anywhere in the report,
// whatever the nesting. The quotes in the key prevent a match inside a longer name. With
// `"triangles": 1200,` it skips the space and reads 1200 up to the comma. An absent key, or an
// empty text, gives -1.
long long field(const std::string& json, const char* name) {
  const std::string key = std::string("\"") + name + "\":";
  std::size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  at += key.size();
  while (at < json.size() && json[at] == ' ') ++at;
  return std::atoll(json.c_str() + at);
}

// Starts the tool as a child process and waits for it. Fork and wait4 are used because wait4 hands
// back the resource usage of that one child, so an earlier run cannot colour the figures of a
// later one.
Outcome runTool(const std::vector<std::string>& words, const std::string& report) {
  // The array holds pointers into `words`, which must stay unchanged until the child has started.
  // execv wants non-const pointers but does not write to the strings, and it needs the closing
  // null.
  std::vector<char*> argv{const_cast<char*>(CLI_PATH)};
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // In the child: error output is dropped so it does not mix with the tables. If execv returns,
    // the start failed, and _exit(127) ends the child without flushing the output buffers it
    // inherited from the parent.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execv(CLI_PATH, argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome o;
  // Taken straight after the wait, so reading the report does not count as run time.
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // wait4 gives the largest of the tool and the processes it waited for.
  o.peakMiB = usage.ru_maxrss / 1024.0;
  // User and system time together, seconds plus microseconds: 12.5 s of user and 1.25 s of system
  // time give 13.75.
  o.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A process ended by a signal has no exit status and is shown as -1.
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  o.triangles = field(text.str(), "triangles");
  o.borderEdges = field(text.str(), "border_edges");
  return o;
}

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A rolling terrain of about `points` points with flat-roofed buildings on
// it, their walls sampled as densely as the ground, in scan order. The walls
// add about four points for every ten of the ground.
void writeTerrain(const std::string& path, std::size_t points) {
  const double spacing = 0.5;  // metres
  // 0.72 of the points go to the ground, and the walls bring the total back to about the number
  // asked for, since 0.72 x 1.4 is about 1. For 30 million points the side is 4647 and the terrain
  // is 2323.5 m wide.
  const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(points) * 0.72));
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2), unit(0, 1);
  struct Building {
    double x0, y0, x1, y1, height;
  };
  std::vector<Building> buildings;
  const double extent = side * spacing;
  // One building for every 2500 square metres, 2159 on the large terrain. Each is 8 to 28 m long
  // and wide and 4 to 24 m high. They may overlap or reach past the terrain's edge.
  for (int i = 0; i < static_cast<int>(extent * extent / 2500); ++i) {
    const double x = unit(random) * extent, y = unit(random) * extent;
    buildings.push_back(
        {x, y, x + 8 + unit(random) * 20, y + 8 + unit(random) * 20, 4 + unit(random) * 20});
  }
  auto ground = [&](double x, double y) {
    return 12 * std::sin(x / 150) * std::cos(y / 110) + 3 * std::sin(x / 23 + y / 31);
  };
  // A coarse grid of the buildings, to find the one over a point quickly.
  const double cell = 50;
  const auto cells = static_cast<std::size_t>(extent / cell) + 1;
  // Each cell lists every building whose rectangle touches it, so a ground point tests only its
  // own cell's list. The upper bounds are capped at the last cell for buildings that reach past
  // the edge.
  std::vector<std::vector<int>> grid(cells * cells);
  for (int b = 0; b < static_cast<int>(buildings.size()); ++b)
    for (auto cx = static_cast<std::size_t>(buildings[b].x0 / cell);
         cx <= std::min(cells - 1, static_cast<std::size_t>(buildings[b].x1 / cell)); ++cx)
      for (auto cy = static_cast<std::size_t>(buildings[b].y0 / cell);
           cy <= std::min(cells - 1, static_cast<std::size_t>(buildings[b].y1 / cell)); ++cy)
        grid[cx * cells + cy].push_back(b);
  core::Cloud cloud;
  cloud.points.reserve(points + points / 10);
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t j = 0; j < side; ++j) {
      const double x = (i + jitter(random)) * spacing, y = (j + jitter(random)) * spacing;
      double z = ground(x, y);
      for (int b : grid[std::min(cells - 1, static_cast<std::size_t>(x / cell)) * cells +
                        std::min(cells - 1, static_cast<std::size_t>(y / cell))]) {
        const Building& k = buildings[static_cast<std::size_t>(b)];
        // The roof is level because its height starts from the ground at one corner, the same base
        // the walls use, so the two meet. Where buildings overlap, the last in the list wins, as
        // the loop does not stop at the first hit.
        if (x >= k.x0 && x <= k.x1 && y >= k.y0 && y <= k.y1) z = ground(k.x0, k.y0) + k.height;
      }
      cloud.points.emplace_back(static_cast<float>(x), static_cast<float>(y),
                                static_cast<float>(z));
    }
  for (const Building& k : buildings) {
    const double base = ground(k.x0, k.y0);
    const double perimeter = 2 * ((k.x1 - k.x0) + (k.y1 - k.y0));
    for (double s = 0; s < perimeter; s += spacing)
      for (double h = spacing; h < k.height; h += spacing) {
        double x, y;
        // s walks round the outline, one side after another. With w = 10 and d = 20, s = 12 lies 2
        // along the second side, s = 35 lies 5 along the third, and s = 55 lies 15 along the
        // fourth.
        const double w = k.x1 - k.x0, d = k.y1 - k.y0;
        if (s < w)
          x = k.x0 + s, y = k.y0;
        else if (s < w + d)
          x = k.x1, y = k.y0 + s - w;
        else if (s < 2 * w + d)
          x = k.x1 - (s - w - d), y = k.y1;
        else
          x = k.x0, y = k.y1 - (s - 2 * w - d);
        // Leaves out wall points beyond the terrain, where there is no ground or roof to join.
        if (x > extent || y > extent) continue;
        cloud.points.emplace_back(static_cast<float>(x + jitter(random) * 0.1),
                                  static_cast<float>(y + jitter(random) * 0.1),
                                  static_cast<float>(base + h));
      }
  }
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  core::io::writeCloudFile(path, core::io::SaveFormat::BinaryPly, cloud, {});
}

enum class Runs { Both, Whole, Tiled };

// Runs the tool on one input in the chosen ways, one after the other so that they do not compete
// for the machine, and prints a table. Both runs get the same options, so only the tiling differs.
void compare(const char* name, const std::string& input, const std::vector<std::string>& options,
             Runs runs) {
  const std::string dir = "build/bench-data";
  // `lead` is taken by value and extended, giving the order: run-specific words, shared options,
  // report path, input, output.
  auto words = [&](std::vector<std::string> lead, const std::string& out, const std::string& rep) {
    lead.insert(lead.end(), options.begin(), options.end());
    lead.insert(lead.end(), {"--report", rep, input, out});
    return lead;
  };
  const std::string wholeOut = dir + "/tiles-whole.stl", tiledOut = dir + "/tiles-tiled.stl";
  const std::string wholeReport = dir + "/tiles-whole.json",
                    tiledReport = dir + "/tiles-tiled.json";
  Outcome whole, tiled;
  if (runs != Runs::Tiled) whole = runTool(words({}, wholeOut, wholeReport), wholeReport);
  if (runs != Runs::Whole)
    tiled = runTool(words({"--tiles", "auto", "--jobs", "2"}, tiledOut, tiledReport), tiledReport);
  std::printf("%s\n", name);
  std::printf(
      "| run | exit | wall | processor | peak (largest process) | triangles | border edges |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& [label, o, ran] :
       {std::tuple<const char*, const Outcome&, bool>{"whole cloud", whole, runs != Runs::Tiled},
        {"--tiles auto --jobs 2", tiled, runs != Runs::Whole}})
    if (ran)
      std::printf("| %s | %d | %.1f s | %.1f s | %.0f MiB | %lld | %lld |\n", label, o.exitCode,
                  o.seconds, o.cpuSeconds, o.peakMiB, o.triangles, o.borderEdges);
  // Ratio of wall times, so 100 s against 50 s prints 2.00x. It needs both runs; with only one,
  // the other Outcome still holds its zero default.
  if (runs == Runs::Both)
    std::printf("speed-up %.2fx (target 1.7x)\n", whole.seconds / tiled.seconds);
  std::printf("\n");
  std::fflush(stdout);
  // Every call uses the same four file names, so they are removed to keep a later run from reading
  // a report left by an earlier one.
  for (const auto& f : {wholeOut, tiledOut, wholeReport, tiledReport}) std::remove(f.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // --quick: a 3M-point terrain; --whole or --tiled: one of the two runs
  // only, to time them apart on a busy machine.
  bool quick = false;
  Runs runs = Runs::Both;
  // Flags may come in any order, unknown ones are ignored, and of --whole and --tiled the last one
  // given counts.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--whole") == 0) runs = Runs::Whole;
    if (std::strcmp(argv[i], "--tiled") == 0) runs = Runs::Tiled;
  }
  bench::loadNote();
  const std::string dir = "build/bench-data";
  const std::size_t big = quick ? 3'000'000 : 30'000'000;
  const std::string terrain = dir + "/terrain-" + std::to_string(big / 1'000'000) + "M.ply";
  // Generating is slow, so an existing file is used again. The size is part of the name, which
  // keeps the quick and the full terrain apart. After a change to writeTerrain the old file must
  // be deleted for the change to take effect.
  if (!exists(terrain)) {
    std::printf("writing %s ...\n", terrain.c_str());
    std::fflush(stdout);
    writeTerrain(terrain, big);
  }
  const std::string surfaces = dir + "/tiles-surfaces-1M.ply";
  if (!exists(surfaces)) {
    const core::Cloud::Ptr cloud = bench::sampleSurfaces(1'000'000, 1);
    core::io::writeCloudFile(surfaces, core::io::SaveFormat::BinaryPly, *cloud, {});
  }
  compare("1M points (torus and sphere), --radius auto", surfaces, {"--radius", "auto"}, runs);
  compare(quick ? "3M-point terrain with buildings, --radius auto"
                : "30M-point terrain with buildings, --radius auto",
          terrain, {"--radius", "auto"}, runs);
  return 0;
}
