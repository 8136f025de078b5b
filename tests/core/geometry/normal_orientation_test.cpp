// Consistent orientation of normals over a cloud, checked against the
// analytic outward direction of the sampled surfaces.
#include "core/geometry/normal_orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "core/error.h"
#include "core/geometry/normals.h"
#include "support/fixtures.h"

namespace {

using Direction = std::function<Eigen::Vector3f(const pcl::PointXYZ&)>;

// Points on a torus around the z axis, spread evenly by area, with light noise.
core::Cloud::Ptr makeTorus(std::size_t count, float major, float minor, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  std::normal_distribution<float> noise(0, 0.002f);
  core::Cloud::Ptr cloud(new core::Cloud);
  while (cloud->points.size() < count) {
    const float u = 2 * float(M_PI) * unit(random), v = 2 * float(M_PI) * unit(random);
    // The outer side of the tube has more area than the inner, so a draw is kept in proportion to
    // its distance from the z axis. With major 1 and minor 0.3, v = 0 is always kept and v = pi
    // with a chance of 0.7 / 1.3, about 0.54.
    if (unit(random) > (major + minor * std::cos(v)) / (major + minor)) continue;
    // The noise changes only the tube's radius, so the outward direction of the moved point is
    // still the analytic one.
    const float r = minor + noise(random);
    cloud->points.emplace_back((major + r * std::cos(v)) * std::cos(u),
                               (major + r * std::cos(v)) * std::sin(u), r * std::sin(v));
  }
  cloud->width = static_cast<std::uint32_t>(count);
  cloud->height = 1;
  return cloud;
}

// Drops z and scales to the major radius to find the tube's centre nearest to p. For p = (1.3, 0,
// 0) and major 1 the centre is (1, 0, 0) and the result (1, 0, 0).
Eigen::Vector3f torusOutward(const pcl::PointXYZ& p, float major) {
  Eigen::Vector3f centre(p.x, p.y, 0);
  centre = centre.normalized() * major;  // the nearest point of the tube's axis
  return (p.getVector3fMap() - centre).normalized();
}

// Normals estimated as the library does (towards the sensor), then half of
// them turned round at random.
core::NormalCloud::Ptr scrambledNormals(const core::Cloud& cloud, unsigned seed) {
  // The 20 here is also the neighbour count that the tests below pass to
  // orientNormalsConsistently.
  auto normals = core::geometry::estimateNormals(cloud, core::NormalParams{20, 2});
  std::mt19937 random(seed);
  for (auto& n : normals->points)
    if (random() % 2) n.getNormalVector3fMap() *= -1;
  return normals;
}

// How many normals point outward and how many inward.
std::pair<std::size_t, std::size_t> outwardInward(const core::Cloud& cloud,
                                                  const core::NormalCloud& normals,
                                                  const Direction& outward) {
  std::size_t out = 0, in = 0;
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    // A dot product of zero or NaN is counted as inward, so a test that expects no inward normals
    // rules those out too.
    const float d = normals.points[i].getNormalVector3fMap().dot(outward(cloud.points[i]));
    (d > 0 ? out : in)++;
  }
  return {out, in};
}

// One case of the closed-surface test: a cloud, its analytic outward direction, and the number
// that orientNormalsConsistently must return for it.
struct Surface {
  const char* name;
  core::Cloud::Ptr cloud;
  Direction outward;
  std::size_t parts;  // pieces the neighbour graph cannot join
};

std::vector<Surface> surfaces() {
  auto sphereOutward = [](const pcl::PointXYZ& p) { return p.getVector3fMap().normalized(); };
  // Two spheres the neighbour graph cannot join: each is a part of its own.
  core::Cloud::Ptr pair = fixtures::makeSphere(1500, 1.0f, 0.002f, 3);
  const core::Cloud::Ptr second = fixtures::makeSphere(1500, 0.5f, 0.002f, 4);
  // The first sphere ends near x = 1 and the moved one starts near 3 - 0.5 = 2.5. That gap is far
  // wider than the distance between neighbours on either sphere.
  for (const auto& p : second->points) pair->points.emplace_back(p.x + 3, p.y, p.z - 0.5f);
  // Points were added straight to the vector, which leaves width at its old value until it is set
  // here.
  pair->width = static_cast<std::uint32_t>(pair->points.size());
  return {
      {"sphere", fixtures::makeSphere(3000, 1.0f, 0.002f, 2), sphereOutward, 1},
      {"torus", makeTorus(4000, 1.0f, 0.3f, 5),
       [](const pcl::PointXYZ& p) { return torusOutward(p, 1.0f); }, 1},
      {"two spheres", pair,
       [](const pcl::PointXYZ& p) {
         // The limit of 1.5 lies in the gap between the spheres, so noise cannot give a point the
         // wrong centre.
         const Eigen::Vector3f centre =
             p.x > 1.5f ? Eigen::Vector3f(3, 0, -0.5f) : Eigen::Vector3f::Zero();
         return Eigen::Vector3f(p.getVector3fMap() - centre).normalized();
       },
       2},
  };
}

}  // namespace

TEST(NormalOrientation, EveryNormalOfAClosedSurfacePointsOutward) {
  for (const Surface& s : surfaces()) {
    SCOPED_TRACE(s.name);
    auto normals = scrambledNormals(*s.cloud, 9);
    // The call below changes the normals in place, so a copy is needed to compare against.
    const core::NormalCloud given = *normals;
    const auto [outBefore, inBefore] = outwardInward(*s.cloud, given, s.outward);
    // Without a good share of both directions the test could pass on normals that needed no
    // turning.
    ASSERT_GT(inBefore, s.cloud->size() / 3) << "the scrambled normals must disagree";
    ASSERT_GT(outBefore, s.cloud->size() / 3);

    EXPECT_EQ(core::geometry::orientNormalsConsistently(*s.cloud, *normals, 20), s.parts);
    const auto [out, in] = outwardInward(*s.cloud, *normals, s.outward);
    EXPECT_EQ(out, s.cloud->size());
    EXPECT_EQ(in, 0u);
    // In the same order, each the given normal or the given one turned round.
    ASSERT_EQ(normals->size(), given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      const Eigen::Vector3f a = given.points[i].getNormalVector3fMap(),
                            b = normals->points[i].getNormalVector3fMap();
      // Exact equality is right here: turning a normal round only changes signs and rounds
      // nothing. A normal that was scaled or computed anew would fail.
      ASSERT_TRUE(a == b || a == -b) << i;
    }
  }
}

TEST(NormalOrientation, UnusableNormalsAreLeftOutAndUntouched) {
  auto cloud = fixtures::makeSphere(2000, 1.0f, 0.002f, 6);
  auto normals = scrambledNormals(*cloud, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < cloud->size(); i += 50)
    normals->points[i].normal_x = normals->points[i].normal_y = normals->points[i].normal_z = nan;
  // Points 7 and 9 are not multiples of 50, so the NaN, zero and infinite normals stay on separate
  // points.
  normals->points[7].normal_x = normals->points[7].normal_y = normals->points[7].normal_z = 0;
  // Only one component is infinite; the other two stay finite, and the whole normal must still
  // count as unusable.
  normals->points[9].normal_z = std::numeric_limits<float>::infinity();
  const core::NormalCloud given = *normals;

  EXPECT_EQ(core::geometry::orientNormalsConsistently(*cloud, *normals, 20), 1u);
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    const auto& n = normals->points[i];
    if (i % 50 == 0) {
      // NaN equals nothing, not even itself, so these normals are checked for being NaN still.
      EXPECT_TRUE(std::isnan(n.normal_x) && std::isnan(n.normal_y) && std::isnan(n.normal_z));
    } else if (i == 7 || i == 9) {
      // The bytes are compared because a zero normal turned round would be -0, which == takes for
      // 0.
      EXPECT_EQ(std::memcmp(&n, &given.points[i], sizeof n), 0) << i;
    } else {
      // The sphere is centred on the origin, so a point's own position is its outward direction.
      EXPECT_GT(n.getNormalVector3fMap().dot(cloud->points[i].getVector3fMap()), 0) << i;
    }
  }
}

TEST(NormalOrientation, RefusesWhatItCannotUseAndStopsOnACancel) {
  auto cloud = fixtures::makeSphere(500, 1.0f);
  auto normals = scrambledNormals(*cloud, 2);
  const core::NormalCloud given = *normals;
  const auto kindOf = fixtures::errorKindOf;
  for (int k : {-1, 0, 1})
    EXPECT_EQ(kindOf([&] { core::geometry::orientNormalsConsistently(*cloud, *normals, k); }),
              core::Error::Kind::Parameter)
        << k;
  core::NormalCloud fewer = *normals;
  fewer.points.pop_back();
  EXPECT_EQ(kindOf([&] { core::geometry::orientNormalsConsistently(*cloud, fewer, 20); }),
            core::Error::Kind::Parameter);
  core::Cloud broken = *cloud;
  broken.points[3].y = std::numeric_limits<float>::infinity();
  EXPECT_EQ(kindOf([&] { core::geometry::orientNormalsConsistently(broken, *normals, 20); }),
            core::Error::Kind::Parameter);

  core::Job job;
  // The cancel is asked for before the call starts, so no timing is involved.
  job.requestCancel();
  EXPECT_EQ(kindOf([&] {
              core::geometry::orientNormalsConsistently(*cloud, *normals, 20, core::Progress(job));
            }),
            core::Error::Kind::Cancelled);
  // The refused calls with a bad k or a broken cloud and the cancelled one all got these same
  // normals; not a byte of them may have changed.
  for (std::size_t i = 0; i < given.size(); ++i)
    ASSERT_EQ(std::memcmp(&normals->points[i], &given.points[i], sizeof(pcl::Normal)), 0) << i;

  // An empty cloud and a single point are no error.
  core::Cloud none;
  core::NormalCloud noNormals;
  EXPECT_EQ(core::geometry::orientNormalsConsistently(none, noNormals, 20), 0u);
  core::Cloud one = *fixtures::makeCloud({{0, 0, 0}});
  core::NormalCloud oneNormal;
  oneNormal.points.emplace_back(0, 0, -1);
  EXPECT_EQ(core::geometry::orientNormalsConsistently(one, oneNormal, 20), 1u);
  EXPECT_EQ(oneNormal.points[0].normal_z, 1.0f);  // the highest point's normal turns to +z
}

// Two scanners on either side of a flat patch: each point's normal faces
// the scanner that saw it, whatever way it faced before.
TEST(NormalOrientation, TowardsScannersEachNormalFacesItsOwn) {
  const core::Cloud::Ptr patch = fixtures::makeFlatPatch(10, 0.1f);
  // Scanner 0 looks down from above the patch and scanner 1 up from below and to the side, so the
  // two want opposite signs of z.
  const std::vector<Eigen::Vector3d> scanners = {{0.5, 0.5, 2}, {0.2, -3, -1}};
  std::vector<std::uint32_t> scanOf;
  core::NormalCloud normals;
  for (std::size_t i = 0; i < patch->size(); ++i) {
    scanOf.push_back(static_cast<std::uint32_t>(i % 2));
    // Every third normal starts downward while the scanners alternate, so within any six points
    // each scanner gets normals of both directions. Point 0 is down for scanner 0, point 3 down
    // for scanner 1.
    normals.points.emplace_back(0.1f, 0, i % 3 ? 1.0f : -1.0f);
  }
  normals.points[4] = pcl::Normal(std::numeric_limits<float>::quiet_NaN(), 0, 0);
  const core::NormalCloud given = normals;
  core::geometry::orientNormalsTowardsScanners(*patch, normals, scanners, scanOf);
  for (std::size_t i = 0; i < patch->size(); ++i) {
    if (i == 4) {
      EXPECT_TRUE(std::isnan(normals.points[i].normal_x)) << "left as it is";
      continue;
    }
    const Eigen::Vector3f towards =
        scanners[scanOf[i]].cast<float>() - patch->points[i].getVector3fMap();
    const Eigen::Vector3f n = normals.points[i].getNormalVector3fMap();
    EXPECT_GT(n.dot(towards), 0) << i;
    // Facing the scanner may only turn the normal round, never bend it towards the scanner.
    EXPECT_TRUE(n == given.points[i].getNormalVector3fMap() ||
                n == -given.points[i].getNormalVector3fMap())
        << i;
  }
  // No scan numbers: every point is scanner 0's.
  core::geometry::orientNormalsTowardsScanners(*patch, normals, scanners, {});
  for (std::size_t i = 0; i < patch->size(); ++i)
    if (i != 4) EXPECT_GT(normals.points[i].normal_z, 0) << i;

  const auto kindOf = fixtures::errorKindOf;
  EXPECT_EQ(kindOf([&] { core::geometry::orientNormalsTowardsScanners(*patch, normals, {}, {}); }),
            core::Error::Kind::Parameter);
  std::vector<std::uint32_t> missing = scanOf;
  // With two scanners the valid numbers are 0 and 1; a single point with 2 must refuse the whole
  // call.
  missing[7] = 2;
  EXPECT_EQ(kindOf([&] {
              core::geometry::orientNormalsTowardsScanners(*patch, normals, scanners, missing);
            }),
            core::Error::Kind::Parameter);
  core::NormalCloud fewer = normals;
  fewer.points.pop_back();
  EXPECT_EQ(kindOf([&] {
              core::geometry::orientNormalsTowardsScanners(*patch, fewer, scanners, scanOf);
            }),
            core::Error::Kind::Parameter);
}
