// Our surfaces beside Open3D's Poisson reconstruction, as a yardstick only:
// clouds sampled with noise from surfaces whose true shape is known (a
// sphere, a torus, an open wavy sheet), each method run as a process of its
// own, and each mesh judged by its topology (our mesh report), by how far it
// lies from the true surface and by how many of its faces face outward.
// Open3D comes from Debian's python3-open3d, which bench/run.sh installs for
// this part alone; nothing else of the project uses it.
#include <pcl/console/print.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkPLYReader.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/io/cloud_writers.h"
#include "core/surface/mesh_report.h"

using namespace bench;

namespace {

const char* const kPython = "/usr/bin/python3";  // Debian's, where python3-open3d installs
const int kNeighbours = 20;                      // for Open3D's normals, as ours use
const double kNoise = 0.005;                     // 0.5% of the radius (and of R)
const double kTorusR = 1.0, kTorusTube = 0.35;
const double kWave = 0.15;
// On the open sheet only what lies this close to an input point is judged:
// ten noise deviations, over three spacings of the quick cloud. Poisson
// closes the sheet into a balloon whose far side says nothing of the data.
const double kNearData = 0.05;

enum class Shape { Sphere, Torus, Sheet };

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::Sphere:
      return "sphere";
    case Shape::Torus:
      return "torus";
    case Shape::Sheet:
      return "open sheet";
  }
  return "";
}

double sheetHeight(double x, double y) {
  return kWave * std::sin(2 * x) * std::cos(2 * y);
}
Eigen::Vector2d sheetSlope(double x, double y) {
  return {2 * kWave * std::cos(2 * x) * std::cos(2 * y),
          -2 * kWave * std::sin(2 * x) * std::sin(2 * y)};
}

// The distance of p to the true surface; on the sheet to first order (the
// height difference over the slope's secant), exact to well under a percent
// of these distances.
double distanceToSurface(Shape shape, const Eigen::Vector3d& p) {
  switch (shape) {
    case Shape::Sphere:
      return std::abs(p.norm() - 1);
    case Shape::Torus: {
      const double ring = std::hypot(p.x(), p.y()) - kTorusR;
      return std::abs(std::hypot(ring, p.z()) - kTorusTube);
    }
    case Shape::Sheet:
      return std::abs(p.z() - sheetHeight(p.x(), p.y())) /
             std::sqrt(1 + sheetSlope(p.x(), p.y()).squaredNorm());
  }
  return 0;
}

// The true outward direction at (or next to) p; the sheet's is its +z side.
Eigen::Vector3d outward(Shape shape, const Eigen::Vector3d& p) {
  switch (shape) {
    case Shape::Sphere:
      return p;
    case Shape::Torus: {
      const double rho = std::hypot(p.x(), p.y());
      return p - Eigen::Vector3d(kTorusR * p.x() / rho, kTorusR * p.y() / rho, 0);
    }
    case Shape::Sheet: {
      const Eigen::Vector2d g = sheetSlope(p.x(), p.y());
      return {-g.x(), -g.y(), 1};
    }
  }
  return p;
}

// Points spread evenly by area, in random order, moved along the normal
// (along z on the sheet) by Gaussian noise.
core::Cloud sample(Shape shape, std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, kNoise);
  core::Cloud cloud;
  cloud.points.reserve(count);
  while (cloud.points.size() < count) {
    const double u = 2 * M_PI * unit(random), v = 2 * M_PI * unit(random);
    if (shape == Shape::Sphere) {
      const double z = 2 * unit(random) - 1, r = std::sqrt(1 - z * z), s = 1 + noise(random);
      cloud.points.emplace_back(s * r * std::cos(u), s * r * std::sin(u), s * z);
    } else if (shape == Shape::Torus) {
      if (unit(random) > (kTorusR + kTorusTube * std::cos(v)) / (kTorusR + kTorusTube)) continue;
      const double tube = kTorusTube + noise(random);
      const double ring = kTorusR + tube * std::cos(v);
      cloud.points.emplace_back(ring * std::cos(u), ring * std::sin(u), tube * std::sin(v));
    } else {
      const double x = 2 * unit(random) - 1, y = 2 * unit(random) - 1;
      const double stretch = std::sqrt(1 + sheetSlope(x, y).squaredNorm());
      if (unit(random) * std::sqrt(1 + (2 * kWave) * (2 * kWave)) > stretch) continue;
      cloud.points.emplace_back(x, y, sheetHeight(x, y) + noise(random));
    }
  }
  cloud.width = static_cast<std::uint32_t>(count);
  cloud.height = 1;
  return cloud;
}

struct Mesh {
  std::vector<Eigen::Vector3d> vertices;
  std::vector<pcl::Vertices> faces;
};

// Reads a PLY surface as the window does, with VTK's reader; nothing when
// the file holds no faces or its faces name vertices it does not have.
std::optional<Mesh> readMesh(const std::string& path) {
  auto reader = vtkSmartPointer<vtkPLYReader>::New();
  reader->SetFileName(path.c_str());
  reader->Update();
  vtkPolyData* data = reader->GetOutput();
  if (!data || !data->GetPoints() || !data->GetPolys()) return std::nullopt;
  Mesh mesh;
  const vtkIdType count = data->GetNumberOfPoints();
  mesh.vertices.resize(static_cast<std::size_t>(count));
  for (vtkIdType i = 0; i < count; ++i) data->GetPoint(i, mesh.vertices[i].data());
  auto cells = vtk::TakeSmartPointer(data->GetPolys()->NewIterator());
  for (cells->GoToFirstCell(); !cells->IsDoneWithTraversal(); cells->GoToNextCell()) {
    vtkIdType size;
    const vtkIdType* ids;
    cells->GetCurrentCell(size, ids);
    pcl::Vertices face;
    for (vtkIdType i = 0; i < size; ++i) {
      if (ids[i] < 0 || ids[i] >= count) return std::nullopt;
      face.vertices.push_back(static_cast<std::uint32_t>(ids[i]));
    }
    mesh.faces.push_back(std::move(face));
  }
  if (mesh.faces.empty()) return std::nullopt;
  return mesh;
}

struct Distances {
  double mean = NAN, p95 = NAN;
  std::size_t judged = 0, of = 0;  // vertices judged, of those a face uses
};

Distances summarise(std::vector<double> d, std::size_t of) {
  Distances s;
  s.judged = d.size();
  s.of = of;
  if (d.empty()) return s;
  double sum = 0;
  for (double v : d) sum += v;
  s.mean = sum / static_cast<double>(d.size());
  const auto at = d.begin() + static_cast<std::ptrdiff_t>(0.95 * static_cast<double>(d.size() - 1));
  std::nth_element(d.begin(), at, d.end());
  s.p95 = *at;
  return s;
}

// Whether a place counts in the judgement: everywhere on a closed shape,
// near the data on the open sheet.
class NearData {
 public:
  NearData(Shape shape, const core::Cloud::Ptr& data) : open_(shape == Shape::Sheet) {
    if (open_) tree_.setInputCloud(data);
  }
  bool operator()(const Eigen::Vector3d& p) const {
    if (!open_) return true;
    std::vector<int> index(1);
    std::vector<float> squared(1);
    const pcl::PointXYZ q(static_cast<float>(p.x()), static_cast<float>(p.y()),
                          static_cast<float>(p.z()));
    return tree_.nearestKSearch(q, 1, index, squared) == 1 && squared[0] <= kNearData * kNearData;
  }

 private:
  bool open_;
  pcl::KdTreeFLANN<pcl::PointXYZ> tree_;
};

struct Judgement {
  core::surface::MeshReport report;
  Distances distance;
  double outwardShare = NAN;  // of the faces judged
};

Judgement judge(Shape shape, const Mesh& mesh, const NearData& near) {
  Judgement j;
  j.report = core::surface::reportMesh(mesh.faces, mesh.vertices.size());
  std::vector<char> used(mesh.vertices.size(), 0);
  std::size_t facing = 0, faces = 0;
  for (const auto& face : mesh.faces) {
    for (std::uint32_t v : face.vertices) used[v] = 1;
    if (face.vertices.size() < 3) continue;
    const Eigen::Vector3d& a = mesh.vertices[face.vertices[0]];
    const Eigen::Vector3d& b = mesh.vertices[face.vertices[1]];
    const Eigen::Vector3d& c = mesh.vertices[face.vertices[2]];
    const Eigen::Vector3d centre = (a + b + c) / 3;
    if (!near(centre)) continue;
    ++faces;
    facing += (b - a).cross(c - a).dot(outward(shape, centre)) > 0;
  }
  if (faces > 0) j.outwardShare = static_cast<double>(facing) / static_cast<double>(faces);
  std::vector<double> d;
  std::size_t usedCount = 0;
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!used[i]) continue;
    ++usedCount;
    if (near(mesh.vertices[i])) d.push_back(distanceToSurface(shape, mesh.vertices[i]));
  }
  j.distance = summarise(std::move(d), usedCount);
  return j;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "key": in our report's JSON; -1 when it is missing.
long long jsonCount(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + key.size() + 3);
}

// The seconds of our tool's steps beside reading and writing: the lines of
// its log that end in "(12.34 s)" (the surface, the filling); NaN when none.
double stepSeconds(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  double sum = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    const auto open = line.rfind('(');
    if (open == std::string::npos || line.size() < 3 || line.compare(line.size() - 3, 3, " s)"))
      continue;
    if (line.rfind("read ", 0) == 0 || line.rfind("wrote ", 0) == 0) continue;
    sum += std::atof(line.c_str() + open + 1);
    found = true;
  }
  return found ? sum : NAN;
}

struct Row {
  std::string cloud, method;
  Measure run;
  double stepSeconds = NAN;
  std::optional<Judgement> judged;
  long long reportedInconsistent = -1;  // from our --report file
};

std::string figure(double value, const char* format) {
  if (!std::isfinite(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void printRow(const Row& r) {
  const Judgement* j = r.judged ? &*r.judged : nullptr;
  auto count = [&](std::size_t value) { return j ? std::to_string(value) : std::string("-"); };
  const long long inconsistent = r.reportedInconsistent >= 0 ? r.reportedInconsistent
                                 : j ? static_cast<long long>(j->report.inconsistentEdges)
                                     : -1;
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              r.cloud.c_str(), r.method.c_str(), figure(r.stepSeconds, "%.2f").c_str(),
              figure(r.run.seconds, "%.2f").c_str(), figure(r.run.cpuSeconds, "%.2f").c_str(),
              figure(r.run.peakMiB, "%.0f").c_str(), count(j ? j->report.triangles : 0).c_str(),
              count(j ? j->report.borderEdges : 0).c_str(),
              count(j ? j->report.nonManifoldEdges : 0).c_str(),
              count(j ? j->report.pieces : 0).c_str(),
              inconsistent >= 0 ? std::to_string(inconsistent).c_str() : "-",
              figure(j ? 100 * j->outwardShare : NAN, "%.2f").c_str(),
              figure(j ? j->distance.mean : NAN, "%.5f").c_str(),
              figure(j ? j->distance.p95 : NAN, "%.5f").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/bench-data";
  const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
  const std::size_t points = quick ? 20000 : 200000;
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  std::filesystem::create_directories(folder);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::printf(
      "\nour surfaces beside Open3D's Poisson reconstruction (Debian's python3-open3d): %zu "
      "points per cloud, noise 0.005 (0.5%% of the radius) along the normal (along z on the "
      "sheet); one run each\n",
      points);
  loadNote();
  const Measure bare = runProgram(kPython, {"-c", "import open3d"});
  std::printf(
      "Open3D runs in a python3 child: its interpreter and library alone take %.0f MiB and "
      "%.2f s to start\n",
      bare.peakMiB, bare.seconds);
  std::printf(
      "step s: ours the tool's surface step as it reports it (normals, orientation, surface, "
      "filling), Open3D's its normals, orientation "
      "(KNN %d) and Poisson timed inside the child; whole run s, processor s (all threads) and "
      "peak MiB: the process, from wait4 (ours reads the cloud and writes ASCII PLY, "
      "Open3D's reads binary PLY and writes binary PLY)\n",
      kNeighbours);
  std::printf(
      "distance to the true surface: mean and 95th percentile over the vertices the faces "
      "use; outward: faces whose corner order turns them to the true outside (the sheet: +z "
      "side); on the open sheet both count only what lies within %.2f of an input point\n",
      kNearData);
  std::printf(
      "inconsistent edges: ours from the tool's --report file, Open3D's from our mesh report "
      "of its faces\n\n");

  std::printf(
      "| cloud | method | step s | whole run s | processor s | peak MiB | triangles | border "
      "edges | non-manifold edges | pieces | inconsistent edges | outward faces %% | mean "
      "distance | p95 distance |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

  struct Method {
    std::string name;
    std::vector<std::string> options;  // our tool's; empty for Open3D
    int depth = 0;
  };
  const std::vector<Method> methods = {
      {"ours, greedy --radius auto", {"--radius", "auto"}},
      {"ours, greedy + --fill-holes 50", {"--radius", "auto", "--fill-holes", "50"}},
      {"ours, poisson depth 8", {"--method", "poisson", "--depth", "8"}},
      {"ours, poisson depth 9", {"--method", "poisson", "--depth", "9"}},
      {"Open3D poisson depth 8", {}, 8},
      {"Open3D poisson depth 9", {}, 9},
  };
  std::vector<std::string> notes;
  const std::string tag = std::to_string(points);
  unsigned seed = 21;
  for (Shape shape : {Shape::Sphere, Shape::Torus, Shape::Sheet}) {
    core::Cloud::Ptr cloud(new core::Cloud(sample(shape, points, seed++)));
    std::string base = folder + "/peers-" + shapeName(shape) + "-" + tag;
    std::replace(base.begin(), base.end(), ' ', '-');
    const std::string input = base + ".ply";
    core::io::writeBinaryPly(input, *cloud, {});
    const NearData near(shape, cloud);

    // The data's own distance: what a surface through the points would score.
    std::vector<double> own;
    for (const auto& p : cloud->points)
      own.push_back(distanceToSurface(shape, p.getVector3fMap().cast<double>()));
    const Distances data = summarise(std::move(own), cloud->size());
    std::printf("| %s | the input points | | | | | | | | | | | %.5f | %.5f |\n", shapeName(shape),
                data.mean, data.p95);

    for (const Method& method : methods) {
      Row row;
      row.cloud = shapeName(shape);
      row.method = method.name;
      const std::string output = base + ".out.ply", log = base + ".log", report = base + ".json",
                        times = base + ".times";
      std::remove(output.c_str());
      std::remove(report.c_str());
      std::remove(times.c_str());
      if (method.depth == 0) {
        std::vector<std::string> args = method.options;
        args.insert(args.end(), {"--report", report, input, output});
        row.run = runProgram(CLI_PATH, args, log);
        row.stepSeconds = stepSeconds(readText(log));
        row.reportedInconsistent = jsonCount(readText(report), "inconsistent_edges");
      } else {
        row.run = runProgram(kPython,
                             {SCRIPT_PATH, input, output, std::to_string(method.depth),
                              std::to_string(kNeighbours), times},
                             log);
        double normals = NAN, whole = NAN;
        std::ifstream(times) >> normals >> whole;
        row.stepSeconds = whole;
        notes.push_back(method.name + " on the " + shapeName(shape) + ": normals and orientation " +
                        figure(normals, "%.2f") + " s of the step's " + figure(whole, "%.2f") +
                        " s");
      }
      if (std::isfinite(row.run.seconds))
        if (auto mesh = readMesh(output)) row.judged = judge(shape, *mesh, near);
      if (!row.judged)
        notes.push_back(method.name + " on the " + shapeName(shape) + ": no surface, see " + log);
      printRow(row);
      if (row.judged && shape == Shape::Sheet)
        notes.push_back(
            method.name + " on the open sheet: " + std::to_string(row.judged->distance.judged) +
            " of " + std::to_string(row.judged->distance.of) + " vertices near the data");
      std::remove(output.c_str());
    }
  }
  std::printf("\n");
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  std::printf("\n");
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  return 0;
}
