// What the view draws while it moves: the reduced copy of a coloured
// surface keeps the colours where they are, checked against a colour that
// is a known function of the position.
#include "scene_layer.h"

#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

namespace {

// A flat n by n grid over [-1, 1]^2, two triangles a square; red where
// x < 0, blue elsewhere.
struct ColouredSheet {
  pcl::PolygonMesh mesh;
  std::vector<core::Rgb> colours;
};

ColouredSheet colouredSheet(int n) {
  ColouredSheet sheet;
  core::Cloud vertices;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const float x = -1 + 2.0f * i / (n - 1), y = -1 + 2.0f * j / (n - 1);
      vertices.points.emplace_back(x, y, 0.0f);
      sheet.colours.push_back(x < 0 ? core::Rgb{255, 0, 0} : core::Rgb{0, 0, 255});
    }
  vertices.width = static_cast<std::uint32_t>(vertices.size());
  vertices.height = 1;
  pcl::toPCLPointCloud2(vertices, sheet.mesh.cloud);
  auto at = [n](int i, int j) { return static_cast<pcl::index_t>(i * n + j); };
  for (int i = 0; i + 1 < n; ++i)
    for (int j = 0; j + 1 < n; ++j) {
      pcl::Vertices a, b;
      a.vertices = {at(i, j), at(i + 1, j), at(i + 1, j + 1)};
      b.vertices = {at(i, j), at(i + 1, j + 1), at(i, j + 1)};
      sheet.mesh.polygons.push_back(a);
      sheet.mesh.polygons.push_back(b);
    }
  return sheet;
}

}  // namespace

TEST(SceneLayer, AReducedSurfaceKeepsItsColoursInPlace) {
  const ColouredSheet sheet = colouredSheet(200);  // 79,202 triangles
  const SceneLayer layer = surfaceLayer(sheet.mesh, &sheet.colours);
  ASSERT_TRUE(layer.reduced);
  ASSERT_LT(layer.reduced->GetNumberOfPolys(), layer.full->GetNumberOfPolys() / 2);
  auto* colours = vtkUnsignedCharArray::SafeDownCast(layer.reduced->GetPointData()->GetScalars());
  ASSERT_NE(colours, nullptr) << "the reduced copy has no colours";
  ASSERT_EQ(colours->GetNumberOfTuples(), layer.reduced->GetNumberOfPoints());
  std::size_t judged = 0, right = 0;
  for (vtkIdType i = 0; i < layer.reduced->GetNumberOfPoints(); ++i) {
    double p[3];
    layer.reduced->GetPoint(i, p);
    if (std::abs(p[0]) < 0.05) continue;  // a cluster may straddle the line
    ++judged;
    const bool red = colours->GetValue(3 * i) == 255 && colours->GetValue(3 * i + 2) == 0;
    const bool blue = colours->GetValue(3 * i) == 0 && colours->GetValue(3 * i + 2) == 255;
    right += p[0] < 0 ? red : blue;
  }
  ASSERT_GT(judged, 1000u);
  EXPECT_EQ(right, judged);
}
