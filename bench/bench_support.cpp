/*
 * Times work in forked children and prints the figures beside a reference. median() repeats
 * inChild(), which runs the setup untimed, then the work, and sends one Measure back through a
 * pipe. During the work result() reaches that Measure through the pointer current, which stays
 * null in the parent. runProgram() fills the same structure for an outside program from the
 * kernel's accounting. A failed run is marked by NaN seconds, which carries through into the
 * printed ratios.
 */
#include "bench_support.h"

#include <pcl/features/normal_3d.h>
#include <pcl/search/kdtree.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "core/error.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

Measure* current = nullptr;

double processCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

void result(double value, std::uint64_t digest) {
  // Work called outside inChild, such as directly in the parent, has nowhere to report to and is
  // ignored.
  if (!current) return;
  current->value = value;
  current->digest = digest;
}

std::uint64_t hashBytes(const void* data, std::size_t size, std::uint64_t seed) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // Passing one call's hash as the next call's seed gives the same value as hashing both blocks
  // joined; an empty block returns the seed unchanged.
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ bytes[i]) * 1099511628211ull;
  return seed;
}

Measure runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& errorLog) {
  // Built before the fork, from pointers into program and args, which outlive the call. execvp
  // needs the closing null.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(errorLog.empty() ? "/dev/null" : errorLog.c_str(), "w", stderr)) _exit(127);
    execvp(program.c_str(), argv.data());
    // Reached only when execvp fails; the nonzero status becomes NaN in the parent. _exit keeps
    // the child from flushing its copy of the parent's output buffers.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 accounts for this child alone, where RUSAGE_CHILDREN would mix in those waited for
  // earlier.
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  // Linux gives ru_maxrss in KiB, so 2048 becomes 2 MiB.
  m.peakMiB = usage.ru_maxrss / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.seconds = NAN;
  return m;
}

Measure inChild(const std::function<void()>& setup, const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Changes made by the setup and the work stay in the child. The setup's time is left out, but
    // its memory counts towards the peak, which covers the child's whole life.
    setup();
    Measure m;
    current = &m;
    const double cpuStart = processCpuSeconds();
    auto start = Clock::now();
    work();
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpuSeconds = processCpuSeconds() - cpuStart;
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    m.peakMiB = usage.ru_maxrss / 1024.0;
    // The raw bytes can cross because Measure holds plain numbers only. At 40 bytes it fits the
    // pipe's buffer, so the child never waits for the reader.
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  // The parent must drop its write end before reading, or a child that dies without reporting
  // would leave the read waiting for ever.
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m.seconds = NAN;
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return m;
}

Measure median(int runs, const std::function<void()>& setup, const std::function<void()>& work) {
  std::vector<Measure> all;
  for (int i = 0; i < runs; ++i) all.push_back(inChild(setup, work));
  std::sort(all.begin(), all.end(),
            [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  // Returns one whole run, so processor time and peak belong to the run of median wall time. Three
  // runs give index 1, two give the slower; runs must be at least 1.
  return all[all.size() / 2];
}

void cpuRow(const Measure& ours, const Measure& reference) {
  std::printf("%-44s ours %7.3f s         | %-26s %7.3f s         | %5.2fx\n",
              "  processor time, all threads", ours.cpuSeconds, "", reference.cpuSeconds,
              reference.cpuSeconds / ours.cpuSeconds);
}

double worstCancelLatency(const std::function<void(const core::Progress&)>& run) {
  const auto start = Clock::now();
  // An uncancelled run sets the scale: if it takes 10 s, the cancels come at 1.5, 5 and 8.5 s.
  // Each gets a fresh Job, as a cancelled one would not do for the next.
  run(core::Progress());
  const double whole = std::chrono::duration<double>(Clock::now() - start).count();
  double worst = 0;
  for (double at : {0.15, 0.5, 0.85}) {
    core::Job job;
    std::thread worker([&] {
      try {
        run(core::Progress(job));
      } catch (const core::Error&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(at * whole));
    const auto asked = Clock::now();
    job.requestCancel();
    worker.join();
    worst = std::max(worst, std::chrono::duration<double>(Clock::now() - asked).count());
  }
  return worst;
}

bool targetsApply = true;

void row(const char* task, const Measure& ours, const Measure& reference, const char* refName,
         double target) {
  // Above 1 means ours is faster: 6 s against 2 s is 3.00x. A NaN ratio fails the comparison below
  // and prints MISSED.
  double ratio = reference.seconds / ours.seconds;
  std::printf("%-44s ours %7.3f s %7.0f MiB | %-26s %7.3f s %7.0f MiB | %5.2fx", task, ours.seconds,
              ours.peakMiB, refName, reference.seconds, reference.peakMiB, ratio);
  if (target > 0 && targetsApply)
    std::printf("  (target %.0fx: %s)", target, ratio >= target ? "met" : "MISSED");
  std::printf("\n");
  std::fflush(stdout);
}

core::Cloud::Ptr sampleSurfaces(std::size_t count, unsigned seed, double noiseDeviation) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, noiseDeviation);
  core::Cloud::Ptr cloud(new core::Cloud);
  cloud->points.reserve(count);
  while (cloud->points.size() < count) {
    double u = 2 * M_PI * unit(random), v = 2 * M_PI * unit(random);
    // Every third point goes to the sphere. A rejected torus try leaves the size unchanged, so the
    // loop tries the torus again.
    if (cloud->points.size() % 3 == 0) {  // sphere of radius 0.5 at x = 2
      // Drawing the height z evenly spreads points evenly over a sphere; drawing the angle evenly
      // would crowd the poles.
      double z = 2 * unit(random) - 1, r = std::sqrt(1 - z * z), s = 0.5 + noise(random);
      cloud->points.emplace_back(2 + s * r * std::cos(u), s * r * std::sin(u), s * z);
      continue;
    }
    const double R = 1.0, rr = 0.3 + noise(random);  // torus, accepted by area
    // The torus has more area on its outer side: at v = 0 every try is kept, at v = pi only 0.7 /
    // 1.3, about 54%.
    if (unit(random) > (R + 0.3 * std::cos(v)) / (R + 0.3)) continue;
    cloud->points.emplace_back((R + rr * std::cos(v)) * std::cos(u),
                               (R + rr * std::cos(v)) * std::sin(u), rr * std::sin(v));
  }
  cloud->width = static_cast<std::uint32_t>(count);
  cloud->height = 1;
  return cloud;
}

double sampleSpacing(std::size_t count) {
  // The area is about 14.99, so a million points give 0.00387. The radii must match those in
  // sampleSurfaces.
  const double area = 4 * M_PI * M_PI * 1.0 * 0.3 + 4 * M_PI * 0.5 * 0.5;  // torus + sphere
  return std::sqrt(area / static_cast<double>(count));
}

core::NormalCloud plainNormals(const core::Cloud::Ptr& cloud) {
  pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> n;
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
  tree->setInputCloud(cloud);
  n.setInputCloud(cloud);
  n.setSearchMethod(tree);
  // The same 20 neighbours that main asks of our core; change both together.
  n.setKSearch(20);
  core::NormalCloud normals;
  n.compute(normals);
  return normals;
}

void loadNote() {
  // The zeros are printed when the load file cannot be read.
  double load[3] = {0, 0, 0};
  std::ifstream in("/proc/loadavg");
  in >> load[0] >> load[1] >> load[2];
  std::printf("machine load (1, 5, 15 min): %.2f %.2f %.2f on %u cores\n", load[0], load[1],
              load[2], std::thread::hardware_concurrency());
}

}  // namespace bench
