// Times our core against the bare library calls on sampled closed surfaces.
// Every measurement runs in a child process of its own, so that its peak
// memory is its own; the figure printed is the median of several runs.
#include <pcl/features/normal_3d.h>
#include <pcl/io/ply_io.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>
#include <pcl/surface/mls.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/ply_reader.h"
#include "core/ply_writer.h"
#include "core/processing.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
};

// Runs setup then work in a child; only work is timed.
Measure inChild(const std::function<void()>& setup, const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setup();
    auto start = Clock::now();
    work();
    Measure m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    m.peakMiB = usage.ru_maxrss / 1024.0;
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m.seconds = NAN;
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return m;
}

Measure median(int runs, const std::function<void()>& setup, const std::function<void()>& work) {
  std::vector<Measure> all;
  for (int i = 0; i < runs; ++i) all.push_back(inChild(setup, work));
  std::sort(all.begin(), all.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  return all[all.size() / 2];
}

bool targetsApply = true;  // the targets are set for 1M points, not the quick run

void row(const char* task, const Measure& ours, const Measure& reference, const char* refName,
         double target) {
  double ratio = reference.seconds / ours.seconds;
  std::printf("%-44s ours %7.3f s %7.0f MiB | %-26s %7.3f s %7.0f MiB | %5.2fx", task, ours.seconds,
              ours.peakMiB, refName, reference.seconds, reference.peakMiB, ratio);
  if (target > 0 && targetsApply)
    std::printf("  (target %.0fx: %s)", target, ratio >= target ? "met" : "MISSED");
  std::printf("\n");
  std::fflush(stdout);
}

// Points on a torus and a sphere beside it, with light noise, in random order.
core::Cloud::Ptr sampleSurfaces(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, 0.002);
  core::Cloud::Ptr cloud(new core::Cloud);
  cloud->points.reserve(count);
  while (cloud->points.size() < count) {
    double u = 2 * M_PI * unit(random), v = 2 * M_PI * unit(random);
    if (cloud->points.size() % 3 == 0) {  // sphere of radius 0.5 at x = 2
      double z = 2 * unit(random) - 1, r = std::sqrt(1 - z * z), s = 0.5 + noise(random);
      cloud->points.emplace_back(2 + s * r * std::cos(u), s * r * std::sin(u), s * z);
      continue;
    }
    const double R = 1.0, rr = 0.3 + noise(random);  // torus, accepted by area
    if (unit(random) > (R + 0.3 * std::cos(v)) / (R + 0.3)) continue;
    cloud->points.emplace_back((R + rr * std::cos(v)) * std::cos(u),
                               (R + rr * std::cos(v)) * std::sin(u), rr * std::sin(v));
  }
  cloud->width = static_cast<std::uint32_t>(count);
  cloud->height = 1;
  return cloud;
}

void writeBinary(const std::string& path, const core::Cloud& cloud) {
  std::ofstream out(path, std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << cloud.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  for (const auto& p : cloud.points) {
    float xyz[3] = {p.x, p.y, p.z};
    out.write(reinterpret_cast<const char*>(xyz), sizeof xyz);
  }
}

// The plain way to write the save layout: a default-formatted stream.
void writeWithStream(const std::string& path, const core::Cloud& cloud,
                     const std::vector<pcl::Vertices>& polygons) {
  std::ofstream file(path);
  file << "ply\n"
       << "format ascii 1.0\n"
       << "element vertex " << cloud.size() << "\n"
       << "property float32 x\n"
       << "property float32 y\n"
       << "property float32 z\n";
  if (!polygons.empty())
    file << "element face " << polygons.size() << "\n"
         << "property list uint8 int32 vertex_indices\n";
  file << "end_header\n";
  for (const auto& p : cloud.points) file << p.x << " " << p.y << " " << p.z << "\n";
  for (const auto& polygon : polygons) {
    file << polygon.vertices.size() << " ";
    for (auto index : polygon.vertices) file << static_cast<std::uint32_t>(index) << " ";
    file << "\n";
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

core::NormalCloud plainNormals(const core::Cloud::Ptr& cloud) {
  pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> n;
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
  tree->setInputCloud(cloud);
  n.setInputCloud(cloud);
  n.setSearchMethod(tree);
  n.setKSearch(20);
  core::NormalCloud normals;
  n.compute(normals);
  return normals;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/bench-data";
  const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
  // A third argument runs one part: "open", "normals", "save" or "processing".
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  const std::size_t million = quick ? 100000 : 1000000;
  const int runs = quick ? 1 : 3;
  targetsApply = !quick;

  std::printf("generating sampled surfaces in %s ...\n", folder.c_str());
  for (std::size_t n : {std::size_t(100000), million, quick ? million : std::size_t(3000000)}) {
    auto cloud = sampleSurfaces(n, 11);
    core::writeAsciiPly(folder + "/surface-" + std::to_string(n) + "-ascii.ply", *cloud, {});
    writeBinary(folder + "/surface-" + std::to_string(n) + "-binary.ply", *cloud);
  }
  const std::string tag = std::to_string(million);
  const std::string ascii = folder + "/surface-" + tag + "-ascii.ply";
  const std::string binary = folder + "/surface-" + tag + "-binary.ply";
  std::printf("\n%zu points unless stated; medians of %d runs\n", million, runs);

  auto nothing = [] {};
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  for (const std::string& file : {ascii, binary}) {
    if (!wanted("open")) break;
    auto ours = median(runs, nothing, [&] { core::readPlyCloud(file); });
    auto theirs = median(runs, nothing, [&] {
      pcl::PointCloud<pcl::PointXYZ> c;
      pcl::io::loadPLYFile(file, c);
    });
    row(file == ascii ? "open ASCII PLY" : "open binary PLY", ours, theirs, "PCL loadPLYFile",
        file == ascii ? 5 : 3);
  }

  if (!quick && wanted("open")) {
    for (const char* kind : {"ascii", "binary"}) {
      const std::string file = folder + "/surface-3000000-" + kind + ".ply";
      auto ours = median(1, nothing, [&] { core::readPlyCloud(file); });
      auto theirs = median(1, nothing, [&] {
        pcl::PointCloud<pcl::PointXYZ> c;
        pcl::io::loadPLYFile(file, c);
      });
      row((std::string("3M points: open ") + kind + " PLY").c_str(), ours, theirs,
          "PCL loadPLYFile", 0);
    }
  }

  core::Cloud::Ptr cloud;
  auto load = [&] { cloud = core::readPlyCloud(binary).cloud; };
  if (wanted("normals")) {
    auto ours = median(runs, load, [&] {
      core::estimateNormals(*cloud, core::NormalParams{20, 0});
    });
    auto theirs = median(runs, load, [&] { plainNormals(cloud); });
    row("normals k=20 (ordered, 2 threads)", ours, theirs, "NormalEstimation serial", 5);
  }
  if (wanted("save")) {
    std::vector<pcl::Vertices> triangles;
    auto setup = [&] {
      load();
      for (std::uint32_t i = 0; triangles.size() < 2 * cloud->size();
           i = (i + 1) % (cloud->size() - 2)) {
        pcl::Vertices t;
        t.vertices = {static_cast<int>(i), static_cast<int>(i + 1), static_cast<int>(i + 2)};
        triangles.push_back(t);
      }
    };
    const std::string a = folder + "/save-ours.ply", b = folder + "/save-stream.ply";
    // Like for like first: both write and close, neither waits for the disk.
    core::SaveOptions noSync;
    noSync.syncToDisk = false;
    auto ours = median(runs, setup, [&] { core::writeAsciiPly(a, *cloud, triangles, noSync); });
    auto theirs = median(runs, setup, [&] { writeWithStream(b, *cloud, triangles); });
    row("save points + 2x triangles as ASCII PLY", ours, theirs, "std::ofstream writer", 5);
    auto synced = median(runs, setup, [&] { core::writeAsciiPly(a, *cloud, triangles); });
    row("  the same, on disk before it replaces", synced, theirs, "std::ofstream writer", 0);
    std::printf("%-44s %s\n", "  saved files byte-identical", slurp(a) == slurp(b) ? "yes" : "NO");
  }

  for (std::size_t n : {quick ? million / 2 : std::size_t(200000), million}) {
    if (!wanted("processing")) break;
    const int heavyRuns = n > 200000 ? 1 : runs;  // a minute or more each at 1M
    auto loadN = [&, n] {
      cloud = core::readPlyCloud(binary).cloud;
      cloud->points.resize(n);
      cloud->width = static_cast<std::uint32_t>(n);
    };
    const std::string size = std::to_string(n / 1000) + "k: ";
    if (n < million) {
      auto ours = median(runs, loadN, [&] {
        core::estimateNormals(*cloud, core::NormalParams{20, 0});
      });
      auto theirs = median(runs, loadN, [&] { plainNormals(cloud); });
      row((size + "normals k=20 (ordered, 2 threads)").c_str(), ours, theirs,
          "NormalEstimation serial", 0);
    }
    auto two = median(heavyRuns, loadN, [&] {
      core::smoothCloud(*cloud, core::SmoothingParams{0.03, 2});
    });
    auto one = median(heavyRuns, loadN, [&] {
      core::smoothCloud(*cloud, core::SmoothingParams{0.03, 1});
    });
    row((size + "smoothing r=0.03, 2 threads").c_str(), two, one, "the same, 1 thread", 0);
    auto bare = median(heavyRuns, loadN, [&] {
      pcl::MovingLeastSquares<pcl::PointXYZ, pcl::PointNormal> mls;
      pcl::PointCloud<pcl::PointNormal> out;
      mls.setComputeNormals(true);
      mls.setInputCloud(cloud);
      mls.setPolynomialOrder(2);
      mls.setSearchMethod(
          pcl::search::KdTree<pcl::PointXYZ>::Ptr(new pcl::search::KdTree<pcl::PointXYZ>));
      mls.setSearchRadius(0.03);
      mls.process(out);
    });
    row((size + "smoothing r=0.03, ours").c_str(), two, bare, "bare MLS, 1 thread", 0);

    core::TriangulationParams params;
    params.searchRadius = 0.05;
    auto tri = median(heavyRuns, loadN, [&] { core::triangulate(*cloud, params); });
    auto bareTri = median(heavyRuns, loadN, [&] {
      core::NormalCloud::Ptr normals(new core::NormalCloud(plainNormals(cloud)));
      pcl::PointCloud<pcl::PointNormal>::Ptr joined(new pcl::PointCloud<pcl::PointNormal>);
      pcl::concatenateFields(*cloud, *normals, *joined);
      pcl::search::KdTree<pcl::PointNormal>::Ptr tree(new pcl::search::KdTree<pcl::PointNormal>);
      tree->setInputCloud(joined);
      pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
      gp3.setSearchRadius(0.05);
      gp3.setMu(2.5);
      gp3.setMaximumNearestNeighbors(100);
      gp3.setMaximumSurfaceAngle(0.79);
      gp3.setMinimumAngle(0.17);
      gp3.setMaximumAngle(2.09);
      gp3.setInputCloud(joined);
      gp3.setSearchMethod(tree);
      pcl::PolygonMesh mesh;
      gp3.reconstruct(mesh);
    });
    row((size + "triangulation r=0.05").c_str(), tri, bareTri, "bare library calls", 0);
  }
  return 0;
}
