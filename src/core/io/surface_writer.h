#pragma once

#include <pcl/Vertices.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/cloud.h"
#include "core/io/block_writer.h"
#include "core/io/file_formats.h"
#include "core/job.h"

namespace core::io {

// Which vertex columns a file has beside x, y and z, the shift added back
// to every coordinate, and the one scanner a PCD header has room for.
struct VertexColumns {
  bool colours = false, intensities = false, normals = false;
  bool shifted = false;
  std::array<double, 3> offset{};
  bool viewpoint = false;
  std::array<double, 3> scanner{};  // in the file's frame

  // The columns of what the attributes hold for `points` points; throws
  // Error of kind Parameter when a per-point list does not follow them.
  static VertexColumns of(const PointAttributes* attributes, std::size_t points);
  bool any() const { return colours || intensities || normals || shifted; }
};

// Writes a cloud record by record in any format we save: the header, every
// vertex, then every face where the format keeps faces (ASCII or binary PLY,
// OBJ, binary STL; PCD and XYZ hold the points alone). The whole-file
// writers go through it, and so does a caller that holds a cloud or a
// surface in pieces and writes it piece by piece.
class SurfaceWriter {
 public:
  SurfaceWriter(SaveFormat format, BlockWriter& out, const VertexColumns& columns);

  // `faces` counts faces; for STL, the triangles they make (see face()).
  // Without faces a PLY file declares none; PCD and XYZ take none.
  void header(std::uint64_t vertices, std::uint64_t faces);
  // Vertex i of a cloud whose attributes are `a`; a column the attributes
  // lack is written as zeros. STL has no vertex records.
  void vertex(const pcl::PointXYZ& p, const PointAttributes& a, std::size_t i);
  // A face over n vertex indices. STL writes it from its corners'
  // positions (`positions[k]` for corner k, unused by the other formats),
  // fanned into triangles with their unit normals.
  void face(const std::uint32_t* corners, std::size_t n, const pcl::PointXYZ* const* positions);

 private:
  // x y z and the attribute columns of a text row, without its end; floats
  // written by `number`, shifted coordinates in the shortest double.
  char* textColumns(char* at, const pcl::PointXYZ& p, const PointAttributes& a, std::size_t i,
                    char* (*number)(char*, float)) const;
  double position(const pcl::PointXYZ& p, int axis) const {
    return columns_.shifted ? double(p.data[axis]) + columns_.offset[axis] : double(p.data[axis]);
  }

  SaveFormat format_;
  BlockWriter& out_;
  VertexColumns columns_;
};

// Writes the whole cloud and its polygons (none: the points alone; none
// are written to PCD or XYZ) in `format` with the given columns, reporting "Saving" and stopping on
// a cancel every 64k records. The caller has checked that the polygons fit the cloud and the
// format.
void writeSurfaceRecords(SaveFormat format, BlockWriter& out, const Cloud& cloud,
                         const std::vector<pcl::Vertices>& polygons,
                         const PointAttributes* attributes, const VertexColumns& columns,
                         const Progress& progress);

}  // namespace core::io
