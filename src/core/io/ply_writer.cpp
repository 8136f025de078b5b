#include "core/io/ply_writer.h"

#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/io/attribute_columns.h"
#include "core/io/float_format.h"
#include "core/io/replace_file.h"

namespace core::io {
namespace {

// The vertex properties beside x, y and z, in the order they are written.
void writeAttributeProperties(BlockWriter& out, const AttributeColumns& columns, bool binary) {
  const char* byte = binary ? "uchar" : "uint8";
  const char* single = binary ? "float" : "float32";
  auto property = [&](const char* type, const char* name) {
    out.text("property ");
    out.text(type);
    out.text(" ");
    out.text(name);
    out.text("\n");
  };
  if (columns.colours)
    for (const char* name : {"red", "green", "blue"}) property(byte, name);
  if (columns.intensities) property(single, "intensity");
  if (columns.normals)
    for (const char* name : {"nx", "ny", "nz"}) property(single, name);
}

void writeLayout(BlockWriter& out, const Cloud& cloud, const std::vector<pcl::Vertices>& polygons,
                 const Progress& progress = {}, const AttributeColumns& columns = {nullptr, 0}) {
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
  if (columns.shifted)
    out.text("\nproperty float64 x\nproperty float64 y\nproperty float64 z\n");
  else
    out.text("\nproperty float32 x\nproperty float32 y\nproperty float32 z\n");
  writeAttributeProperties(out, columns, false);
  if (!polygons.empty()) {
    out.text("element face ");
    out.number(static_cast<std::uint64_t>(polygons.size()));
    out.text("\nproperty list uint8 int32 vertex_indices\n");
  }
  out.text("end_header\n");
  if (columns.any()) {
    const PointAttributes& a = *columns.attributes;
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      const auto& p = cloud.points[i];
      char* at = out.reserve(3 * 32 + 3 * 4 + 4 * 24 + 8);
      for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0) *at++ = ' ';
        at = columns.shifted ? shortestDouble(at, columns.position(p, axis))
                             : formatFloat(at, p.data[axis]);
      }
      if (columns.colours)
        for (std::uint8_t v : {a.colours[i].r, a.colours[i].g, a.colours[i].b}) {
          *at++ = ' ';
          at = std::to_chars(at, at + 4, unsigned(v)).ptr;
        }
      if (columns.intensities) {
        *at++ = ' ';
        at = formatFloat(at, a.intensities[i]);
      }
      if (columns.normals)
        for (int k = 0; k < 3; ++k) {
          *at++ = ' ';
          at = formatFloat(at, a.normals->points[i].normal[k]);
        }
      *at++ = '\n';
      out.commit(at);
      step();
    }
  } else {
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

std::string formatAsciiPly(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons,
                           const PointAttributes* attributes) {
  const AttributeColumns columns(attributes, cloud.points.size());
  std::string text;
  BlockWriter out([&text](const char* data, std::size_t n) { text.append(data, n); });
  writeLayout(out, cloud, polygons, {}, columns);
  return text;
}

void writeAsciiPly(const std::string& path, const Cloud& cloud,
                   const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                   const Progress& progress, const PointAttributes* attributes) {
  if (!polygonsFitCloud(polygons, cloud.points.size()))
    throw Error(Error::Kind::Parameter,
                "The reconstructed surface no longer matches the current points. "
                "Reconstruct the surface again before saving.");
  const AttributeColumns columns(attributes, cloud.points.size());
  replaceFile(
      path, [&](BlockWriter& out) { writeLayout(out, cloud, polygons, progress, columns); },
      options, progress);
  progress.report(1.0, "Saving");
}

}  // namespace core::io
