/*
 * Runs the tool at CLI_PATH in a forked child and collects how it ended. start() sends the child's
 * output to two files in the caller's directory and returns its pid; finish() needs that same
 * directory and pid, because it reaps the child, then reads and deletes those files. The file
 * names are fixed, so one directory serves one running tool at a time.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace toolprocess {

pid_t start(const fixtures::TempDir& dir, const std::vector<std::string>& words,
            const std::vector<std::string>& environment, rlim_t addressSpace) {
  std::vector<char*> argv{const_cast<char*>(CLI_PATH)};
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::unsetenv("SLURM_ARRAY_TASK_ID");
    ::unsetenv("SLURM_JOB_ID");
    // putenv keeps the pointer itself; the strings live in the child's copy of memory until execv
    // replaces it.
    for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
    rlimit limit{addressSpace, addressSpace};
    if (addressSpace != RLIM_INFINITY) ::setrlimit(RLIMIT_AS, &limit);
    ::execv(CLI_PATH, argv.data());
    ::_exit(127);
  }
  return pid;
}

Outcome finish(const fixtures::TempDir& dir, pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child still runs; 30000 waits of 10 ms make the five minutes.
  for (int i = 0; i < 30000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the loop already reaped the child, this call gives -1, not 0, and leaves status as the loop
  // set it.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the tool ran for more than five minutes";
  }
  Outcome outcome;
  // A tool ended by SIGKILL gives -9, which no exit code (0 to 255) can equal.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  outcome.out = fixtures::readFile(dir.file(".stdout"));
  outcome.err = fixtures::readFile(dir.file(".stderr"));
  std::remove(dir.file(".stdout").c_str());
  std::remove(dir.file(".stderr").c_str());
  return outcome;
}

}  // namespace toolprocess
