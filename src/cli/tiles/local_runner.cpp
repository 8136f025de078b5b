/*
 * Reconstructs a cloud on one machine with a child process for each tile: it plans into a
 * temporary folder, keeps up to `jobs` children running until all have ended, then merges their
 * parts. The map of running children and the list of busy slots describe the same processes and
 * must change together. On a failure or a cancel the children are stopped while the folder still
 * exists, because it is declared outside the try block and goes last.
 */
#include "cli/tiles/local_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/io/file_formats.h"
#include "core/io/replace_file.h"

namespace cli::tiles {
namespace {

// A folder that is removed with everything in it when the run ends.
class TemporaryFolder {
 public:
  // For "/data/a.ply" the pattern is "/data/.tiles-XXXXXX"; a path without a slash uses the
  // current folder, and one directly under the root uses "/". mkdtemp writes the real name over
  // the X's in place, so `pattern` is the folder's path afterwards.
  explicit TemporaryFolder(const std::string& beside) {
    const std::string target = core::io::resolveSaveTarget(beside);
    const std::size_t slash = target.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string pattern = (parent.empty() ? std::string("/") : parent) + "/.tiles-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw core::Error(core::Error::Kind::Output, "Cannot make a folder for the tiles beside \"" +
                                                       beside + "\": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TemporaryFolder() {
    if (DIR* folder = ::opendir(path_.c_str())) {
      // The names are gathered first and removed after closedir, so the folder does not change
      // while it is being read. unlink does not remove subfolders and rmdir needs an empty folder,
      // so everything put in here has to be a plain file directly inside it.
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          names.push_back(path_ + "/" + entry->d_name);
      ::closedir(folder);
      for (const auto& name : names) ::unlink(name.c_str());
    }
    ::rmdir(path_.c_str());
  }
  // Not copyable, because a copy's destructor would remove the folder while the other still uses
  // it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The tile processes running, by process id: their tile and processor slot.
struct Running {
  std::uint32_t tile;
  unsigned slot;
};

// Starts `tile-run DIR INDEX` of this executable, its output into the tile's
// log, bound to the processors of its slot.
pid_t startTile(const std::string& dir, std::uint32_t tile, unsigned slot, unsigned slots) {
  // The strings, the arguments and the processor set are all made before the fork: the child must
  // not allocate memory, since another thread may have held the allocator's lock at that moment.
  const std::string index = std::to_string(tile);
  const std::string log = dir + "/tile-" + index + ".log";
  const char* argv[] = {"surface-reconstruction-cli", "tile-run", dir.c_str(), index.c_str(),
                        nullptr};
  // hardware_concurrency() may return 0 when it cannot tell, and the divisions below need at least
  // 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // With as many slots as cores or more, each slot gets one core, going round again: slot 9 on 8
  // cores gets core 1.
  if (slots >= cores) {
    CPU_SET(slot % cores, &set);
  } else {
    // Whole-number division shares out the cores without gaps or overlaps: 3 slots on 8 cores get
    // 0-1, 2-4 and 5-7.
    for (unsigned c = slot * cores / slots; c < (slot + 1) * cores / slots; ++c) CPU_SET(c, &set);
  }
  const pid_t pid = ::fork();
  // If the exec fails, the child leaves with 127, which runLocally sees as a failed tile.
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    ::sched_setaffinity(0, sizeof set, &set);
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (pid < 0)
    throw core::Error(core::Error::Kind::Output,
                      std::string("Cannot start a tile process: ") + std::strerror(errno));
  return pid;
}

// Gives the end of a log for an error message; a file that cannot be opened gives an empty text.
std::string lastLines(const std::string& path, std::size_t lines) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  std::size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    // Starts at `at - 2` to step over the line break that ends the current line. For "a\nb\nc\n"
    // and 2 lines, `at` goes from 6 to 4 to 2, which leaves "b\nc\n". When `at` is 1 the
    // subtraction wraps round, and the comparison turns it into 0.
    at = text.find_last_of('\n', at - 2 < text.size() ? at - 2 : 0);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
    ++at;
  }
  return text.substr(at);
}

void stopAll(std::map<pid_t, Running>& running) {
  // All are signalled before any is waited for, so they wind down at the same time.
  for (const auto& [pid, r] : running) ::kill(pid, SIGTERM);
  for (const auto& [pid, r] : running) {
    int status = 0;
    // A tile process stops at its next check; one that does not is ended.
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Each child has up to 200 waits of 25 ms, about 5 seconds. For one already collected in the
    // loop waitpid returns -1 and not 0, so only a child still running is killed.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  running.clear();
}

}  // namespace

void runLocally(const LocalRun& run, core::Job& job, ConsoleProgress& console) {
  const core::Progress progress(job);
  // The merge makes these checks too, but only after every tile has been computed.
  if (!core::io::saveFormatForPath(run.output))
    throw core::Error(core::Error::Kind::Output,
                      "Cannot write \"" + run.output + "\": its kind is not known by its name");
  core::io::checkSaveTarget(run.output);
  if (!run.reportPath.empty()) core::io::checkSaveTarget(run.reportPath);
  TemporaryFolder folder(run.output);
  const std::string& dir = folder.path();

  console.beginStep(0, 0.15);
  const core::tiles::TilePlan plan =
      core::tiles::planTiles(run.input, dir, run.count, run.tileOptions, progress.part(0, 0.15));
  console.endStep(true);
  const auto tiles = static_cast<std::uint32_t>(plan.tiles.size());
  // More processes than tiles would only make each slot's share of the processors smaller.
  const unsigned jobs = std::max(1u, std::min(run.jobs, tiles));
  std::fprintf(stderr, "planned %u tiles of %llu points (buffer %g); running %u at a time\n", tiles,
               static_cast<unsigned long long>(plan.points), plan.buffer, jobs);

  console.beginStep(0.15, 0.85);
  const core::Progress tileProgress = progress.part(0.15, 0.85);
  std::map<pid_t, Running> running;
  std::vector<bool> slotBusy(jobs, false);
  std::uint32_t next = 0, done = 0;
  try {
    while (done < tiles) {
      progress.throwIfCancelled();
      while (running.size() < jobs && next < tiles) {
        // Fewer children than `jobs` means that a slot is free, so this search always ends inside
        // the list.
        unsigned slot = 0;
        while (slotBusy[slot]) ++slot;
        const pid_t pid = startTile(dir, next, slot, jobs);
        slotBusy[slot] = true;
        running[pid] = {next++, slot};
      }
      int status = 0;
      // Does not block, so the loop comes back to the cancel check about every 20 ms even when no
      // tile ends.
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const auto it = running.find(pid);
      if (it == running.end()) continue;
      const Running ended = it->second;
      running.erase(it);
      slotBusy[ended.slot] = false;
      // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // 130 and 143 are 128 plus SIGINT and SIGTERM. If this run was cancelled too, the cancel is
      // reported; if not, the code counts as a failure of the tile.
      if (code == 130 || code == 143) progress.throwIfCancelled();
      if (code != 0) {
        const std::string log = dir + "/tile-" + std::to_string(ended.tile) + ".log";
        std::fprintf(stderr, "%s", lastLines(log, 5).c_str());
        throw core::Error(code == 3   ? core::Error::Kind::Input
                          : code == 4 ? core::Error::Kind::Parameter
                                      : core::Error::Kind::Output,
                          "tile " + std::to_string(ended.tile) + " failed (exit code " +
                              std::to_string(code) + "); no output was written");
      }
      ++done;
      tileProgress.report(static_cast<double>(done) / tiles, "Tiles");
    }
  } catch (...) {
    stopAll(running);
    console.endStep(false);
    throw;
  }
  console.endStep(true);
  std::fprintf(stderr, "reconstructed %u tiles\n", tiles);
  // Has to run while `folder` is in scope, since the parts it joins lie there.
  mergeAndSave(dir, run.output, run.reportPath, progress, console, 0.85, 1);
}

}  // namespace cli::tiles
