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

}  // namespace formats_test
