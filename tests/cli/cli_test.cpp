#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "core/ply_reader.h"
#include "support/fixtures.h"

namespace {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

Outcome runCli(const fixtures::TempDir& dir, const std::string& arguments) {
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  const std::string command =
      std::string(CLI_PATH) + " " + arguments + " >" + out + " 2>" + err + " </dev/null";
  int status = std::system(command.c_str());
  Outcome outcome;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = fixtures::readFile(out);
  outcome.err = fixtures::readFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return outcome;
}

}  // namespace

TEST(Cli, ReconstructsTheShippedExample) {
  fixtures::TempDir dir;
  Outcome run = runCli(dir, "--smooth 0.1 --radius 0.2 " EXAMPLE_PLY " " + dir.file("mesh.ply"));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("read "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("2000 points"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("smoothed: 2000 points"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("triangulated: "), std::string::npos) << run.err;
  core::PlyCloud mesh = core::readPlyCloud(dir.file("mesh.ply"));
  EXPECT_EQ(mesh.cloud->size(), 2000u);
  EXPECT_TRUE(mesh.declaresFaces);

  Outcome points = runCli(dir, "--points-only " EXAMPLE_PLY " " + dir.file("points.ply"));
  ASSERT_EQ(points.exitCode, 0) << points.err;
  EXPECT_EQ(fixtures::readFile(dir.file("points.ply")).find("element face"), std::string::npos);
  EXPECT_EQ(points.err.find("triangulated"), std::string::npos);
}

TEST(Cli, EveryFailureHasItsOwnExitCodeAndLeavesNoFile) {
  fixtures::TempDir dir;
  fixtures::writeFile(dir.file("broken.ply"), "ply\nformat ascii 1.0\nelement vertex 9\n");
  fixtures::writeFile(dir.file("cloud.txt"), "1 2 3\n");
  const std::string out = dir.file("out.ply");
  const struct {
    const char* name;
    std::string arguments;
    int exitCode;
    const char* says;
  } cases[] = {
      {"no files", "", 2, "expected"},
      {"unknown option", "--fast " EXAMPLE_PLY " " + out, 2, "--fast"},
      {"not a number", "--radius wide " EXAMPLE_PLY " " + out, 2, "--radius"},
      {"missing value", EXAMPLE_PLY " " + out + " --mu", 2, "--mu"},
      {"missing input", dir.file("none.ply") + " " + out, 3, "none.ply"},
      {"malformed input", dir.file("broken.ply") + " " + out, 3, "broken.ply"},
      {"not a PLY name", dir.file("cloud.txt") + " " + out, 3, "cloud.txt"},
      {"no neighbours", "--max-neighbors 0 " EXAMPLE_PLY " " + out, 4, "Maximum Nearest Neighbors"},
      {"radius 0", "--radius 0 " EXAMPLE_PLY " " + out, 4, "radius"},
      {"smoothing radius 0", "--smooth 0 " EXAMPLE_PLY " " + out, 4, "--smooth"},
      {"smoothing finds no neighbours", "--smooth 0.0001 " EXAMPLE_PLY " " + out, 4, "smoothing"},
      {"output folder missing", std::string(EXAMPLE_PLY " ") + dir.file("gone/out.ply"), 5,
       "gone/out.ply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = runCli(dir, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n') >= 1, true);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"broken.ply", "cloud.txt"}));
  }
  EXPECT_EQ(runCli(dir, "--help").exitCode, 0);
  Outcome version = runCli(dir, "--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find("surface-reconstruction-cli "), std::string::npos);
}
