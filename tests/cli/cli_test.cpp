/*
 * Runs the command-line tool as a separate process and judges it from outside: by its exit code,
 * its two output streams and the files it leaves. Every test works in a temporary folder of its
 * own. Short runs go through runCli(), which waits for the end; runs that must be signalled, timed
 * or limited in memory go through startCli() and then finishCli(). One test gives the tool a
 * terminal instead, to see the progress line as a user would. The written surfaces and clouds are
 * read back to check their contents.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <pcl/io/ply_io.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "core/io/ply_reader.h"
#include "support/fixtures.h"
#include "tool_process.h"

namespace {

using toolprocess::Outcome;

// The command goes through a shell that first enters the folder, so relative names in arguments
// mean files there and the shell splits the string into words. Names with spaces or shell
// characters would need quoting by the caller.
Outcome runCli(const fixtures::TempDir& dir, const std::string& arguments) {
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  const std::string command = "cd '" + dir.path() + "' && " + std::string(CLI_PATH) + " " +
                              arguments + " >" + out + " 2>" + err + " </dev/null";
  int status = std::system(command.c_str());
  Outcome outcome;
  // An end that is not a normal exit becomes -1, which matches none of the codes the tests expect.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = fixtures::readFile(out);
  outcome.err = fixtures::readFile(err);
  // The captured streams are deleted before returning, so that a later look at the folder finds
  // only the test's files and what the tool left.
  std::remove(out.c_str());
  std::remove(err.c_str());
  return outcome;
}

// Returns while the tool is still at work, so that the caller can watch its error output or send
// it a signal; finishCli() then collects the outcome. The last argument limits the address space,
// by default not at all.
pid_t startCli(const fixtures::TempDir& dir, const std::vector<std::string>& words,
               rlim_t addressSpace = RLIM_INFINITY) {
  return toolprocess::start(dir, words, {}, addressSpace);
}

Outcome finishCli(const fixtures::TempDir& dir, pid_t pid) {
  return toolprocess::finish(dir, pid);
}

std::string asciiPly(const std::string& body, int vertices) {
  return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices) +
         "\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + body;
}

bool isLink(const std::string& path) {
  struct stat info;
  // lstat looks at the link itself; stat would follow it and describe the target. A path that does
  // not exist counts as no link.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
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
  core::io::PlyCloud mesh = core::io::readPlyCloud(dir.file("mesh.ply"));
  EXPECT_EQ(mesh.cloud->size(), 2000u);
  EXPECT_TRUE(mesh.declaresFaces);

  // A newline is put before the output so that the first line can match too. The pattern asks for
  // the whole line, with nothing else before or after the percentage.
  for (const char* line : {"\nReading: 100%\n", "\nSaving: 100%\n"})
    EXPECT_NE(("\n" + run.err).find(line), std::string::npos) << run.err;

  Outcome points = runCli(dir, "--points-only " EXAMPLE_PLY " " + dir.file("points.ply"));
  ASSERT_EQ(points.exitCode, 0) << points.err;
  // A points-only file must not even declare faces, so the header text is searched rather than the
  // count of faces read.
  EXPECT_EQ(fixtures::readFile(dir.file("points.ply")).find("element face"), std::string::npos);
  EXPECT_EQ(points.err.find("triangulated"), std::string::npos);
}

TEST(Cli, EveryFailureHasItsOwnExitCodeAndLeavesNoFile) {
  fixtures::TempDir dir;
  fixtures::writeFile(dir.file("broken.ply"), "ply\nformat ascii 1.0\nelement vertex 9\n");
  fixtures::writeFile(dir.file("cloud.dat"), "1 2 3\n");
  const std::string out = dir.file("out.ply");
  // The cases fix the meaning of the codes: 2 for a command line that cannot be understood, 3 for
  // input that cannot be read, 4 for a parameter value out of range, 5 for output that cannot be
  // written, 7 for a step that gave no result. The last field is a piece of the message that
  // points at the cause.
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
      {"a name of no known kind", dir.file("cloud.dat") + " " + out, 3, "cloud.dat"},
      {"no neighbours", "--max-neighbors 0 " EXAMPLE_PLY " " + out, 4, "Maximum Nearest Neighbors"},
      {"radius 0", "--radius 0 " EXAMPLE_PLY " " + out, 4, "radius"},
      {"smoothing radius 0", "--smooth 0 " EXAMPLE_PLY " " + out, 4, "--smooth"},
      {"smoothing finds no neighbours", "--smooth 0.0001 " EXAMPLE_PLY " " + out, 7,
       "--smooth auto"},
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
    // Checked after each case rather than once at the end, so a leftover file is blamed on the run
    // that made it.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"broken.ply", "cloud.dat"}));
  }
  EXPECT_EQ(runCli(dir, "--help").exitCode, 0);
  // The version is an answer that was asked for, so it belongs on standard output, where the
  // failures above must write nothing.
  Outcome version = runCli(dir, "--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find("surface-reconstruction-cli "), std::string::npos);
}

// A run never writes over its own input, and its two outputs never over
// each other, however the names are spelled; it fails before any work.
TEST(Cli, RefusesToWriteOverItsOwnFiles) {
  fixtures::TempDir dir;
  ::mkdir(dir.file("sub").c_str(), 0755);
  // The bytes are kept to compare after each run: a name still in place would not show that its
  // contents were overwritten.
  const std::string input = fixtures::readFile(EXAMPLE_PLY);
  fixtures::writeFile(dir.file("in.ply"), input);
  // The link's target is relative, so it is looked up from the folder that holds the link and
  // leads to in.ply beside it.
  ASSERT_EQ(::symlink("in.ply", dir.file("link.ply").c_str()), 0);
  // In the last two cases the output does not exist yet, so the clash must be found from the
  // names: ./out.obj and out.obj are one file though the spelling differs. The folder sub is there
  // so that sub/../in.ply can be resolved.
  const struct {
    const char* name;
    std::string arguments;
    const char* says;
  } cases[] = {
      {"output is the input", "in.ply in.ply", "OUTPUT \"in.ply\" is the input"},
      {"through ./", "in.ply ./in.ply", "the input would be overwritten"},
      {"through ../", "in.ply sub/../in.ply", "the input would be overwritten"},
      {"through a symbolic link", "in.ply link.ply", "OUTPUT \"link.ply\""},
      {"report is the input", "--report in.ply in.ply out.ply", "--report \"in.ply\""},
      {"report is the input by a link", "--report link.ply in.ply out.ply", "is the input"},
      {"report is the output", "--report out.ply in.ply out.ply", "one would overwrite the other"},
      {"report is the output, both new", "--report ./out.obj in.ply out.obj",
       "one would overwrite the other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = runCli(dir, c.arguments);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // The progress text "Reading" must be absent, which shows that the refusal came before the
    // input was loaded.
    EXPECT_EQ(run.err.find("Reading"), std::string::npos) << "work began: " << run.err;
    EXPECT_EQ(fixtures::readFile(dir.file("in.ply")), input);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.ply", "link.ply", "sub"}));
  }
}

// A run that cannot give what was asked says so with its own exit code,
// and a usage that would silently be ignored is refused.
TEST(Cli, AFailedStepIsNeverReportedAsSuccess) {
  fixtures::TempDir dir;
  std::string line;
  // Fifty points on the x axis, from 0 to 4.9 in steps of 0.1: they read well as a cloud but span
  // no surface.
  for (int i = 0; i < 50; ++i) line += std::to_string(i * 0.1) + " 0 0\n";
  const std::string input = dir.file("line.xyz");
  fixtures::writeFile(input, line);
  // Code 7 covers a step that ran and made nothing, code 2 an option without the one it depends
  // on. Outputs are relative names, so they would land in the test's folder and show in the check
  // of its entries.
  const struct {
    const char* name;
    std::string arguments;
    int exitCode;
    const char* says;
  } cases[] = {
      {"no triangles", "--radius 0.0001 " EXAMPLE_PLY " out.ply", 7, "made no triangles"},
      {"no triangles, OBJ", "--radius 0.0001 " EXAMPLE_PLY " out.obj", 7, "--radius auto"},
      {"no closed surface from points on a line", "--method poisson line.xyz out.ply", 7,
       "on a line"},
      {"report without a surface", "--points-only --report r.json " EXAMPLE_PLY " out.xyz", 2,
       "--report"},
      {"trim distance without trim", "--method poisson --trim-spacings 3 " EXAMPLE_PLY " out.ply",
       2, "--trim-spacings is for --trim"},
      {"density trim out of range", "--method poisson --trim-density 1.5 " EXAMPLE_PLY " out.ply",
       4, "density trim"},
      {"report unwritable", "--report gone/r.json " EXAMPLE_PLY " out.ply", 5, "gone/r.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = runCli(dir, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"line.xyz"});
  }
  // The library's own notes during a closed surface never reach standard output.
  Outcome closed =
      runCli(dir, "--method poisson --depth 6 --point-weight 1000 " EXAMPLE_PLY " closed.ply");
  // This run must succeed, or an empty standard output would prove nothing about the notes.
  EXPECT_EQ(closed.exitCode, 0) << closed.err;
  EXPECT_TRUE(closed.out.empty()) << closed.out;
}

TEST(Cli, HostileFilesAndTargetsEndWithTheirExitCode) {
  fixtures::TempDir dir;
  fixtures::writeFile(dir.file("extra.ply"), asciiPly("0 0 0 7\n0 0 0 7\n0 0 0 7\n", 3));
  fixtures::writeFile(dir.file("no-vertices.ply"), asciiPly("", 0));
  // Each vertex has one coordinate that is not finite, so none of the two is usable although both
  // can be parsed.
  fixtures::writeFile(dir.file("all-nan.ply"), asciiPly("nan 0 0\n0 inf 0\n", 2));
  // The rest after the third vertex, "left over" and its newline, is the 10 bytes that the message
  // must count.
  fixtures::writeFile(dir.file("tail.ply"), asciiPly("0 0 0\n1 0 0\n0 1 0\nleft over\n", 3));
  fixtures::writeFile(dir.file("names.csv"), "x,y,z\n0,0,0\n1,0,0\n0,1,0\n");
  fixtures::writeFile(dir.file("-dash.ply"), fixtures::readFile(EXAMPLE_PLY));
  fixtures::writeFile(dir.file("target.ply"), "old");
  ASSERT_EQ(::symlink("target.ply", dir.file("link.ply").c_str()), 0);
  // Opening a fifo for writing normally waits for a reader, and there is none here: a run that
  // simply opened its output would hang.
  ASSERT_EQ(::mkfifo(dir.file("fifo.ply").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.file("folder.ply").c_str(), 0755), 0);
  // Taken once all the fixtures exist, so that every case can be compared with the same list.
  const std::vector<std::string> before = dir.entries();
  const std::string example = EXAMPLE_PLY;

  const struct {
    const char* name;
    std::string arguments;
    int exitCode;
    const char* says;
    const char* writes;  // the file that receives the output, if any
  } cases[] = {
      {"a value too many on each line", "--points-only extra.ply out.ply", 3,
       "line 8 has more values", nullptr},
      {"no vertices", "--points-only no-vertices.ply out.ply", 3,
       "no usable points (it declares no vertices)", nullptr},
      {"only undefined points", "--smooth 0.1 all-nan.ply out.ply", 3,
       "no usable points (all its vertices", nullptr},
      {"data after the vertices", "--points-only tail.ply out.ply", 0,
       "tail.ply has 10 bytes after its declared data", "out.ply"},
      {"a row of column names", "--points-only names.csv out.ply", 0,
       "names.csv: line 1, \"x,y,z\", holds no number; skipped as column names", "out.ply"},
      {"a fifo as the output", "--points-only " + example + " fifo.ply", 5, "not a regular file",
       nullptr},
      {"a folder as the output", "--points-only " + example + " folder.ply", 5, "it is a folder",
       nullptr},
      {"a link as the output", "--points-only " + example + " link.ply", 0, "wrote link.ply",
       "target.ply"},
      {"a name that looks like an option", "--points-only -dash.ply -out.ply", 2,
       "unknown option -dash.ply", nullptr},
      {"the same after --", "--points-only -- -dash.ply -out.ply", 0, "wrote -out.ply", "-out.ply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that writes through the link replaces this content, so each case starts again from
    // "old". That text is no PLY file, so reading target.ply back succeeds only if the run wrote
    // it.
    fixtures::writeFile(dir.file("target.ply"), "old");
    Outcome run = runCli(dir, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    if (c.writes) {
      EXPECT_GT(core::io::readPlyCloud(dir.file(c.writes)).cloud->size(), 0u);
      // An output made by the run is removed to restore the folder; target.ply is one of the
      // fixtures and has to stay.
      if (std::string(c.writes) != "target.ply") std::remove(dir.file(c.writes).c_str());
    }
    EXPECT_EQ(dir.entries(), before);  // nothing left beside, nothing replaced
    EXPECT_TRUE(isLink(dir.file("link.ply")));
  }
  struct stat info;
  // The name alone would not tell a fifo from a regular file put in its place, so the kind is
  // checked too.
  ASSERT_EQ(::stat(dir.file("fifo.ply").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// The input is long enough to smooth that the signal comes while the run is
// on; an existing output is left as it was.
TEST(Cli, ASignalCancelsTheRunAndLeavesNoFile) {
  fixtures::TempDir dir;
  fixtures::PlyBuilder big;
  big.format = fixtures::PlyFormat::BinaryLittle;
  const core::Cloud::Ptr sphere = fixtures::makeSphere(100000, 1.0f);
  for (const auto& p : sphere->points) big.points.push_back({p.x, p.y, p.z});
  fixtures::writeFile(dir.file("big.ply"), big.build());
  // The expected codes follow the shell's convention of 128 plus the signal number: SIGINT is 2
  // and gives 130, SIGTERM is 15 and gives 143. One case starts without an output file, the other
  // with an old one.
  const struct {
    int signal;
    int exitCode;
    const char* existingOutput;
  } cases[] = {{SIGINT, 130, nullptr}, {SIGTERM, 143, "old"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    if (c.existingOutput) fixtures::writeFile(dir.file("out.ply"), c.existingOutput);
    const std::vector<std::string> before = dir.entries();
    const pid_t pid = startCli(
        dir, {"--smooth", "0.001", "--points-only", dir.file("big.ply"), dir.file("out.ply")});
    // Waits until the tool reports that it has read the input, so the signal falls into the work
    // after it. The wait is at most 6000 steps of 10 ms, about a minute; after that the signal is
    // sent anyway.
    for (int i = 0;
         i < 6000 && fixtures::readFile(dir.file(".stderr")).find("read ") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, c.signal);
    Outcome run = finishCli(dir, pid);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find("cancelled"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    // The list was taken after the old output was written, so this covers both cases: no new file
    // where there was none, and no old one lost.
    EXPECT_EQ(dir.entries(), before);
    if (c.existingOutput) EXPECT_EQ(fixtures::readFile(dir.file("out.ply")), c.existingOutput);
  }
}

// Many copies of one position, and coordinates whose squares overflow a
// float, once made the point spacing run for ever, deaf to signals: the run
// now ends, by itself or at the signal.
TEST(Cli, HostileSpacingEndsOrObeysASignal) {
  fixtures::TempDir dir;
  fixtures::PlyBuilder copies, huge;
  copies.format = huge.format = fixtures::PlyFormat::BinaryLittle;
  copies.points.assign(300000, {0, 0, 0});
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j) {
      // A grid of 100 by 100 points, 0.01 apart, gives the cloud some real spacing beside the
      // 300000 copies at the origin.
      copies.points.push_back({0.5f + i * 0.01f, 0.5f + j * 0.01f, 1});
      // Grid neighbours are 2e19 apart; the square, 4e38, is above the largest float, about
      // 3.4e38, so a squared distance becomes infinite although each coordinate is finite.
      if (i < 10 && j < 10) huge.points.push_back({i * 2e19f, j * 2e19f, 1e19f});
    }
  huge.points.push_back({0, 0, 0});
  fixtures::writeFile(dir.file("copies.ply"), copies.build());
  fixtures::writeFile(dir.file("huge.ply"), huge.build());
  for (const char* name : {"copies.ply", "huge.ply"}) {
    SCOPED_TRACE(name);
    const pid_t pid = startCli(dir, {"--points-only", dir.file(name), dir.file("out.ply")});
    for (int i = 0;
         i < 6000 && fixtures::readFile(dir.file(".stderr")).find("read ") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The clock starts at the signal, not at the launch, so the ten seconds measure how fast the
    // run ends once told to.
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    Outcome run = finishCli(dir, pid);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    // Both ends are allowed, since a fast machine may finish first. The output is then removed so
    // that the next file starts without it.
    if (run.exitCode == 0) {  // done before the signal came
      EXPECT_NE(run.err.find("point spacing: "), std::string::npos) << run.err;
      std::remove(dir.file("out.ply").c_str());
    } else {
      EXPECT_EQ(run.exitCode, 143) << run.err;
      EXPECT_NE(run.err.find("cancelled"), std::string::npos) << run.err;
    }
  }
}

// Many copies of one position (a depth camera's missing returns) once made
// the neighbour search of the triangulation quadratic: the whole run ends
// well inside a minute.
TEST(Cli, CopiesOfOnePositionAreTriangulatedInTime) {
  fixtures::TempDir dir;
  fixtures::PlyBuilder copies;
  copies.format = fixtures::PlyFormat::BinaryLittle;
  copies.points.assign(300000, {0, 0, 0});
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j) copies.points.push_back({0.5f + i * 0.01f, 0.5f + j * 0.01f, 1});
  fixtures::writeFile(dir.file("copies.ply"), copies.build());
  // The time includes the start of the process, reading and writing, so the limit holds for the
  // run as a whole.
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid =
      startCli(dir, {"--radius", "auto", dir.file("copies.ply"), dir.file("out.ply")});
  Outcome run = finishCli(dir, pid);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The test is about time, so success is not required: a run that fails must only have said
  // something on the error stream.
  if (run.exitCode == 0)
    EXPECT_NE(run.err.find("wrote "), std::string::npos) << run.err;
  else
    EXPECT_FALSE(run.err.empty());
}

// A header may declare as many vertices as a (sparse) file can hold; when
// they do not fit in memory, the run says so with its own code.
TEST(Cli, RunningOutOfMemoryHasItsOwnExitCode) {
  fixtures::TempDir dir;
  const std::string header =
      "ply\nformat binary_little_endian 1.0\nelement vertex 40000000\nproperty float x\n"
      "property float y\nproperty float z\nend_header\n";
  fixtures::writeFile(dir.file("huge.ply"), header);
  // Each vertex is three floats, 12 bytes, so 40000000 of them need 480000000 bytes. Truncating to
  // a greater length extends the file with zeros that need not take up disk space, and the size
  // then agrees with the header.
  ASSERT_EQ(::truncate(dir.file("huge.ply").c_str(), header.size() + 12 * 40000000LL), 0);
  // The limit, 320 times 2^20, is 335544320 bytes: less than the coordinates alone, so loading
  // them all cannot succeed however much memory the machine has.
  const pid_t pid =
      startCli(dir, {"--points-only", dir.file("huge.ply"), dir.file("out.ply")}, 320u << 20);
  Outcome run = finishCli(dir, pid);
  EXPECT_EQ(run.exitCode, 6) << run.err;
  EXPECT_NE(run.err.find("not enough memory"), std::string::npos) << run.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"huge.ply"});
}

TEST(Cli, ProgressIsOneLineRewrittenOnATerminal) {
  fixtures::TempDir dir;
  const std::string out = dir.file("points.ply");
  int terminal = -1;
  // The child gets a new terminal as its standard streams, so the tool sees a terminal and not a
  // file; the parent reads what it shows from the other end.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // execl returns only when it fails. The child then leaves at once with 127, through _exit, so
  // that it does not go on as a second copy of the test program.
  if (pid == 0) {
    ::execl(CLI_PATH, CLI_PATH, "--points-only", EXAMPLE_PLY, out.c_str(), nullptr);
    ::_exit(127);
  }
  std::string shown;
  char buffer[4096];
  // Reads before waiting for the child, which could otherwise block on a full terminal buffer. On
  // Linux the read fails once the child has closed its end, so an error ends the loop just as an
  // end of file does.
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("\rReading 100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rSaving 100%"), std::string::npos) << shown;
  // The form with a colon is the one written line by line when the error stream is a file, as the
  // first test expects; the two must not mix.
  EXPECT_EQ(shown.find("Reading:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rwrote "), std::string::npos) << shown;  // after the line is cleared
}

// Parameters from the data, the quality report, and the other formats in
// and out.
TEST(Cli, ChoosesParametersFromTheDataAndReportsTheSurface) {
  fixtures::TempDir dir;
  Outcome run = runCli(dir, "--smooth auto --radius auto --report " + dir.file("report.json") +
                                " " EXAMPLE_PLY " " + dir.file("mesh.obj"));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_NE(run.err.find("point spacing: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("smoothing radius from the spacing: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("triangulation from the spacing: radius "), std::string::npos) << run.err;
  const std::string json = fixtures::readFile(dir.file("report.json"));
  // Each key is searched with its quotes, so that "border_edges" is not found inside
  // "largest_border_edges".
  for (const char* key : {"triangles", "border_edges", "borders", "largest_border_edges",
                          "non_manifold_edges", "inconsistent_edges", "pieces",
                          "duplicate_triangles", "unused_points", "point_spacing", "search_radius"})
    EXPECT_NE(json.find(std::string("\"") + key + "\""), std::string::npos) << key << json;
  EXPECT_NE(json.find("\"pieces\": 1"), std::string::npos) << json;
  // The surface went out as OBJ: 2000 vertices and its faces.
  const std::string obj = fixtures::readFile(dir.file("mesh.obj"));
  // This counts the letter, not lines, so it is only a lower bound: each of the 2000 vertex lines
  // has at least one.
  EXPECT_EQ(std::count(obj.begin(), obj.end(), 'v') >= 2000, true);
  EXPECT_NE(obj.find("\nf "), std::string::npos);

  // The OBJ comes back in as a cloud; points alone go out as XYZ; a
  // surface format without a surface is refused.
  Outcome points = runCli(dir, "--points-only " + dir.file("mesh.obj") + " " + dir.file("p.xyz"));
  ASSERT_EQ(points.exitCode, 0) << points.err;
  const std::string xyz = fixtures::readFile(dir.file("p.xyz"));
  // One line for each point shows that the vertices of the OBJ came back complete, with no header
  // or faces written among them.
  EXPECT_EQ(std::count(xyz.begin(), xyz.end(), '\n'), 2000);
  Outcome refused = runCli(dir, "--points-only " EXAMPLE_PLY " " + dir.file("no-surface.stl"));
  EXPECT_EQ(refused.exitCode, 4) << refused.err;
  EXPECT_FALSE(std::ifstream(dir.file("no-surface.stl")).good());
}

namespace {

// The faces and vertices of a PLY surface, as the library reads it.
pcl::PolygonMesh readSurface(const std::string& path) {
  pcl::PolygonMesh mesh;
  // EXPECT, not ASSERT, because ASSERT returns without a value and this function has to return a
  // mesh. After a failed load the caller goes on with what was read, and the test is marked as
  // failed.
  EXPECT_EQ(pcl::io::loadPLYFile(path, mesh), 0) << path;
  return mesh;
}

}  // namespace

TEST(Cli, MakesAClosedSurfaceWithVerticesOfItsOwn) {
  fixtures::TempDir dir;
  Outcome run = runCli(dir, "--method poisson --depth 6 " EXAMPLE_PLY " " + dir.file("closed.ply"));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("closed surface: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the surface is closed"), std::string::npos) << run.err;
  const pcl::PolygonMesh mesh = readSurface(dir.file("closed.ply"));
  // A mesh without faces has no border edges either, so the count of triangles is checked first to
  // give the next line its meaning.
  ASSERT_GT(mesh.polygons.size(), 500u);
  EXPECT_EQ(fixtures::countBorderEdges(mesh.polygons), 0u);
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  EXPECT_NE(vertices.size(), 2000u) << "the vertices are the surface's own";
  for (const auto& p : vertices.points)  // the example is a unit sphere
    ASSERT_NEAR(p.getVector3fMap().norm(), 1.0, 0.03);

  // Code 2 stands for an unknown method, an option given without its method or without its value;
  // code 4 for a value that is understood but not accepted.
  for (const auto& [words, code] :
       std::vector<std::pair<std::string, int>>{{"--method cone", 2},
                                                {"--method poisson --depth 0", 4},
                                                {"--depth 9", 2},
                                                {"--method poisson --depth", 2},
                                                {"--fill-holes 2", 4},
                                                {"--method poisson --samples-per-node 0", 4}}) {
    Outcome refused = runCli(dir, words + " " EXAMPLE_PLY " " + dir.file("refused.ply"));
    EXPECT_EQ(refused.exitCode, code) << words << "\n" << refused.err;
    EXPECT_FALSE(std::ifstream(dir.file("refused.ply")).good()) << words;
  }
}

TEST(Cli, FillsTheHolesOfTheSurfaceUpToTheGivenSize) {
  fixtures::TempDir dir;
  // A sphere with a cap cut away: one hole of some thirty border edges.
  core::Cloud::Ptr sphere = fixtures::makeSphere(2000, 1.0f);
  // The points with y below 0.8 are kept, so the cap taken off a sphere of radius 1 is 0.2 high.
  core::Cloud cut;
  for (const auto& p : sphere->points)
    if (p.y < 0.8f) cut.points.push_back(p);
  fixtures::writeFile(dir.file("cut.xyz"), [&] {
    std::string text;
    for (const auto& p : cut.points)
      text += std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + "\n";
    return text;
  }());
  // Ends with the input and a space: callers put more options before it and the output name after
  // it, so the three runs differ only in the filling.
  const std::string greedy = "--radius 0.25 " + dir.file("cut.xyz") + " ";
  ASSERT_EQ(runCli(dir, greedy + dir.file("open.ply")).exitCode, 0);
  const std::size_t before = fixtures::countBorderEdges(readSurface(dir.file("open.ply")).polygons);
  // At least 20 border edges are needed here, or the limit of 10 in the next run would not be
  // clearly smaller than the hole.
  ASSERT_GE(before, 20u);

  Outcome small = runCli(dir, "--fill-holes 10 " + greedy + dir.file("small.ply"));
  ASSERT_EQ(small.exitCode, 0) << small.err;
  EXPECT_GE(fixtures::countBorderEdges(readSurface(dir.file("small.ply")).polygons), 20u)
      << "the cap's hole is larger than the limit";

  Outcome filled = runCli(dir, "--fill-holes 200 " + greedy + dir.file("filled.ply"));
  ASSERT_EQ(filled.exitCode, 0) << filled.err;
  // The message shows that the filling did the closing; the count of border edges below shows that
  // nothing was left open.
  EXPECT_NE(filled.err.find("Filled"), std::string::npos) << filled.err;
  const pcl::PolygonMesh mesh = readSurface(dir.file("filled.ply"));
  EXPECT_EQ(fixtures::countBorderEdges(mesh.polygons), 0u) << filled.err;
  // The points stay first, where they were; the filling adds after them.
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  ASSERT_GE(vertices.size(), cut.size());
  // The comparison is with the unfilled result, not with the cloud in memory: std::to_string wrote
  // six decimals, so the points the tool read may differ slightly from those, and the check is for
  // exact equality.
  const core::io::PlyCloud open = core::io::readPlyCloud(dir.file("open.ply"));
  for (std::size_t i = 0; i < cut.size(); ++i)
    ASSERT_EQ(vertices[i].getVector3fMap(), open.cloud->points[i].getVector3fMap()) << i;
}
