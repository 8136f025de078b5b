#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/file_formats.h"
#include "support/fixtures.h"

namespace formats_test {

using Points = std::vector<std::array<float, 3>>;

// Appends the bytes of a value as the machine holds them (little-endian).
template <typename T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline Points pointsOf(const core::Cloud& cloud) {
  Points out;
  for (const auto& p : cloud.points) out.push_back({p.x, p.y, p.z});
  return out;
}

// The positions of a read in the file's own frame: each point with the
// cloud's shift added back, rounded to float once.
inline Points positionsOf(const core::io::OpenedFile& read) {
  const Eigen::Vector3d& o = read.attributes.offset;
  auto at = [&](float v, int axis) {  // an axis without shift keeps its bits, -0 too
    return o[axis] == 0 ? v : static_cast<float>(v + o[axis]);
  };
  Points out;
  for (const auto& p : read.cloud->points) out.push_back({at(p.x, 0), at(p.y, 1), at(p.z, 2)});
  return out;
}

inline std::vector<std::vector<int>> facesOf(const std::vector<pcl::Vertices>& faces) {
  std::vector<std::vector<int>> out;
  for (const auto& f : faces) out.emplace_back(f.vertices.begin(), f.vertices.end());
  return out;
}

// Writes the bytes to a file of that name in `dir` and opens it.
inline core::io::OpenedFile openBytes(const fixtures::TempDir& dir, const std::string& name,
                                      const std::string& bytes) {
  fixtures::writeFile(dir.file(name), bytes);
  return core::io::readCloudFile(dir.file(name));
}

// Expects the open to fail with an Input error that names the file and
// holds each of the given parts of the reason.
inline void expectRefused(const fixtures::TempDir& dir, const std::string& name,
                          const std::string& bytes, const std::vector<std::string>& reasons) {
  fixtures::writeFile(dir.file(name), bytes);
  try {
    core::io::readCloudFile(dir.file(name));
    ADD_FAILURE() << "read without error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::Error::Kind::Input);
    const std::string message = e.what();
    EXPECT_NE(message.find(name), std::string::npos) << message;
    for (const std::string& reason : reasons)
      EXPECT_NE(message.find(reason), std::string::npos) << message;
  }
}

// The cloud is consistent with the counts it comes with.
inline void expectConsistent(const core::io::OpenedFile& read) {
  ASSERT_TRUE(read.cloud);
  EXPECT_EQ(read.cloud->width, read.cloud->points.size());
  EXPECT_EQ(read.cloud->height, 1u);
  EXPECT_EQ(read.pointsInFile, read.cloud->size() + read.droppedPoints + read.mergedPoints);
  for (const auto& p : read.cloud->points) EXPECT_TRUE(core::isFinitePoint(p));
  if (read.modelVertices) {
    EXPECT_EQ(pointsOf(*read.modelVertices), pointsOf(*read.cloud));
    EXPECT_NE(read.modelVertices.get(), read.cloud.get());
    for (const auto& face : read.modelFaces)
      for (auto index : face.vertices) {
        EXPECT_GE(index, 0);
        EXPECT_LT(static_cast<std::size_t>(index), read.modelVertices->size());
      }
  }
}

// Builds LAS files byte by byte, independently of the code under test.
struct LasPoint {
  std::int32_t x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0;
  std::uint16_t r = 0, g = 0, b = 0;
};
struct LasBuilder {
  int minor = 2;
  int format = 3;
  double scale[3] = {0.001, 0.001, 0.001};
  double offset[3] = {0, 0, 0};
  std::vector<LasPoint> points;
  std::size_t extraBytes = 0;  // after each record's own fields
  std::size_t recordsGap = 0;  // bytes between the header and the points (records of their own)
  bool onlyWideCount = false;  // 1.4: the older count 0, the 64-bit one set
  std::uint64_t claimedPoints = UINT64_MAX;  // the count the header gives, if not the real one

  static std::size_t recordLength(int format) {
    static const std::size_t lengths[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return lengths[format];
  }
  static int rgbAt(int format) {
    static const int at[] = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};
    return at[format];
  }
  std::string build() const {
    const std::size_t headerSize = minor <= 2 ? 227 : minor == 3 ? 235 : 375;
    const std::size_t length = recordLength(format) + extraBytes;
    const std::uint64_t count = claimedPoints == UINT64_MAX ? points.size() : claimedPoints;
    std::string out(headerSize, '\0');
    auto at = [&](std::size_t offset, auto value) {
      std::memcpy(&out[offset], &value, sizeof value);
    };
    std::memcpy(&out[0], "LASF", 4);
    out[24] = 1;
    out[25] = static_cast<char>(minor);
    at(94, static_cast<std::uint16_t>(headerSize));
    at(96, static_cast<std::uint32_t>(headerSize + recordsGap));
    out[104] = static_cast<char>(format);
    at(105, static_cast<std::uint16_t>(length));
    at(107, static_cast<std::uint32_t>(onlyWideCount ? 0 : count));
    for (int a = 0; a < 3; ++a) {
      at(131 + 8 * a, scale[a]);
      at(155 + 8 * a, offset[a]);
    }
    if (minor >= 4) at(247, count);
    out.append(recordsGap, 'v');
    for (const LasPoint& p : points) {
      std::string record(length, '\0');
      std::memcpy(&record[0], &p.x, 4);
      std::memcpy(&record[4], &p.y, 4);
      std::memcpy(&record[8], &p.z, 4);
      std::memcpy(&record[12], &p.intensity, 2);
      if (rgbAt(format) >= 0) {
        std::memcpy(&record[rgbAt(format)], &p.r, 2);
        std::memcpy(&record[rgbAt(format) + 2], &p.g, 2);
        std::memcpy(&record[rgbAt(format) + 4], &p.b, 2);
      }
      for (std::size_t k = recordLength(format); k < length; ++k) record[k] = '\x5a';
      out += record;
    }
    return out;
  }
};

}  // namespace formats_test
