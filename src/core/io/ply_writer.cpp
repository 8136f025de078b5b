#include "core/io/ply_writer.h"

#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/io/float_format.h"
#include "core/io/replace_file.h"

namespace core::io {
namespace {

void writeLayout(BlockWriter& out, const Cloud& cloud, const std::vector<pcl::Vertices>& polygons,
                 const Progress& progress = {}) {
  const double total = static_cast<double>(cloud.points.size() + polygons.size()) + 1;
  std::size_t done = 0;
  auto step = [&] {  // every 64k records: how far, and stop when asked to
    if (++done % 65536 != 0) return;
    progress.report(done / total, "Saving");
    progress.throwIfCancelled();
  };
  progress.report(0.0, "Saving");
  progress.throwIfCancelled();
  out.text("ply\nformat ascii 1.0\nelement vertex ");
  out.number(static_cast<std::uint64_t>(cloud.points.size()));
  out.text("\nproperty float32 x\nproperty float32 y\nproperty float32 z\n");
  if (!polygons.empty()) {
    out.text("element face ");
    out.number(static_cast<std::uint64_t>(polygons.size()));
    out.text("\nproperty list uint8 int32 vertex_indices\n");
  }
  out.text("end_header\n");
  for (const auto& p : cloud.points) {
    char* at = out.reserve(3 * 24 + 3);
    at = formatFloat(at, p.x);
    *at++ = ' ';
    at = formatFloat(at, p.y);
    *at++ = ' ';
    at = formatFloat(at, p.z);
    *at++ = '\n';
    out.commit(at);
    step();
  }
  for (const auto& polygon : polygons) {
    const std::size_t count = polygon.vertices.size();
    char* at = out.reserve(12 * (count + 1) + 1);
    at = std::to_chars(at, at + 12, static_cast<std::uint64_t>(count)).ptr;
    *at++ = ' ';
    for (std::uint32_t index : polygon.vertices) {
      at = std::to_chars(at, at + 11, index).ptr;
      *at++ = ' ';
    }
    *at++ = '\n';
    out.commit(at);
    step();
  }
  out.finish();
}

}  // namespace

bool polygonsFitCloud(const std::vector<pcl::Vertices>& polygons, std::size_t points) {
  for (const auto& polygon : polygons)
    for (std::uint32_t index : polygon.vertices)
      if (index >= points) return false;
  return true;
}

std::string formatAsciiPly(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons) {
  std::string text;
  BlockWriter out([&text](const char* data, std::size_t n) { text.append(data, n); });
  writeLayout(out, cloud, polygons);
  return text;
}

void writeAsciiPly(const std::string& path, const Cloud& cloud,
                   const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                   const Progress& progress) {
  if (!polygonsFitCloud(polygons, cloud.points.size()))
    throw Error(Error::Kind::Parameter,
                "The reconstructed surface no longer matches the current points. "
                "Reconstruct the surface again before saving.");
  replaceFile(
      path, [&](BlockWriter& out) { writeLayout(out, cloud, polygons, progress); }, options,
      progress);
  progress.report(1.0, "Saving");
}

}  // namespace core::io
