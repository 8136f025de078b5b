#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/io/file_formats.h"
#include "core/job.h"

namespace core::tiles {

// The points a file declares in its header (PLY vertices, PCD and LAS points),
// read from the header alone; nothing for formats that do not declare
// them (text clouds) or are not read in pieces. Throws Error of kind Input
// for a missing or broken header.
std::optional<std::uint64_t> declaredPoints(const std::string& path);

// True when the format is read a block at a time (binary and ASCII PLY with
// the vertices first, ascii and binary PCD, XYZ/TXT/CSV text, LAS); other
// files are read whole.
bool readsInBlocks(const std::string& path);

// A batch of points and what they carry, in the frame of the stream's first
// batch (see PointStream::offset).
struct PointBatch {
  Cloud points;
  PointAttributes attributes;  // offset: the stream's
};

// Reads a cloud front to back in batches of about a million points, so that
// memory is bounded by a batch, not by the file. Each batch is cut from the
// file and read by the format's own reader, so every check and attribute of
// a whole read applies. Far coordinates are shifted by the offset the first
// batch decides; later batches are moved into that frame.
class PointStream {
 public:
  static constexpr std::size_t kBatchPoints = 1 << 20;

  // `batchPoints`: about how many points a batch holds (text: 32 bytes a point).
  PointStream(const std::string& path, const Progress& progress = {},
              std::size_t batchPoints = kBatchPoints);
  ~PointStream();
  PointStream(const PointStream&) = delete;
  PointStream& operator=(const PointStream&) = delete;

  // The next batch; false at the end. Throws Error of kind Input for a
  // broken file, or when a later batch carries other attributes than the first.
  bool next(PointBatch& batch);
  const Eigen::Vector3d& offset() const { return offset_; }

  // Hands out pieces of the file (defined beside the reader).
  class Source;

 private:
  std::unique_ptr<Source> source_;
  Progress progress_;
  bool first_ = true;
  Eigen::Vector3d offset_ = Eigen::Vector3d::Zero();
  bool colours_ = false, intensities_ = false, normals_ = false;
};

}  // namespace core::tiles
