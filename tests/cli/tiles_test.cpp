// The tiled reconstruction through the real executable: plan, run, merge,
// and the local run with its cancel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "tool_process.h"

namespace {

using toolprocess::finish;
using toolprocess::Outcome;
using toolprocess::run;
using toolprocess::start;

// A binary PLY of the points, written byte by byte.
void writePly(const std::string& path, const std::vector<std::array<float, 3>>& points) {
  // The header promises three little-endian floats a vertex, which makes each record 12 bytes. The
  // coordinates are copied straight from memory, so the file is right only on a little-endian
  // host.
  std::string bytes = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                      std::to_string(points.size()) +
                      "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  for (const auto& p : points) bytes.append(reinterpret_cast<const char*>(p.data()), 12);
  fixtures::writeFile(path, bytes);
}

// Lays n points on a golden-angle spiral around (cx, 0, 0), which spreads them evenly without rows
// or poles. The fixed seed gives the same cloud on each call, so the tests can compare runs and
// call it again for the expected points.
std::vector<std::array<float, 3>> sphere(std::size_t n, float r, float cx = 0) {
  std::vector<std::array<float, 3>> out;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  const double golden = M_PI * (3 - std::sqrt(5.0));
  for (std::size_t i = 0; i < n; ++i) {
    // The half step keeps y off the poles: for n = 4 it takes 0.75, 0.25, -0.25 and -0.75. Equal
    // steps in y cut a sphere into bands of equal area, hence the even density.
    const double y = 1 - 2 * (i + 0.5) / n, s = std::sqrt(1 - y * y), t = golden * i;
    // The noise moves a point along its radius by at most 0.2 percent, so the cloud is never an
    // exact sphere.
    const float k = r * (1 + noise(random));
    out.push_back({static_cast<float>(cx + std::cos(t) * s * k), static_cast<float>(y * k),
                   static_cast<float>(std::sin(t) * s * k)});
  }
  return out;
}

std::vector<std::array<float, 3>> wavySheet(int side) {
  std::vector<std::array<float, 3>> out;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const float x = (i + jitter(random)) / side * 2, y = (j + jitter(random)) / side * 2;
      out.push_back({x, y, 0.15f * std::sin(3 * x) * std::cos(2 * y)});
    }
  return out;
}

// A surface as the library's own reader gives it, with its edges counted here.
struct Counts {
  // An edge is a border edge with one triangle and non-manifold with more than two. It is
  // inconsistent when two triangles run along it in the same direction, which means that they face
  // opposite ways.
  std::size_t vertices = 0, triangles = 0, borderEdges = 0, nonManifoldEdges = 0, duplicates = 0,
              inconsistentEdges = 0;
  // Unused points are vertices that no triangle names; they still count in vertices.
  std::size_t pieces = 0, borders = 0, unusedPoints = 0;
  pcl::PointCloud<pcl::PointXYZ> points;
  std::vector<pcl::Vertices> faces;
};

Counts countMesh(const std::string& path) {
  pcl::PolygonMesh mesh;
  Counts c;
  if (pcl::io::loadPLYFile(path, mesh) < 0) {
    // The function returns a value, so a fatal assertion can't be used here. A file that fails to
    // load records a failure and gives all zeros.
    ADD_FAILURE() << "cannot read " << path;
    return c;
  }
  pcl::fromPCLPointCloud2(mesh.cloud, c.points);
  c.vertices = c.points.size();
  c.faces = mesh.polygons;
  c.triangles = mesh.polygons.size();
  // The first map ignores direction and tells how many triangles share an edge; the second keeps
  // it. Triangles (0,1,2) and (2,1,3) agree, since one runs 1 to 2 and the other 2 to 1. With the
  // second turned to (1,2,3), the directed edge 1 to 2 is counted twice.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges, directed;
  std::set<std::array<std::uint32_t, 3>> seen;
  for (const auto& f : mesh.polygons) {
    std::array<std::uint32_t, 3> key;
    // Only the first three indices are read, so the faces must be triangles.
    for (int i = 0; i < 3; ++i) key[i] = static_cast<std::uint32_t>(f.vertices[i]);
    std::array<std::uint32_t, 3> sorted = key;
    std::sort(sorted.begin(), sorted.end());
    // Sorting makes (0,1,2) and (2,0,1), or a turned copy, the same key. Each copy after the first
    // counts as one duplicate.
    if (!seen.insert(sorted).second) ++c.duplicates;
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t a = key[i], b = key[(i + 1) % 3];
      ++edges[{std::min(a, b), std::max(a, b)}];
      ++directed[{a, b}];
    }
  }
  for (const auto& [e, n] : edges) {
    if (n == 1) ++c.borderEdges;
    if (n > 2) ++c.nonManifoldEdges;
  }
  for (const auto& [e, n] : directed)
    if (n > 1) ++c.inconsistentEdges;
  // Pieces: faces joined through shared edges; borders: border edges
  // joined through shared vertices; both by union-find.
  std::vector<std::size_t> parent;
  // Follows parents to the group's root and shortens the path on the way by pointing each visited
  // entry at its grandparent. Roots never change here, so calls may come in any order.
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  // Counts the groups that the joins leave among n items. Items not marked in counted are skipped
  // as roots: without that, each vertex away from a border would count as a border of its own.
  auto groups = [&](std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& joins,
                    const std::vector<bool>& counted) {
    parent.resize(n);
    // The parent array is shared by both calls below, so each one starts again with every item
    // alone.
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
    for (const auto& [a, b] : joins) parent[root(a)] = root(b);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += counted[i] && root(i) == i;
    return count;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> firstFace;
  std::vector<std::pair<std::size_t, std::size_t>> faceJoins, vertexJoins;
  std::vector<bool> used(c.vertices, false), onBorder(c.vertices, false);
  for (std::size_t f = 0; f < mesh.polygons.size(); ++f)
    for (int i = 0; i < 3; ++i) {
      const auto a = static_cast<std::uint32_t>(mesh.polygons[f].vertices[i]),
                 b = static_cast<std::uint32_t>(mesh.polygons[f].vertices[(i + 1) % 3]);
      used[a] = true;
      // Each edge remembers the first face that used it, and later faces join to that one. Three
      // faces on one edge therefore need only two joins to become one piece.
      const auto [it, fresh] = firstFace.emplace(std::make_pair(std::min(a, b), std::max(a, b)), f);
      if (!fresh) faceJoins.emplace_back(it->second, f);
    }
  for (const auto& [e, n] : edges)
    if (n == 1) {
      // Both ends are marked, so the root of a joined group is itself a marked vertex and the
      // group counts exactly once. Two border loops that touch at a single vertex come out as one
      // border.
      vertexJoins.emplace_back(e.first, e.second);
      onBorder[e.first] = onBorder[e.second] = true;
    }
  c.pieces = groups(c.triangles, faceJoins, std::vector<bool>(c.triangles, true));
  c.borders = groups(c.vertices, vertexJoins, onBorder);
  c.unusedPoints = static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
  return c;
}

// Reads the number after the first "name": in the text. The quotes are part of the search, so
// "triangles" does not match inside "duplicate_triangles". An absent name gives -1, which no count
// can equal.
long long jsonCount(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("\"" + name + "\": ");
  // The 4 skips the two quotes, the colon and the space around the name.
  return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + name.size() + 4);
}

// The report the tool wrote says what the file holds, as counted here.
void expectReportOf(const std::string& json, const Counts& m) {
  // The names must match the report's keys exactly, or jsonCount gives -1 and the comparison
  // fails.
  const std::pair<const char*, std::size_t> fields[] = {
      {"triangles", m.triangles},
      {"border_edges", m.borderEdges},
      {"borders", m.borders},
      {"non_manifold_edges", m.nonManifoldEdges},
      {"inconsistent_edges", m.inconsistentEdges},
      {"pieces", m.pieces},
      {"duplicate_triangles", m.duplicates},
      {"unused_points", m.unusedPoints},
  };
  for (const auto& [name, value] : fields)
    EXPECT_EQ(jsonCount(json, name), static_cast<long long>(value)) << name << "\n" << json;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Plans, runs every tile (the first through SLURM_ARRAY_TASK_ID, as an
// array job runs it) and merges.
Outcome planRunMerge(const fixtures::TempDir& dir, const std::string& input, int tiles,
                     const std::vector<std::string>& options, const std::string& output) {
  // The first step that fails ends the sequence and its outcome is returned, so one check of the
  // exit code by the caller covers planning, every tile and the merge.
  Outcome plan = run(
      dir,
      concat({"tile-plan", input, dir.file("plan"), "--tiles", std::to_string(tiles)}, options));
  if (plan.exitCode != 0) return plan;
  for (int t = 0; t < tiles; ++t) {
    // Tile 0 gets its number only from the environment; the others get it as an argument. Both
    // ways of naming a tile are thus used in each plan with more than one tile.
    Outcome part = t == 0 ? run(dir, {"tile-run", dir.file("plan")},
                                {"SLURM_ARRAY_TASK_ID=0", "SLURM_JOB_ID=77"})
                          : run(dir, {"tile-run", dir.file("plan"), std::to_string(t)});
    if (part.exitCode != 0) return part;
    if (t == 0) {
      // The log of the array job must name the tile and both variables, so that a job's output can
      // be matched to its tile.
      EXPECT_NE(part.err.find("tile 0"), std::string::npos) << part.err;
      EXPECT_NE(part.err.find("SLURM_ARRAY_TASK_ID 0"), std::string::npos) << part.err;
      EXPECT_NE(part.err.find("SLURM_JOB_ID 77"), std::string::npos) << part.err;
    }
  }
  // The report lands in report.json in the same directory, where the callers read it afterwards.
  return run(dir, {"tile-merge", dir.file("plan"), output, "--report", dir.file("report.json")});
}

}  // namespace

TEST(Tiles, CountComesFromTheHeaderAlone) {
  fixtures::TempDir dir;
  writePly(dir.file("c.ply"), sphere(1000, 1));
  EXPECT_EQ(run(dir, {"tile-plan", "--count", dir.file("c.ply"), "--tiles", "5"}).out, "5\n");
  // 1000 points at 300 a tile need 4 tiles, because 3.33 is rounded up.
  EXPECT_EQ(run(dir, {"tile-plan", "--count", dir.file("c.ply"), "--tile-points", "300"}).out,
            "4\n");
  EXPECT_EQ(run(dir, {"tile-plan", "--count", dir.file("c.ply")}).out, "1\n");
  // This text file has no header that states a number of points, so the count fails with exit code
  // 3 and the message points to --tiles.
  fixtures::writeFile(dir.file("c.xyz"), "1 2 3\n4 5 6\n");
  const Outcome text = run(dir, {"tile-plan", "--count", dir.file("c.xyz")});
  EXPECT_EQ(text.exitCode, 3);
  EXPECT_NE(text.err.find("--tiles"), std::string::npos) << text.err;
  // The plan makes exactly that many tiles.
  ASSERT_EQ(run(dir, {"tile-plan", dir.file("c.ply"), dir.file("p"), "--tile-points", "300",
                      "--radius", "0.3"})
                .exitCode,
            0);
  // Tiles are numbered from 0 in four digits, so a plan of four ends at 0003 and must not mention
  // 0004.
  EXPECT_NE(fixtures::readFile(dir.file("p/plan.json")).find("tile-0003.points"),
            std::string::npos);
  EXPECT_EQ(fixtures::readFile(dir.file("p/plan.json")).find("tile-0004.points"),
            std::string::npos);
}

TEST(Tiles, ClosedSurfaceIsRefusedForNow) {
  fixtures::TempDir dir;
  writePly(dir.file("c.ply"), sphere(500, 1));
  const Outcome o =
      run(dir, {"tile-plan", dir.file("c.ply"), dir.file("p"), "--method", "poisson"});
  EXPECT_EQ(o.exitCode, 4);
  EXPECT_NE(o.err.find("for now"), std::string::npos) << o.err;
}

// Clouds whose cuts cross the surface at several angles, and tiles with
// nothing or next to nothing in them: every merge is a valid surface.
TEST(Tiles, PlanRunMergeGivesOneValidSurface) {
  // The spheres reach from -3.5 to -2.5 and from 2.5 to 3.5 in x. The empty 5 units between them
  // are far wider than the radius of 0.07, so no triangle can span them.
  std::vector<std::array<float, 3>> twoObjects = sphere(3000, 0.5f, -3);
  for (const auto& p : sphere(3000, 0.5f, 3)) twoObjects.push_back(p);
  const struct {
    const char* name;
    std::vector<std::array<float, 3>> points;
    int tiles;
    std::vector<std::string> options;
    std::size_t leastTriangles;
  } cases[] = {
      {"sphere", sphere(8000, 1), 8, {"--radius", "0.12"}, 15000},
      {"wavy sheet", wavySheet(90), 6, {"--radius", "0.08", "--smooth", "0.05"}, 14000},
      {"two objects apart", twoObjects, 2, {"--radius", "0.07"}, 11000},
      // Five points into eight tiles: some are empty, none fails.
      {"empty tiles",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5f, 0.5f, 0.1f}},
       8,
       {"--radius", "0.01"},
       0},
      // Three points a tile, too far apart to join across the cut.
      {"three points a tile",
       {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}, {5, 0, 0}, {5.1f, 0, 0}, {5, 0.1f, 0}},
       2,
       {"--radius", "0.5", "--fill-holes", "10"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    writePly(dir.file("in.ply"), c.points);
    const Outcome o =
        planRunMerge(dir, dir.file("in.ply"), c.tiles, c.options, dir.file("out.ply"));
    ASSERT_EQ(o.exitCode, 0) << o.err;
    const Counts m = countMesh(dir.file("out.ply"));
    // Every input point must come out exactly once, even one that no triangle uses. A point
    // written by two tiles, or lost at a cut, changes this number.
    EXPECT_EQ(m.vertices, c.points.size());
    EXPECT_GE(m.triangles, c.leastTriangles);
    EXPECT_EQ(m.nonManifoldEdges, 0u);
    // In the last case a lid over a lone triangle's own three-edge border would have the same
    // three corners, so it would show here as a duplicate.
    EXPECT_EQ(m.duplicates, 0u);
    expectReportOf(fixtures::readFile(dir.file("report.json")), m);
  }
}

TEST(Tiles, TileRunIsDeterministicAndSurvivesAKill) {
  fixtures::TempDir dir;
  writePly(dir.file("in.ply"), sphere(20000, 1));
  ASSERT_EQ(run(dir, {"tile-plan", dir.file("in.ply"), dir.file("p"), "--tiles", "2", "--radius",
                      "0.06", "--smooth", "0.05"})
                .exitCode,
            0);
  ASSERT_EQ(run(dir, {"tile-run", dir.file("p"), "1"}).exitCode, 0);
  // The bytes of an undisturbed run are the reference for the run after the kill.
  const std::string first = fixtures::readFile(dir.file("p/part-0001.part"));
  ASSERT_FALSE(first.empty());
  // The finished part must go first. Otherwise the last comparison could pass on the old file
  // without the rerun having written anything.
  std::remove(dir.file("p/part-0001.part").c_str());
  const pid_t killed = start(dir, {"tile-run", dir.file("p"), "1"});
  // The delay aims at the middle of the work. On a fast machine the tile may already be done, but
  // the checks below hold in either case.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(killed, SIGKILL);
  // The outcome is ignored because the process was killed on purpose. It has to be collected
  // before the rerun, so that two runs never write the same part at once.
  finish(dir, killed);
  ASSERT_EQ(run(dir, {"tile-run", dir.file("p"), "1"}).exitCode, 0);
  // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
  EXPECT_TRUE(fixtures::readFile(dir.file("p/part-0001.part")) == first);
  // With neither a tile number nor the variable set, the command is a usage error, and its message
  // must name the variable that would have supplied the number.
  const Outcome usage = run(dir, {"tile-run", dir.file("p")});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("SLURM_ARRAY_TASK_ID"), std::string::npos) << usage.err;
}

TEST(Tiles, MergeWithAPartMissingNamesTheTileAndWritesNothing) {
  fixtures::TempDir dir;
  writePly(dir.file("in.ply"), sphere(4000, 1));
  ASSERT_EQ(
      run(dir, {"tile-plan", dir.file("in.ply"), dir.file("p"), "--tiles", "3", "--radius", "0.15"})
          .exitCode,
      0);
  // The gap is in the middle, so a merge that only looked at the first or last part would miss it.
  for (const char* t : {"0", "2"}) ASSERT_EQ(run(dir, {"tile-run", dir.file("p"), t}).exitCode, 0);
  const Outcome missing =
      run(dir, {"tile-merge", dir.file("p"), dir.file("out.ply"), "--report", dir.file("r.json")});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("tile 1"), std::string::npos) << missing.err;
  // The merge must notice the gap before it leaves any output, both the surface and the report.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.ply")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("r.json")));
  // A part cut short is as clear.
  ASSERT_EQ(run(dir, {"tile-run", dir.file("p"), "1"}).exitCode, 0);
  // Part 1 has just been made, so all parts exist now and the five missing bytes at its end are
  // the only reason left to fail.
  const std::string part = fixtures::readFile(dir.file("p/part-0001.part"));
  fixtures::writeFile(dir.file("p/part-0001.part"), part.substr(0, part.size() - 5));
  const Outcome broken = run(dir, {"tile-merge", dir.file("p"), dir.file("out.ply")});
  EXPECT_EQ(broken.exitCode, 3);
  EXPECT_NE(broken.err.find("tile 1"), std::string::npos) << broken.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.ply")));
}

// A closed object in eight tiles against the whole cloud's run, counted here.
TEST(Tiles, SeamsOfAClosedObjectDoNotShow) {
  fixtures::TempDir dir;
  const auto points = sphere(60000, 1);
  writePly(dir.file("in.ply"), points);
  // The whole cloud in one run, with the same radius, is the yardstick for the tiled result.
  ASSERT_EQ(run(dir, {"--radius", "0.05", dir.file("in.ply"), dir.file("whole.ply")}).exitCode, 0);
  // With --tiles and --jobs one command plans, runs the tiles and merges them.
  const Outcome tiled =
      run(dir, {"--tiles", "8", "--jobs", "2", "--radius", "0.05", dir.file("in.ply"),
                dir.file("tiled.ply"), "--report", dir.file("report.json")});
  ASSERT_EQ(tiled.exitCode, 0) << tiled.err;
  const Counts whole = countMesh(dir.file("whole.ply"));
  const Counts m = countMesh(dir.file("tiled.ply"));
  expectReportOf(fixtures::readFile(dir.file("report.json")), m);
  EXPECT_EQ(m.vertices, points.size());
  EXPECT_EQ(m.nonManifoldEdges, 0u);
  EXPECT_EQ(m.duplicates, 0u);
  // The ratio is near 2 for a closed surface. Holes along the seams would lower it and overlapping
  // triangles would raise it, and it may differ from the whole run's by 1 percent.
  const double perPoint = static_cast<double>(m.triangles) / m.vertices;
  const double wholePerPoint = static_cast<double>(whole.triangles) / whole.vertices;
  EXPECT_NEAR(perPoint, wholePerPoint, 0.01 * wholePerPoint);
  // The seams may add one border edge per thousand triangles, about 120 here, to those the whole
  // run leaves anyway.
  EXPECT_LE(m.borderEdges, whole.borderEdges + m.triangles / 1000)
      << "whole " << whole.borderEdges << ", tiled " << m.borderEdges;
  // Outward: each face's normal points away from the centre, but for the
  // slivers the noise turns, as many as in the whole run.
  auto inward = [](const Counts& mesh) {
    std::size_t n = 0;
    for (const auto& f : mesh.faces) {
      const Eigen::Vector3f a = mesh.points[f.vertices[0]].getVector3fMap(),
                            b = mesh.points[f.vertices[1]].getVector3fMap(),
                            c = mesh.points[f.vertices[2]].getVector3fMap();
      // The cross product is the normal that the winding gives, and a + b + c points from the
      // centre at the origin towards the face. A product of 0 or less means a face that looks
      // inward or has no area.
      if ((b - a).cross(c - a).dot(a + b + c) <= 0) ++n;
    }
    return n;
  };
  EXPECT_LE(inward(m), inward(whole) + m.triangles / 1000);
  EXPECT_LE(m.inconsistentEdges, m.triangles / 1000);
}

// A twisted wall cut in two: each tile's half, open and steep, faces up as
// its own run turns it, which is away from the other half's side. The join
// turns one half over so that the seam's faces agree.
TEST(Tiles, HalvesThatFaceApartAreTurnedToAgree) {
  fixtures::TempDir dir;
  std::vector<std::array<float, 3>> wall;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
  for (int i = 0; i < 160; ++i)
    for (int j = 0; j < 80; ++j) {
      // At the top, where z is near 1, the wall leans to y = 0.3 at x = 0, stands upright at x = 1
      // and leans to -0.3 at x = 2. The two ends lean to opposite sides, so halves that are each
      // turned upward disagree where they meet.
      const float x = (i + jitter(random)) / 80, z = (j + jitter(random)) / 80;
      wall.push_back({x, 0.3f * z * (1 - x), z});
    }
  writePly(dir.file("in.ply"), wall);
  const Outcome o =
      planRunMerge(dir, dir.file("in.ply"), 2, {"--radius", "0.05"}, dir.file("out.ply"));
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const Counts m = countMesh(dir.file("out.ply"));
  // The full grid would give 2 * 159 * 79 = 25122 triangles, so this asks for about four fifths of
  // them.
  EXPECT_GT(m.triangles, 20000u);
  // This goes with the next check: two halves that were never joined would share no edge and so
  // have no inconsistent one either.
  EXPECT_EQ(m.pieces, 1u);
  EXPECT_EQ(m.inconsistentEdges, 0u);
  expectReportOf(fixtures::readFile(dir.file("report.json")), m);
}

// A scan far from the origin, coloured by side, joined into every format
// that holds a surface and into points: each file holds every point once,
// in its place and colour, and every triangle.
TEST(Tiles, TheJoinKeepsColoursAndPlaceInEveryFormat) {
  fixtures::TempDir dir;
  // A float near 5234567 moves in steps of 0.5, and one near 512345 in steps of 0.03. Coordinates
  // kept in float would lose the shape of a sphere of radius 1, so the place must be carried in
  // double.
  const double east = 512345.25, north = 5234567.5;
  // Red depends on the side of x and blue is 255 minus red, so a point is either 200 90 55 or 30
  // 90 225. A mixed-up channel or a swapped point shows.
  auto colourOf = [](float x) { return x > 0 ? 200 : 30; };
  std::string text;
  const auto points = sphere(4000, 1);
  for (const auto& p : points) {
    char line[160];
    // Three decimals round x and y by at most 0.0005, which stays well inside the 0.002 allowed
    // when the points are looked up again.
    std::snprintf(line, sizeof line, "%.3f %.3f %.4f %d 90 %d\n", east + p[0], north + p[1],
                  double(p[2]), colourOf(p[0]), 255 - colourOf(p[0]));
    text += line;
  }
  fixtures::writeFile(dir.file("in.xyz"), "x y z r g b\n" + text);
  ASSERT_EQ(
      run(dir, {"tile-plan", dir.file("in.xyz"), dir.file("p"), "--tiles", "3", "--radius", "0.15"})
          .exitCode,
      0);
  for (const char* t : {"0", "1", "2"})
    ASSERT_EQ(run(dir, {"tile-run", dir.file("p"), t}).exitCode, 0);
  // The same plan is merged five times, so a merge must leave the plan and its parts in place.
  for (const char* name : {"out.ply", "out.obj", "out.stl", "out.xyz", "out.pcd"}) {
    const Outcome o = run(dir, {"tile-merge", dir.file("p"), dir.file(name)});
    ASSERT_EQ(o.exitCode, 0) << name << o.err;
  }

  // The PLY, read here: "x y z red green blue" in double, then the faces.
  std::istringstream ply(fixtures::readFile(dir.file("out.ply")));
  std::string line;
  std::size_t vertices = 0, faces = 0;
  while (std::getline(ply, line) && line != "end_header") {
    // sscanf stores a number only when the line matches, so the other header lines leave both
    // counts as they are.
    std::sscanf(line.c_str(), "element vertex %zu", &vertices);
    std::sscanf(line.c_str(), "element face %zu", &faces);
  }
  ASSERT_EQ(vertices, points.size());
  // A closed surface over 4000 points would have 7996 triangles.
  ASSERT_GT(faces, 6000u);
  std::size_t placed = 0;
  std::set<long long> seen;
  std::vector<std::array<double, 6>> sample;  // x y z r g b
  for (std::size_t i = 0; i < vertices && std::getline(ply, line); ++i) {
    double x, y, z;
    int r, g, b;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %d %d %d", &x, &y, &z, &r, &g, &b), 6);
    sample.push_back({x, y, z, double(r), double(g), double(b)});
    // The input point is looked up by x and y alone, which leaves z and the colour as separate
    // checks on the point found.
    const auto nearest = std::min_element(points.begin(), points.end(), [&](auto& p, auto& q) {
      return std::hypot(east + p[0] - x, north + p[1] - y) <
             std::hypot(east + q[0] - x, north + q[1] - y);
    });
    if (std::hypot(east + (*nearest)[0] - x, north + (*nearest)[1] - y) < 2e-3 &&
        std::abs((*nearest)[2] - z) < 2e-3 && r == colourOf((*nearest)[0]) && g == 90 &&
        b == 255 - r)
      ++placed;
    // Collects the index of the input point behind each vertex. If a point were written twice, the
    // set would end up smaller than the sample.
    seen.insert(nearest - points.begin());
    // The test comes after the work, so the loop ends once i = 401 is handled. That makes 402
    // vertices, the number expected below.
    if (i > 400) break;  // a sample is enough, the search is slow
  }
  EXPECT_EQ(placed, 402u);
  EXPECT_EQ(seen.size(), 402u);

  // The others hold the same points and triangles.
  std::istringstream obj(fixtures::readFile(dir.file("out.obj")));
  std::size_t v = 0, f = 0;
  while (std::getline(obj, line)) {
    // rfind with position 0 only tests the start of the line, and the space after the letter keeps
    // out other keywords such as "vn".
    v += line.rfind("v ", 0) == 0;
    f += line.rfind("f ", 0) == 0;
  }
  EXPECT_EQ(v, vertices);
  EXPECT_EQ(f, faces);
  const std::string stl = fixtures::readFile(dir.file("out.stl"));
  // A binary STL has an 80-byte header, a 4-byte count and 50 bytes a triangle. The size must be
  // checked before the reads below, which rely on these offsets.
  ASSERT_EQ(stl.size(), 84 + 50 * faces);
  std::uint32_t stlFaces = 0;
  float corner[3];
  std::memcpy(&stlFaces, stl.data() + 80, 4);
  // The 12 bytes skipped are the first triangle's normal, so this reads its first corner.
  std::memcpy(corner, stl.data() + 84 + 12, 12);
  EXPECT_EQ(stlFaces, faces);
  // STL stores floats, and the corner may lie anywhere on a sphere of radius 1. A tolerance of 2
  // therefore only shows that the surface is at its place and not near the origin.
  EXPECT_NEAR(corner[0], east, 2);
  EXPECT_NEAR(corner[1], north, 2);
  // The points-only formats hold the same vertices in the same order, at
  // their place and in their colours.
  auto expectSample = [&](const char* format, std::size_t i, const std::array<double, 6>& got) {
    // Compares vertex i with the one read from the PLY at the same index, so order matters. The
    // colour columns have a tolerance of 0 and must match exactly.
    for (int c = 0; c < 6; ++c)
      EXPECT_NEAR(got[c], sample[i][c], c < 3 ? 1e-6 * std::abs(sample[i][c]) : 0)
          << format << " vertex " << i << " column " << c;
  };
  const std::string xyz = fixtures::readFile(dir.file("out.xyz"));
  // One line for each vertex and one for the column names, with the last line ended too.
  EXPECT_EQ(static_cast<std::size_t>(std::count(xyz.begin(), xyz.end(), '\n')), vertices + 1);
  std::istringstream xyzLines(xyz);
  std::getline(xyzLines, line);
  EXPECT_EQ(line, "x y z r g b");
  for (std::size_t i = 0; i < sample.size() && std::getline(xyzLines, line); ++i) {
    std::array<double, 6> got{};
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf", &got[0], &got[1], &got[2],
                          &got[3], &got[4], &got[5]),
              6);
    expectSample("xyz", i, got);
  }
  pcl::PCLPointCloud2 pcd;
  ASSERT_EQ(pcl::io::loadPCDFile(dir.file("out.pcd"), pcd), 0);
  // Widening the first factor makes the product 64 bits wide, so it can't wrap as two 32-bit
  // numbers would.
  ASSERT_EQ(std::size_t{pcd.width} * pcd.height, vertices);
  std::map<std::string, pcl::PCLPointField> field;
  for (const auto& f : pcd.fields) field[f.name] = f;
  // The type is checked before the reads below, which copy 8 bytes for each axis. A missing x
  // would get an empty entry from the map and fail here as well.
  ASSERT_EQ(field["x"].datatype, pcl::PCLPointField::FLOAT64);
  ASSERT_EQ(field.count("rgb"), 1u);
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // Records are point_step bytes apart, and each field is found by its offset, so the order of
    // the fields and any padding do not matter.
    const std::uint8_t* record = pcd.data.data() + i * pcd.point_step;
    std::array<double, 6> got{};
    for (int axis = 0; axis < 3; ++axis)
      std::memcpy(&got[axis], record + field[std::string(1, char('x' + axis))].offset, 8);
    std::uint32_t rgb;
    std::memcpy(&rgb, record + field["rgb"].offset, 4);
    // The colour is packed as red, green and blue from the high byte to the low one: 200 90 55 is
    // stored as 13130295.
    got[3] = (rgb >> 16) & 255, got[4] = (rgb >> 8) & 255, got[5] = rgb & 255;
    expectSample("pcd", i, got);
  }
}

TEST(Tiles, SigintStopsTheLocalRunAndLeavesNothing) {
  fixtures::TempDir dir;
  // The cloud is large so that the tiles are still at work when the signal arrives.
  writePly(dir.file("in.ply"), sphere(150000, 1));
  const pid_t pid = start(dir, {"--tiles", "8", "--jobs", "2", "--radius", "0.03",
                                dir.file("in.ply"), dir.file("out.ply")});
  // Wait until the tiles run (their logs appear), then interrupt.
  bool running = false;
  // Polls every 10 ms for about 4 seconds and stops as soon as the first tile's log exists.
  for (int i = 0; i < 400 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".tiles-", 0) == 0 &&
          std::filesystem::exists(e.path() / "tile-0.log"))
        running = true;
  }
  // A failure here does not end the test, so the process still gets its signal and is collected
  // below.
  EXPECT_TRUE(running);
  ::kill(pid, SIGINT);
  const Outcome o = finish(dir, pid);
  // 130 is 128 plus the number of SIGINT, 2, as shells report a process stopped by Ctrl-C.
  EXPECT_EQ(o.exitCode, 130) << o.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.ply")));
  // The working directory that held the logs must be gone too, not only the output.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".tiles-", 0), 0u) << e.path();
}

// Every option of the run reaches the tiles. A flat grid whose file gives
// normals lying in its own plane triangulates poorly with them; the
// tiles make nearly all of the 2 (n-1)^2 triangles only when --new-normals
// reaches them.
TEST(Tiles, TheRunsOptionsReachTheTiles) {
  constexpr int kSide = 60;
  std::string ply = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(kSide * kSide) +
                    "\nproperty float x\nproperty float y\nproperty float z\n"
                    "property float nx\nproperty float ny\nproperty float nz\nend_header\n";
  // The points lie 0.01 apart in the plane z = 0, while each normal is 1 0 0, at a right angle to
  // the true one. The radius of 0.025 reaches past the diagonal neighbours at 0.014, so only the
  // normals stand in the way of a full surface.
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j)
      ply += std::to_string(i * 0.01) + " " + std::to_string(j * 0.01) + " 0 1 0 0\n";
  // 59 by 59 cells of two triangles each give 6962.
  const std::size_t full = 2 * (kSide - 1) * (kSide - 1);
  // The pass without the option is the control. It shows that the file's normals are really used
  // and do spoil the surface; otherwise a good result with --new-normals would prove nothing.
  for (const bool newNormals : {false, true}) {
    SCOPED_TRACE(newNormals ? "new normals" : "the file's normals");
    fixtures::TempDir dir;
    fixtures::writeFile(dir.file("in.ply"), ply);
    std::vector<std::string> options = {"--radius", "0.025"};
    if (newNormals) options.push_back("--new-normals");
    const std::string out = dir.file(newNormals ? "new.ply" : "file.ply");
    const Outcome o = planRunMerge(dir, dir.file("in.ply"), 2, options, out);
    ASSERT_EQ(o.exitCode, 0) << o.err;
    const Counts m = countMesh(out);
    // New normals must give at least 6265 of the 6962 triangles, the file's own fewer than 3481.
    // The wide gap between the limits keeps the two cases apart.
    if (newNormals)
      EXPECT_GE(m.triangles, full * 9 / 10) << m.triangles << " of " << full;
    else
      EXPECT_LT(m.triangles, full / 2) << m.triangles << " of " << full;
  }
}
