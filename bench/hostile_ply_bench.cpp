// What hostile PLY files cost the reader: peak memory and time of files
// whose header promises far more than they hold, and how soon a cancel
// stops a read. Each case runs in a child process of its own, so that its
// peak memory is its own. The large files are sparse: they take no disk.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = NAN;
  double peakMiB = NAN;
  char outcome[160] = "";
};

Measure inChild(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    const auto start = Clock::now();
    const std::string outcome = work();
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    m.peakMiB = usage.ru_maxrss / 1024.0;
    std::snprintf(m.outcome, sizeof m.outcome, "%s", outcome.c_str());
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m.seconds = NAN;
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return m;
}

// Reads the file; what came of it, in a few words.
std::string readOutcome(const std::string& path) {
  try {
    const core::io::PlyCloud read = core::io::readPlyCloud(path);
    return std::to_string(read.cloud->size()) + " points";
  } catch (const core::Error& e) {
    std::string what = e.what();
    const std::size_t colon = what.find("\": ");
    return "refused: " + (colon == std::string::npos ? what : what.substr(colon + 3));
  }
}

// A header, a few bytes of body, and then a hole up to `size` bytes.
void writeSparse(const std::string& path, const std::string& start, long long size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << start;
  }
  if (truncate(path.c_str(), size) != 0) std::perror("truncate");
}

void row(const char* name, const Measure& m) {
  std::printf("%-52s %8.3f s %8.0f MiB  %s\n", name, m.seconds, m.peakMiB, m.outcome);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "build/bench-data";
  std::printf("%-52s %10s %12s  %s\n", "case", "time", "peak memory", "outcome");

  // 200M vertices promised, garbage on the second line; the file is as large
  // as 200M short lines would be, so the size check lets it through.
  const std::string garbage = folder + "/hostile-200M-ascii.ply";
  writeSparse(garbage,
              "ply\nformat ascii 1.0\nelement vertex 200000000\nproperty float x\n"
              "property float y\nproperty float z\nend_header\n1 2 3\nnot a number\n",
              1300000000LL);
  row("ASCII, 200M vertices declared, line 2 garbage",
      inChild([&] { return readOutcome(garbage); }));
  unlink(garbage.c_str());

  // 8,192 vertices of 40,000 unused doubles around x, y and z.
  const std::string wide = folder + "/hostile-wide-binary.ply";
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 8192\n";
  for (int i = 0; i < 20000; ++i) header += "property double a" + std::to_string(i) + "\n";
  header += "property float x\nproperty float y\nproperty float z\n";
  for (int i = 0; i < 20000; ++i) header += "property double b" + std::to_string(i) + "\n";
  header += "end_header\n";
  writeSparse(wide, header, static_cast<long long>(header.size()) + 8192LL * (40000 * 8 + 12));
  row("binary, 8,192 vertices of 40,000 doubles (2.6 GB)",
      inChild([&] { return readOutcome(wide); }));
  unlink(wide.c_str());

  // A cancel during the read of 1M points: how long until the read gives up.
  const std::string million = folder + "/cancel-1M-ascii.ply";
  {
    core::Cloud cloud;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1, 1);
    for (int i = 0; i < 1000000; ++i) cloud.points.emplace_back(value(random), value(random), 0);
    core::io::writeAsciiPly(million, cloud, {});
  }
  // In a child: prepares, then runs work on a thread, asks for a cancel
  // after `after` seconds and tells how long the work took to stop from then.
  auto cancelled = [](double after, const std::function<void()>& prepare,
                      const std::function<void(const core::Progress&)>& work) {
    return inChild([&] {
      prepare();
      core::Job job;
      std::atomic<double> stopped{0};
      std::thread worker([&] {
        try {
          work(core::Progress(job));
        } catch (const core::Error&) {
        }
        stopped = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
      });
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
      const double asked = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
      job.requestCancel();
      worker.join();
      char text[80];
      std::snprintf(text, sizeof text, "stopped %.1f ms after the request",
                    std::max(0.0, stopped - asked) * 1000);
      return std::string(text);
    });
  };
  for (const int ms : {0, 20, 50})
    row(("read ASCII 1M points, cancel after " + std::to_string(ms) + " ms").c_str(),
        cancelled(
            ms / 1000.0, [] {},
            [&](const core::Progress& progress) { core::io::readPlyCloud(million, progress); }));
  unlink(million.c_str());

  const std::string saved = folder + "/cancel-save.ply";
  core::Cloud cloud;
  std::vector<pcl::Vertices> triangles;
  auto makeMesh = [&] {
    for (int i = 0; i < 1000000; ++i) cloud.points.emplace_back(i * 1e-6f, 0.5f, -0.25f);
    triangles.resize(2000000);
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      const int i = static_cast<int>(t % 999998);
      triangles[t].vertices = {i, i + 1, i + 2};
    }
  };
  for (const int ms : {20, 100})
    row(("save 1M points + 2M triangles, cancel after " + std::to_string(ms) + " ms").c_str(),
        cancelled(ms / 1000.0, makeMesh, [&](const core::Progress& progress) {
          core::io::writeAsciiPly(saved, cloud, triangles, {}, progress);
        }));
  unlink(saved.c_str());
  return 0;
}
