// The document's history and surface rules, without a window.
#include "core/pipeline/document.h"

#include <gtest/gtest.h>
#include <pcl/conversions.h>

#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

using core::pipeline::Document;

// A user's session as a table: each row an action, then what the document
// must hold. Clouds are named by the action that made them.
struct Row {
  const char* action;
  const char* current;
  const char* previous;
  bool surface;  // a surface is kept
  bool matches;  // ... and belongs to the current points
  bool unsaved;
  std::size_t normals;
};

core::pipeline::Surface surfaceOf(const core::Cloud& cloud) {
  core::pipeline::Surface surface;
  pcl::toPCLPointCloud2(cloud, surface.mesh.cloud);
  pcl::Vertices triangle;
  triangle.vertices = {0, 1, 2};
  surface.mesh.polygons.push_back(triangle);
  return surface;
}

}  // namespace

TEST(Document, HistoryAndSurfaceFollowTheSteps) {
  const Row rows[] = {
      {"start", "empty", "empty", false, false, false, 0},
      {"open A", "A", "A", false, false, false, 0},
      {"smooth", "smooth", "A", false, false, true, 0},
      {"normals", "smooth", "A", false, false, true, 40},
      {"back", "A", "A", false, false, true, 0},  // normals belong to their points
      {"normals", "A", "A", false, false, true, 40},
      {"reconstruct", "A", "A", true, true, true, 40},
      {"save", "A", "A", true, true, false, 40},
      {"smooth", "smooth", "A", true, false, true, 0},
      {"back", "A", "A", true, true, true, 0},  // the surface belongs to A again
      {"back", "A", "A", true, true, true, 0},  // a second Back stays
      {"open B", "B", "B", false, false, false, 0},
      {"reconstruct", "B", "B", true, true, true, 0},
      {"open A", "A", "A", false, false, false, 0},
  };
  Document doc;
  std::map<std::string, const core::Cloud*> named{{"empty", doc.cloud().get()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    const std::string action = row.action;
    if (action == "open A" || action == "open B") {
      auto cloud = fixtures::makeFlatPatch(action == "open A" ? 5 : 6, 0.1f);
      named[action.substr(5)] = cloud.get();
      doc.open(cloud, core::geometry::PointSpacing{0.1}, {});
    } else if (action == "smooth") {
      auto cloud = fixtures::makeFlatPatch(4, 0.1f);
      named["smooth"] = cloud.get();
      doc.replaceCloud(cloud, core::geometry::PointSpacing{0.1}, {});
    } else if (action == "normals") {
      core::NormalCloud::Ptr normals(new core::NormalCloud);
      normals->resize(40);
      doc.setNormals(normals);
    } else if (action == "back") {
      EXPECT_TRUE(doc.back());
    } else if (action == "reconstruct") {
      doc.setSurface(surfaceOf(*doc.cloud()));
    } else if (action == "save") {
      doc.markSaved();
    }
    EXPECT_EQ(doc.cloud().get(), named.at(row.current));
    EXPECT_EQ(doc.previous().get(), named.at(row.previous));
    EXPECT_EQ(doc.hasSurface(), row.surface);
    EXPECT_EQ(doc.surfaceMatchesCloud(), row.matches);
    EXPECT_EQ(doc.unsaved(), row.unsaved);
    EXPECT_EQ(doc.normals()->size(), row.normals);
  }
}

TEST(Document, BackWithNothingOpenChangesNothing) {
  Document doc;
  const core::Cloud* empty = doc.cloud().get();
  EXPECT_FALSE(doc.back());
  EXPECT_EQ(doc.cloud().get(), empty);
  // The last values stay through every open: they are the user's.
  doc.parameters().smoothing.searchRadius = 0.5;
  doc.open(fixtures::makeFlatPatch(3, 0.1f), core::geometry::PointSpacing{0.1}, {});
  EXPECT_EQ(doc.parameters().smoothing.searchRadius, 0.5);
  // The spacing goes with its cloud through Back.
  doc.replaceCloud(fixtures::makeFlatPatch(3, 0.2f), core::geometry::PointSpacing{0.2}, {});
  EXPECT_EQ(doc.spacing().median, 0.2);
  doc.back();
  EXPECT_EQ(doc.spacing().median, 0.1);
}

TEST(Document, AttributesGoWithTheirPointsThroughBack) {
  auto colouredOf = [](std::uint8_t red, std::size_t count) {
    core::PointAttributes attributes;
    attributes.colours.assign(count, core::Rgb{red, 0, 0});
    attributes.offset = Eigen::Vector3d(red, 0, 0);
    return attributes;
  };
  Document doc;
  doc.open(fixtures::makeFlatPatch(3, 0.1f), core::geometry::PointSpacing{0.1}, colouredOf(10, 9));
  EXPECT_EQ(doc.attributes().colours, colouredOf(10, 9).colours);
  doc.replaceCloud(fixtures::makeFlatPatch(2, 0.1f), core::geometry::PointSpacing{0.1},
                   colouredOf(20, 4));
  EXPECT_EQ(doc.attributes().colours, colouredOf(20, 4).colours);
  EXPECT_EQ(doc.previousAttributes().colours, colouredOf(10, 9).colours);
  // Smoothed without colours: none are current, the previous keep theirs.
  doc.replaceCloud(fixtures::makeFlatPatch(2, 0.1f), core::geometry::PointSpacing{0.1}, {});
  EXPECT_FALSE(doc.attributes().hasColours());
  EXPECT_EQ(doc.previousAttributes().colours, colouredOf(20, 4).colours);
  ASSERT_TRUE(doc.back());
  EXPECT_EQ(doc.attributes().colours, colouredOf(20, 4).colours);
  EXPECT_EQ(doc.attributes().offset, Eigen::Vector3d(20, 0, 0));
  // A new file brings its own, or none.
  doc.open(fixtures::makeFlatPatch(3, 0.1f), core::geometry::PointSpacing{0.1}, {});
  EXPECT_FALSE(doc.attributes().hasColours());
  EXPECT_FALSE(doc.previousAttributes().hasColours());
}
