#pragma once

// One measurement in a child process of its own, so that its peak memory
// is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace bench {

struct Measure {
  double seconds = NAN;
  double peakMiB = 0;
};

// Runs setup then work in a child; only work is timed.
inline Measure inChild(const std::function<void()>& setup, const std::function<void()>& work) {
  using Clock = std::chrono::steady_clock;
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setup();
    auto start = Clock::now();
    work();
    Measure m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    m.peakMiB = usage.ru_maxrss / 1024.0;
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

}  // namespace bench
