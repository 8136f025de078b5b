/*
 * Turns points and polygons into the bytes of a PLY, OBJ, STL, PCD or XYZ file through a
 * BlockWriter. VertexColumns::of() settles which attribute columns there are, and header() and
 * vertex() both go by that one choice, so that the records match what the header declared. Calls
 * must come in file order: the header once, then the vertices, then the faces.
 * writeSurfaceRecords() runs that sequence for a whole cloud, with progress and cancelling between
 * records, and ends with finish() on the output.
 */
#include "core/io/surface_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/io/float_format.h"
#include "core/io/scan_attributes.h"

namespace core::io {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the binary writers store the machine's bytes as little-endian data");

// Writes exactly sizeof(T) bytes, so callers cast to the width the file format asks for.
template <typename T>
void put(BlockWriter& out, T value) {
  out.bytes(&value, sizeof value);
}

// The shortest text that reads back to the same float, or double.
char* shortest(char* at, float v) {
  // The result is not checked for lack of room: the shortest form of a double takes at most 24
  // characters, that of a float fewer. Callers must have 32 bytes free at `at`.
  return std::to_chars(at, at + 32, v).ptr;
}
inline char* shortestDouble(char* at, double v) {
  return std::to_chars(at, at + 32, v).ptr;
}

const Rgb kNoColour;
const float kNoNormal[3] = {0, 0, 0};

// Returns a reference either into the attribute list or to the shared default, so a missing entry
// needs no test at the call.
const Rgb& colourOf(const PointAttributes& a, std::size_t i) {
  return i < a.colours.size() ? a.colours[i] : kNoColour;
}
float intensityOf(const PointAttributes& a, std::size_t i) {
  return i < a.intensities.size() ? a.intensities[i] : 0.0f;
}
const float* normalOf(const PointAttributes& a, std::size_t i) {
  return a.normals && i < a.normals->size() ? a.normals->points[i].normal : kNoNormal;
}

}  // namespace

VertexColumns VertexColumns::of(const PointAttributes* attributes, std::size_t points) {
  VertexColumns c;
  if (!attributes) return c;
  // A list that does not follow the points belongs to other points.
  auto follows = [&](std::size_t size, const char* what) {
    // An empty list means the column is absent, which is no error. For 5 points, a size of 0 gives
    // false, 5 gives true and 4 throws.
    if (size != 0 && size != points)
      throw Error(Error::Kind::Parameter, std::string("The ") + what + " (" + std::to_string(size) +
                                              ") no longer match the " + std::to_string(points) +
                                              " points.");
    return size != 0;
  };
  c.colours = follows(attributes->colours.size(), "colours");
  c.intensities = follows(attributes->intensities.size(), "intensities");
  c.normals = follows(attributes->normals ? attributes->normals->size() : 0, "normals");
  c.shifted = attributes->hasShift();
  for (int axis = 0; axis < 3; ++axis) c.offset[axis] = attributes->offset[axis];
  // With no scanner, or with several, there is no single viewpoint to name and the PCD header gets
  // the default one. The offset is added so that the scanner lies in the same frame as the written
  // coordinates: 2 with an offset of 500000 becomes 500002.
  if (attributes->scanners.size() == 1) {
    c.viewpoint = true;
    for (int axis = 0; axis < 3; ++axis)
      c.scanner[axis] = attributes->scanners[0][axis] + attributes->offset[axis];
  }
  return c;
}

SurfaceWriter::SurfaceWriter(SaveFormat format, BlockWriter& out, const VertexColumns& columns)
    : format_(format), out_(out), columns_(columns) {}

void SurfaceWriter::header(std::uint64_t vertices, std::uint64_t faces) {
  auto property = [&](const char* type, const char* name) {
    out_.text("property ");
    out_.text(type);
    out_.text(" ");
    out_.text(name);
    out_.text("\n");
  };
  switch (format_) {
    case SaveFormat::AsciiPly:
    case SaveFormat::BinaryPly: {
      const bool binary = format_ == SaveFormat::BinaryPly;
      out_.text(binary ? "ply\nformat binary_little_endian 1.0\nelement vertex "
                       : "ply\nformat ascii 1.0\nelement vertex ");
      out_.number(vertices);
      out_.text("\n");
      // Shifted coordinates need doubles: near 500000 neighbouring floats are about 0.03 apart.
      // The binary type must agree with what vertex() puts, 8 or 4 bytes for each axis.
      const char* coordinate =
          columns_.shifted ? (binary ? "double" : "float64") : (binary ? "float" : "float32");
      for (const char* name : {"x", "y", "z"}) property(coordinate, name);
      const char* byte = binary ? "uchar" : "uint8";
      const char* single = binary ? "float" : "float32";
      // The order of the properties (colours, intensity, normals) is the order in which vertex()
      // writes them; change both together.
      if (columns_.colours)
        for (const char* name : {"red", "green", "blue"}) property(byte, name);
      if (columns_.intensities) property(single, "intensity");
      if (columns_.normals)
        for (const char* name : {"nx", "ny", "nz"}) property(single, name);
      if (faces > 0) {
        out_.text("element face ");
        out_.number(faces);
        // face() writes to match: a one-byte corner count, then 32-bit signed indices.
        out_.text(binary ? "\nproperty list uchar int vertex_indices\n"
                         : "\nproperty list uint8 int32 vertex_indices\n");
      }
      out_.text("end_header\n");
      break;
    }
    case SaveFormat::Stl: {
      // Zeros fill the 80 bytes after the text. The title must not begin with "solid", the word by
      // which readers recognise a text STL.
      char title[80] = {};
      std::strncpy(title, "binary STL, surface reconstruction", sizeof title);
      out_.bytes(title, sizeof title);
      put(out_, static_cast<std::uint32_t>(faces));
      break;
    }
    case SaveFormat::Pcd: {
      out_.text("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n");
      // The colour packed into the bits of a float, as the library writes it.
      std::string fields = "FIELDS x y z", sizes = columns_.shifted ? "SIZE 8 8 8" : "SIZE 4 4 4",
                  types = "TYPE F F F", counts = "COUNT 1 1 1";
      // Extends all four header lines at once so that they stay in step. With colours alone they
      // become "FIELDS x y z rgb", "SIZE 4 4 4 4", "TYPE F F F F" and "COUNT 1 1 1 1".
      auto field = [&](const char* name) {
        fields += std::string(" ") + name;
        sizes += " 4", types += " F", counts += " 1";
      };
      if (columns_.colours) field("rgb");
      if (columns_.intensities) field("intensity");
      if (columns_.normals)
        for (const char* name : {"normal_x", "normal_y", "normal_z"}) field(name);
      out_.text((fields + "\n" + sizes + "\n" + types + "\n" + counts + "\nWIDTH ").c_str());
      out_.number(vertices);
      out_.text("\nHEIGHT 1\nVIEWPOINT ");
      if (columns_.viewpoint) {
        // Room for three numbers of up to 32 characters, each with its blank.
        char* p = out_.reserve(3 * 32 + 4);
        for (double v : columns_.scanner) {
          p = shortestDouble(p, v);
          *p++ = ' ';
        }
        out_.commit(p);
        // The identity rotation, w first: only the scanner's position is given.
        out_.text("1 0 0 0");
      } else {
        out_.text("0 0 0 1 0 0 0");
      }
      out_.text("\nPOINTS ");
      out_.number(vertices);
      out_.text("\nDATA binary\n");
      break;
    }
    case SaveFormat::Xyz:
      // Column names only where there is more than x, y and z, so that plain
      // files stay as they were.
      if (columns_.colours || columns_.intensities || columns_.normals) {
        // The text cloud reader maps these names back to columns. It takes a first row for column
        // names only if the row holds no digit.
        out_.text("x y z");
        if (columns_.colours) out_.text(" r g b");
        if (columns_.intensities) out_.text(" intensity");
        if (columns_.normals) out_.text(" nx ny nz");
        out_.text("\n");
      }
      break;
    default:  // OBJ has no header
      break;
  }
}

void SurfaceWriter::vertex(const pcl::PointXYZ& p, const PointAttributes& a, std::size_t i) {
  switch (format_) {
    case SaveFormat::AsciiPly: {
      // Room for the longest row: three coordinates of 32, three colours of a blank and up to
      // three digits, four more numbers of 32, and 8 for the other blanks and the line end, of
      // which at most 7 are used.
      char* at = textColumns(out_.reserve(3 * 32 + 3 * 4 + 4 * 32 + 8), p, a, i, formatFloat);
      *at++ = '\n';
      out_.commit(at);
      break;
    }
    case SaveFormat::BinaryPly:
      if (columns_.shifted)
        for (int axis = 0; axis < 3; ++axis) put(out_, position(p, axis));
      else
        out_.bytes(p.data, 3 * sizeof(float));
      // Relies on Rgb beginning with its r, g and b bytes in that order.
      if (columns_.colours) out_.bytes(&colourOf(a, i), 3);
      if (columns_.intensities) put(out_, intensityOf(a, i));
      if (columns_.normals) out_.bytes(normalOf(a, i), 3 * sizeof(float));
      break;
    case SaveFormat::Obj: {
      // Three coordinates and three colours of up to 32 characters, then "v", six blanks and the
      // line end. Intensities and normals are not written to OBJ.
      char* at = out_.reserve(6 * 32 + 8);
      *at++ = 'v';
      for (int axis = 0; axis < 3; ++axis) {
        *at++ = ' ';
        at = columns_.shifted ? shortestDouble(at, position(p, axis)) : shortest(at, p.data[axis]);
      }
      if (columns_.colours) {
        const Rgb& c = colourOf(a, i);
        for (std::uint8_t v : {c.r, c.g, c.b}) {
          *at++ = ' ';
          // OBJ colours run from 0 to 1: 51 is written as 0.2.
          at = shortest(at, v / 255.0f);
        }
      }
      *at++ = '\n';
      out_.commit(at);
      break;
    }
    case SaveFormat::Pcd:
      if (columns_.shifted)
        for (int axis = 0; axis < 3; ++axis) put(out_, position(p, axis));
      else
        out_.bytes(p.data, 3 * sizeof(float));
      if (columns_.colours) put(out_, packRgb(colourOf(a, i)));
      if (columns_.intensities) put(out_, intensityOf(a, i));
      if (columns_.normals) out_.bytes(normalOf(a, i), 3 * sizeof(float));
      break;
    case SaveFormat::Xyz: {
      char* at = textColumns(out_.reserve(3 * 32 + 3 * 4 + 4 * 32 + 8), p, a, i, shortest);
      *at++ = '\n';
      out_.commit(at);
      break;
    }
    default:  // STL: positions go with the faces
      break;
  }
}

// Each field after x brings its own blank in front, so a row ends without one whichever columns it
// has. The caller must have reserved room for the longest row.
char* SurfaceWriter::textColumns(char* at, const pcl::PointXYZ& p, const PointAttributes& a,
                                 std::size_t i, char* (*number)(char*, float)) const {
  for (int axis = 0; axis < 3; ++axis) {
    if (axis > 0) *at++ = ' ';
    at = columns_.shifted ? shortestDouble(at, position(p, axis)) : number(at, p.data[axis]);
  }
  if (columns_.colours) {
    const Rgb& c = colourOf(a, i);
    for (std::uint8_t v : {c.r, c.g, c.b}) {
      *at++ = ' ';
      at = std::to_chars(at, at + 4, unsigned(v)).ptr;
    }
  }
  if (columns_.intensities) {
    *at++ = ' ';
    at = number(at, intensityOf(a, i));
  }
  if (columns_.normals) {
    const float* n = normalOf(a, i);
    for (int k = 0; k < 3; ++k) {
      *at++ = ' ';
      at = number(at, n[k]);
    }
  }
  return at;
}

void SurfaceWriter::face(const std::uint32_t* corners, std::size_t n,
                         const pcl::PointXYZ* const* positions) {
  switch (format_) {
    case SaveFormat::AsciiPly: {
      // An index has at most 10 digits and takes one blank, so 12 bytes for each number, the count
      // included, are enough. Corners 0, 1 and 2 give "3 0 1 2 ", with a blank before the line
      // end.
      char* at = out_.reserve(12 * (n + 1) + 1);
      at = std::to_chars(at, at + 12, static_cast<std::uint64_t>(n)).ptr;
      *at++ = ' ';
      for (std::size_t k = 0; k < n; ++k) {
        at = std::to_chars(at, at + 11, corners[k]).ptr;
        *at++ = ' ';
      }
      *at++ = '\n';
      out_.commit(at);
      break;
    }
    case SaveFormat::BinaryPly:
      // The count goes into one byte, so n must not exceed 255.
      put(out_, static_cast<std::uint8_t>(n));
      for (std::size_t k = 0; k < n; ++k) put(out_, static_cast<std::int32_t>(corners[k]));
      break;
    case SaveFormat::Obj: {
      char* at = out_.reserve(12 * n + 3);
      *at++ = 'f';
      for (std::size_t k = 0; k < n; ++k) {
        *at++ = ' ';
        // OBJ numbers vertices from 1, so corner 0 is written as 1.
        at = std::to_chars(at, at + 11, corners[k] + 1u).ptr;
      }
      *at++ = '\n';
      out_.commit(at);
      break;
    }
    case SaveFormat::Stl:
      // Fans out from corner 0: five corners give 0 1 2, 0 2 3 and 0 3 4. Fewer than three give
      // nothing, which matches the count made in writeSurfaceRecords().
      for (std::size_t k = 2; k < n; ++k) {
        const pcl::PointXYZ& a = *positions[0];
        const pcl::PointXYZ& b = *positions[k - 1];
        const pcl::PointXYZ& c = *positions[k];
        // The edges are differences, so the offset would cancel out and the stored coordinates
        // serve. With u = (2, 0, 0) and w = (0, 3, 0) the cross product is (0, 0, 6), the unit
        // normal (0, 0, 1).
        const double u[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        const double w[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
        const double normal[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                  u[0] * w[1] - u[1] * w[0]};
        const double length =
            std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        char record[50];
        for (int i = 0; i < 3; ++i) {
          // A triangle without area has length 0 and gets a zero normal instead of a division by
          // zero.
          const float value = length > 0 ? static_cast<float>(normal[i] / length) : 0.0f;
          std::memcpy(record + 4 * i, &value, 4);
        }
        const pcl::PointXYZ* triangle[3] = {&a, &b, &c};
        for (int j = 0; j < 3; ++j) {
          float at[3];
          // STL holds floats only, so the offset is added in double and the sum rounded once.
          for (int axis = 0; axis < 3; ++axis)
            at[axis] = static_cast<float>(position(*triangle[j], axis));
          std::memcpy(record + 12 + 12 * j, at, 12);
        }
        record[48] = record[49] = 0;
        out_.bytes(record, sizeof record);
      }
      break;
    default:  // PCD and XYZ hold no faces
      break;
  }
}

void writeSurfaceRecords(SaveFormat format, BlockWriter& out, const Cloud& cloud,
                         const std::vector<pcl::Vertices>& polygons,
                         const PointAttributes* attributes, const VertexColumns& columns,
                         const Progress& progress) {
  // The extra 1 keeps the divisor above zero for an empty cloud and the reported fraction below 1.
  const double total = static_cast<double>(cloud.points.size() + polygons.size()) + 1;
  std::size_t done = 0;
  auto step = [&] {  // every 64k records: how far, and stop when asked to
    if (++done % 65536 != 0) return;
    progress.throwIfCancelled();
    progress.report(done / total, "Saving");
  };
  progress.report(0.0, "Saving");
  // A job cancelled before it starts stops here, before the header is written.
  progress.throwIfCancelled();
  const bool keepsFaces = format != SaveFormat::Pcd && format != SaveFormat::Xyz;
  std::uint64_t faces = keepsFaces ? polygons.size() : 0;
  if (format == SaveFormat::Stl) {
    faces = 0;
    // The header needs the number of triangles before any is written: a quad and a triangle make 2
    // + 1 = 3. The size test also keeps the unsigned subtraction from wrapping.
    for (const auto& polygon : polygons)
      if (polygon.vertices.size() >= 3) faces += polygon.vertices.size() - 2;
  }
  SurfaceWriter writer(format, out, columns);
  writer.header(cloud.points.size(), faces);
  // Stands in when there are no attributes, because vertex() takes a reference.
  static const PointAttributes kNone;
  const PointAttributes& a = attributes ? *attributes : kNone;
  if (format != SaveFormat::Stl)
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      writer.vertex(cloud.points[i], a, i);
      step();
    }
  // Kept outside the loop so that their memory is reused from one polygon to the next.
  std::vector<std::uint32_t> corners;
  std::vector<const pcl::PointXYZ*> positions;
  for (const auto& polygon : keepsFaces ? polygons : std::vector<pcl::Vertices>{}) {
    corners.assign(polygon.vertices.begin(), polygon.vertices.end());
    if (format == SaveFormat::Stl) {
      positions.clear();
      // The index is not checked here; the caller must have made sure that it lies within the
      // cloud.
      for (std::uint32_t c : corners) positions.push_back(&cloud.points[c]);
    }
    writer.face(corners.data(), corners.size(), positions.data());
    step();
  }
  out.finish();
}

}  // namespace core::io
