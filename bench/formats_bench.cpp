// Times opening and saving every file format at 1M points: our readers
// beside our ASCII PLY reader (MB/s) and beside the libraries' readers
// (PCL for PCD, VTK for OBJ and STL), and every writer.
// Each measurement runs in a child process of its own, so that its peak
// memory is its own; the figure printed is the median of several runs.
#include <pcl/io/pcd_io.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vtkNew.h>
#include <vtkOBJReader.h>
#include <vtkSTLReader.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/io/file_formats.h"
#include "core/io/ply_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::inChild;
using bench::Measure;

// Read by median() at each call, so main sets it before the first measurement.
int runs = 3;
// The median of `runs` runs of work, each after setup.
Measure median(
    const std::function<void()>& work, const std::function<void()>& setup = [] {}) {
  // The arguments change places here: bench::median takes setup first, while this wrapper puts it
  // last so that it can be left out.
  return bench::median(runs, setup, work);
}

// Counts 10^6 bytes to the megabyte, unlike the MiB of the memory figures. A file that cannot be
// examined counts as 0, which makes its rate 0 as well.
double megabytes(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size / 1e6 : 0;
}

// Points on a sphere of radius 1 with light noise, in random order, and
// about two triangles per point over neighbouring indices.
core::Cloud::Ptr sampleSphere(std::size_t count) {
  // The fixed seed makes repeated runs of one build measure the same cloud.
  std::mt19937 random(17);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, 0.002);
  core::Cloud::Ptr cloud(new core::Cloud);
  for (std::size_t i = 0; i < count; ++i) {
    // A uniform height together with a uniform angle spreads points evenly over the area of a
    // sphere. A height z of 0.6 gives a circle of radius r = 0.8, since 0.36 + 0.64 = 1. The noise
    // s then moves the point along its radius.
    double z = 2 * unit(random) - 1, r = std::sqrt(1 - z * z), u = 2 * M_PI * unit(random);
    double s = 1 + noise(random);
    cloud->points.emplace_back(s * r * std::cos(u), s * r * std::sin(u), s * z);
  }
  // The points were appended to the vector directly, which leaves width and height untouched, so
  // both are set here. A height of 1 marks a cloud without rows.
  cloud->width = static_cast<std::uint32_t>(count);
  cloud->height = 1;
  return cloud;
}

std::vector<pcl::Vertices> sampleTriangles(std::size_t points) {
  // A closed triangulated surface without handles has 2n - 4 triangles for n points, 199,996 for
  // 100,000. The subtraction is unsigned, so `points` must be at least 2.
  std::vector<pcl::Vertices> triangles(2 * points - 4);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    // Triangles 2a and 2a + 1 are the same three indices. The last one, i = 2n - 5, gives a = n -
    // 3, so its highest index is n - 1, the last point. Neighbouring indices are not neighbouring
    // places on the sphere: only the counts and the index pattern resemble a mesh.
    const int a = static_cast<int>(i / 2);
    triangles[i].vertices = {a, a + 1, a + 2};
  }
  return triangles;
}

// `first` is written as it stands, but `format` goes to fprintf for each point and must take
// exactly three floating-point values. Fixed columns, such as those of the PTS file, are part of
// the format.
void writeText(const std::string& path, const core::Cloud& cloud, const char* first,
               const char* format) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(first, f);
  for (const auto& p : cloud.points) std::fprintf(f, format, p.x, p.y, p.z);
  std::fclose(f);
}

// A LAS 1.2 file of point data format 3 (positions, intensity, 16-bit
// colour) far from the origin, written record by record: `count` points
// drawn from the cloud, repeated as needed.
void writeLas(const std::string& path, const core::Cloud& cloud, std::size_t count) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // Fields that are not set below stay zero.
  char header[227] = {};
  // The type of the value decides how many bytes are written, so callers cast to the width of the
  // field: 2 bytes for uint16_t, 8 for double. The bytes go out in the machine's own order, which
  // has to be little-endian for LAS.
  auto at = [&](std::size_t offset, auto value) {
    std::memcpy(header + offset, &value, sizeof value);
  };
  std::memcpy(header, "LASF", 4);
  header[24] = 1, header[25] = 2;
  // The header size and the offset of the first point are both 227, because the records follow the
  // header with nothing between.
  at(94, std::uint16_t(227));
  at(96, std::uint32_t(227));
  header[104] = 3;
  at(105, std::uint16_t(34));
  at(107, static_cast<std::uint32_t>(count));
  // Coordinates are stored as integers in steps of 0.0001 from these offsets: x = 0.5 is stored as
  // 5000 and reads back as 512000 + 0.5.
  for (int a = 0; a < 3; ++a) at(131 + 8 * a, 0.0001);
  at(155, 512000.0), at(163, 5412000.0), at(171, 0.0);
  std::fwrite(header, 1, sizeof header, f);
  std::vector<char> block;
  for (std::size_t i = 0; i < count; ++i) {
    // Starts over at the first point when the cloud is used up, so the cloud must not be empty.
    const pcl::PointXYZ& p = cloud.points[i % cloud.size()];
    char record[34] = {};
    // The integer division counts the finished passes through the cloud, and each pass moves x by
    // 30,000 steps, which is 3 units. The sphere is about 2 wide, so the copies stand side by
    // side. With ten passes x stays below about 300,000, well within 32 bits.
    const std::int32_t xyz[3] = {static_cast<std::int32_t>(p.x * 1e4 + (i / cloud.size()) * 3e4),
                                 static_cast<std::int32_t>(p.y * 1e4),
                                 static_cast<std::int32_t>(p.z * 1e4)};
    std::memcpy(record, xyz, 12);
    // The casts keep the low 16 bits, so the values start again from 0 after 65,535.
    const std::uint16_t intensity = static_cast<std::uint16_t>(i),
                        rgb[3] = {static_cast<std::uint16_t>(i * 7),
                                  static_cast<std::uint16_t>(i * 13), 4096};
    // Intensity follows the three coordinates at byte 12, and colour takes the last 6 of the 34
    // bytes. What lies between stays zero.
    std::memcpy(record + 12, &intensity, 2);
    std::memcpy(record + 28, rgb, 6);
    block.insert(block.end(), record, record + 34);
    // Written in blocks of about 4 MiB, so that memory stays small however many points are asked
    // for. The remainder goes out after the loop.
    if (block.size() >= (1 << 22)) {
      std::fwrite(block.data(), 1, block.size(), f);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

// The two comparisons are independent. A positive referenceMBps adds a ratio of rates: 30 MB in
// 0.5 s is 60 MB/s, or 1.50x a yardstick of 40. A `reference` adds a ratio of times and needs
// refName with it. In both, more than 1 means ours is faster.
void row(const std::string& task, const std::string& path, const Measure& ours,
         double referenceMBps, const char* refName = nullptr, const Measure* reference = nullptr,
         const char* yardstick = "ASCII PLY") {
  const double mb = megabytes(path);
  std::printf("%-34s %7.1f MB  ours %7.3f s %6.0f MiB %6.0f MB/s", task.c_str(), mb, ours.seconds,
              ours.peakMiB, mb / ours.seconds);
  if (referenceMBps > 0)
    std::printf(" (%4.2fx %s per byte)", mb / ours.seconds / referenceMBps, yardstick);
  if (reference)
    std::printf(" | %-22s %7.3f s %6.0f MiB  %5.2fx", refName, reference->seconds,
                reference->peakMiB, reference->seconds / ours.seconds);
  std::printf("\n");
  // Shows each row as soon as it is measured, and leaves no unwritten text for the next forked
  // child to inherit.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/bench-data";
  const bool quick = argc > 2 && std::string(argv[2]) == "--quick";
  const std::size_t n = quick ? 100000 : 1000000;
  runs = quick ? 1 : 3;
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);

  std::printf("generating %zu points and %zu triangles in %s ...\n", n, 2 * n - 4, folder.c_str());
  const core::Cloud::Ptr cloud = sampleSphere(n);
  const std::vector<pcl::Vertices> triangles = sampleTriangles(n);
  // These inputs are written once, outside every timing, and are left in the folder afterwards.
  auto file = [&](const std::string& name) { return folder + "/formats-" + name; };
  core::io::SaveOptions noSync;
  noSync.syncToDisk = false;
  core::io::writeAsciiPly(file("ascii.ply"), *cloud, {}, noSync);
  core::io::writeCloudFile(file("binary.ply"), core::io::SaveFormat::BinaryPly, *cloud, {}, noSync);
  core::io::writeCloudFile(file("points.xyz"), *cloud, {}, noSync);
  writeText(file("points.csv"), *cloud, "x,y,z\n", "%g,%g,%g\n");
  writeText(file("points.pts"), *cloud, (std::to_string(n) + "\n").c_str(),
            "%g %g %g -1200 128 128 128\n");
  core::io::writeCloudFile(file("binary.pcd"), *cloud, {}, noSync);
  pcl::io::savePCDFileASCII(file("ascii.pcd"), *cloud);
  pcl::io::savePCDFileBinaryCompressed(file("compressed.pcd"), *cloud);
  core::io::writeCloudFile(file("mesh.obj"), *cloud, triangles, noSync);
  writeText(file("vertices.obj"), *cloud, "# vertices alone\n", "v %g %g %g\n");
  core::io::writeCloudFile(file("mesh.stl"), *cloud, triangles, noSync);

  std::printf("\nopening, %zu points (STL and OBJ: with %zu triangles); medians of %d runs\n", n,
              triangles.size(), runs);
  auto open = [&](const std::string& path) {
    return median([&] { core::io::readCloudFile(path); });
  };
  // Has to come before the other text formats, whose rates are divided by this one.
  const Measure plyAscii = open(file("ascii.ply"));
  const double plyMBps = megabytes(file("ascii.ply")) / plyAscii.seconds;
  row("ASCII PLY (the yardstick)", file("ascii.ply"), plyAscii, 0);
  const Measure plyBinary = open(file("binary.ply"));
  const double binaryMBps = megabytes(file("binary.ply")) / plyBinary.seconds;
  row("binary PLY", file("binary.ply"), plyBinary, 0);
  for (const char* name : {"points.xyz", "points.csv", "points.pts"})
    row(std::string("text ") + name, file(name), open(file(name)), plyMBps);

  for (const char* name : {"binary.pcd", "compressed.pcd", "ascii.pcd"}) {
    const Measure library = median([&] {
      pcl::PointCloud<pcl::PointXYZ> c;
      pcl::io::loadPCDFile(file(name), c);
    });
    // Only the ASCII file is set against ASCII PLY; the 0 leaves the ratio out for the binary
    // ones. The name is made a std::string because == on two char pointers would compare
    // addresses.
    row(std::string("PCD ") + name, file(name), open(file(name)),
        std::string(name) == "ascii.pcd" ? plyMBps : 0, "PCL loadPCDFile", &library);
  }
  // Setting the file name reads nothing yet; the reading happens in Update().
  const Measure vtkObj = median([&] {
    vtkNew<vtkOBJReader> reader;
    reader->SetFileName(file("mesh.obj").c_str());
    reader->Update();
  });
  row("OBJ with triangles", file("mesh.obj"), open(file("mesh.obj")), plyMBps, "vtkOBJReader",
      &vtkObj);
  row("OBJ, vertices alone", file("vertices.obj"), open(file("vertices.obj")), plyMBps);
  const Measure vtkStl = median([&] {
    vtkNew<vtkSTLReader> reader;
    reader->SetFileName(file("mesh.stl").c_str());
    reader->Update();
  });
  row("binary STL, vertices merged", file("mesh.stl"), open(file("mesh.stl")), 0,
      "vtkSTLReader (merging)", &vtkStl);

  // Scans with their attributes, against the plain binary PLY per byte.
  {
    // One colour per point, each channel keeping the low 8 bits: point 256 has red 0 again.
    core::PointAttributes colours;
    for (std::size_t i = 0; i < n; ++i)
      colours.colours.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                                 static_cast<std::uint8_t>(i * 13)});
    core::io::writeCloudFile(file("coloured.ply"), core::io::SaveFormat::BinaryPly, *cloud, {},
                             noSync, {}, &colours);
    // Ten times the size of the cloud in either mode, so writeLas goes through it ten times.
    const std::size_t lasPoints = quick ? 1000000 : 10000000;
    writeLas(file("scan.las"), *cloud, lasPoints);
    std::printf("\nscans with attributes; medians of %d runs\n", runs);
    // The yardstick measured again beside them: a child's time depends on
    // what its parent holds when it forks, which has changed since.
    const Measure plainBeside = open(file("binary.ply"));
    const double besideMBps = megabytes(file("binary.ply")) / plainBeside.seconds;
    row("binary PLY, plain (again, beside)", file("binary.ply"), plainBeside, 0);
    row("binary PLY, coloured", file("coloured.ply"), open(file("coloured.ply")), besideMBps,
        nullptr, nullptr, "plain binary PLY");
    row("LAS 1.2 format 3, " + std::to_string(lasPoints / 1000000) + "M points", file("scan.las"),
        open(file("scan.las")), besideMBps, nullptr, nullptr, "plain binary PLY");
  }

  std::printf("\nsaving, not waiting for the disk; medians of %d runs\n", runs);
  // The loop follows the library's own list, so a format added there is measured here without a
  // change.
  for (const auto& info : core::io::saveFormats()) {
    const std::string path = file(std::string("saved") + info.extension);
    // Formats that keep no surface get an empty list. The conditional yields a temporary copy of
    // the triangles, kept alive by the reference, and it is made before the timing starts.
    const auto& polygons = info.keepsSurface ? triangles : std::vector<pcl::Vertices>{};
    const Measure ours =
        median([&] { core::io::writeCloudFile(path, info.format, *cloud, polygons, noSync); });
    std::string task = std::string("save ") + info.name +
                       (polygons.empty() ? " (points)" : " (points + triangles)");
    if (info.format == core::io::SaveFormat::Pcd) {
      // Written under a name of its own, so that the size printed in the row is still that of our
      // file.
      const Measure library =
          median([&] { pcl::io::savePCDFileBinary(path + ".pcl.pcd", *cloud); });
      row(task, path, ours, 0, "PCL savePCDFileBinary", &library);
    } else {
      row(task, path, ours, 0);
    }
  }
  return 0;
}
