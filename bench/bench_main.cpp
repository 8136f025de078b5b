// Times our core against the bare library calls on sampled closed surfaces.
// Every measurement runs in a child process of its own, so that its peak
// memory is its own; the figure printed is the median of several runs.
#include <pcl/io/ply_io.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/geometry/normals.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"

using namespace bench;

namespace {

// The points are written as raw floats in the machine's own byte order, so the header's
// little-endian claim holds only on a little-endian host.
void writeBinary(const std::string& path, const core::Cloud& cloud) {
  std::ofstream out(path, std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << cloud.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  for (const auto& p : cloud.points) {
    // The coordinates are packed first because a PCL point is padded to 16 bytes; the header
    // promises 12 per vertex.
    float xyz[3] = {p.x, p.y, p.z};
    out.write(reinterpret_cast<const char*>(xyz), sizeof xyz);
  }
}

// The plain way to write the save layout: a default-formatted stream.
void writeWithStream(const std::string& path, const core::Cloud& cloud,
                     const std::vector<pcl::Vertices>& polygons) {
  // The layout must stay in step with writeAsciiPly, since main compares the two files byte for
  // byte. Coordinates get the stream's default six significant digits.
  std::ofstream file(path);
  file << "ply\n"
       << "format ascii 1.0\n"
       << "element vertex " << cloud.size() << "\n"
       << "property float32 x\n"
       << "property float32 y\n"
       << "property float32 z\n";
  // Without polygons no face element is declared at all, rather than one with a count of zero.
  if (!polygons.empty())
    file << "element face " << polygons.size() << "\n"
         << "property list uint8 int32 vertex_indices\n";
  file << "end_header\n";
  for (const auto& p : cloud.points) file << p.x << " " << p.y << " " << p.z << "\n";
  // Each index is followed by a space, the last one too, so a triangle's line reads "3 0 1 2 "
  // before its newline.
  for (const auto& polygon : polygons) {
    file << polygon.vertices.size() << " ";
    for (auto index : polygon.vertices) file << static_cast<std::uint32_t>(index) << " ";
    file << "\n";
  }
}

// Reads in binary mode so that no byte is translated; a file that cannot be opened gives an empty
// string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/bench-data";
  // The arguments go by position: to run one part at full size, any other word must fill the
  // second place, as in "build/bench-data full save".
  const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
  // A third argument runs one part: "open", "normals", "save", "processing",
  // "cancel" or "cli".
  const std::string only = argc > 3 ? argv[3] : "";
  // No name selects every part; an unknown name selects none, and the run then only generates its
  // files.
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  const std::size_t million = quick ? 100000 : 1000000;
  const int runs = quick ? 1 : 3;
  bench::targetsApply = !quick;

  std::printf("generating sampled surfaces in %s ...\n", folder.c_str());
  // A quick run writes the 100,000-point files three times over; the fixed seed makes the same
  // cloud each time.
  for (std::size_t n : {std::size_t(100000), million, quick ? million : std::size_t(3000000)}) {
    auto cloud = sampleSurfaces(n, 11);
    core::io::writeAsciiPly(folder + "/surface-" + std::to_string(n) + "-ascii.ply", *cloud, {});
    writeBinary(folder + "/surface-" + std::to_string(n) + "-binary.ply", *cloud);
  }
  const std::string tag = std::to_string(million);
  const std::string ascii = folder + "/surface-" + tag + "-ascii.ply";
  const std::string binary = folder + "/surface-" + tag + "-binary.ply";
  std::printf("\n%zu points unless stated; medians of %d runs\n", million, runs);

  auto nothing = [] {};
  // Set in the parent before the measurements, as the forked children inherit it.
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  for (const std::string& file : {ascii, binary}) {
    if (!wanted("open")) break;
    auto ours = median(runs, nothing, [&] { core::io::readPlyCloud(file); });
    auto theirs = median(runs, nothing, [&] {
      pcl::PointCloud<pcl::PointXYZ> c;
      pcl::io::loadPLYFile(file, c);
    });
    row(file == ascii ? "open ASCII PLY" : "open binary PLY", ours, theirs, "PCL loadPLYFile",
        file == ascii ? 5 : 3);
  }

  // The 3M files are generated by a full run only. One run each, and a target of 0 so that no
  // verdict is printed.
  if (!quick && wanted("open")) {
    for (const char* kind : {"ascii", "binary"}) {
      const std::string file = folder + "/surface-3000000-" + kind + ".ply";
      auto ours = median(1, nothing, [&] { core::io::readPlyCloud(file); });
      auto theirs = median(1, nothing, [&] {
        pcl::PointCloud<pcl::PointXYZ> c;
        pcl::io::loadPLYFile(file, c);
      });
      row((std::string("3M points: open ") + kind + " PLY").c_str(), ours, theirs,
          "PCL loadPLYFile", 0);
    }
  }

  // Stays null in this process: load runs as the untimed setup inside each child, which fills its
  // own copy.
  core::Cloud::Ptr cloud;
  auto load = [&] { cloud = core::io::readPlyCloud(binary).cloud; };
  if (wanted("normals")) {
    auto ours = median(runs, load, [&] {
      core::geometry::estimateNormals(*cloud, core::NormalParams{20, 0});
    });
    auto theirs = median(runs, load, [&] { plainNormals(cloud); });
    row("normals k=20 (ordered, 2 threads)", ours, theirs, "NormalEstimation serial", 5);
  }
  if (wanted("save")) {
    std::vector<pcl::Vertices> triangles;
    // Triangles join consecutive indices, wrapping so that i + 2 stays in range: with 100,000
    // points the last is 99997, 99998, 99999, then 0, 1, 2 again, up to 200,000 triangles. The
    // cloud needs at least three points. The list starts empty in every run because each child
    // fills its own copy.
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
    core::io::SaveOptions noSync;
    noSync.syncToDisk = false;
    auto ours = median(runs, setup, [&] { core::io::writeAsciiPly(a, *cloud, triangles, noSync); });
    auto theirs = median(runs, setup, [&] { writeWithStream(b, *cloud, triangles); });
    row("save points + 2x triangles as ASCII PLY", ours, theirs, "std::ofstream writer", 5);
    // Replaces the file of the unsynced run, so the comparison below reads this save. The files
    // outlast the children that wrote them, which is why the parent can compare them.
    auto synced = median(runs, setup, [&] { core::io::writeAsciiPly(a, *cloud, triangles); });
    row("  the same, on disk before it replaces", synced, theirs, "std::ofstream writer", 0);
    std::printf("%-44s %s\n", "  saved files byte-identical", slurp(a) == slurp(b) ? "yes" : "NO");
  }

  if (wanted("processing")) benchProcessing(binary, million, runs, quick);
  // The cap bounds each step: at 15 s the first run ends by 15 s and the three cancels come at
  // 1.5, 7.5 and 13.5 s at the latest, about 37.5 s a step plus the latencies.
  if (wanted("cancel")) benchCancel(binary, quick ? 5 : 15);
  if (wanted("cli")) benchCommandLine(binary, million, runs);
  return 0;
}
