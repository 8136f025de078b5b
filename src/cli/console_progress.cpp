/*
 * Turns fractions of the whole run into percentages of the current step and prints only what is
 * new. beginStep sets the range and forgets what was shown, show rescales each report to that
 * range, and endStep finishes the output. One mutex guards this state across all three.
 */
#include "cli/console_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace cli {

ConsoleProgress::ConsoleProgress(std::FILE* out)
    : out_(out), inPlace_(::isatty(::fileno(out)) == 1) {}

void ConsoleProgress::beginStep(double from, double to) {
  std::lock_guard<std::mutex> lock(mutex_);
  from_ = from;
  to_ = to;
  lastShown_ = -1;
  lastStage_.clear();
}

void ConsoleProgress::show(double fraction, const std::string& stage) {
  std::lock_guard<std::mutex> lock(mutex_);
  // In a step over [0.5, 0.9], a fraction of 0.7 shows as 50%. An empty range counts as complete,
  // which avoids dividing by zero.
  const double local = to_ > from_ ? std::clamp((fraction - from_) / (to_ - from_), 0.0, 1.0) : 1.0;
  if (inPlace_) {
    const int percent = static_cast<int>(std::floor(local * 100));
    if (percent == lastShown_ && stage == lastStage_) return;
    char line[128];
    // snprintf returns the untruncated length, or a negative value on error, hence the clamp to
    // 0..127.
    int width = std::snprintf(line, sizeof line, "%s %3d%%", stage.c_str(), percent);
    width = std::clamp(width, 0, static_cast<int>(sizeof line) - 1);
    // Spaces over what is left of a longer line before.
    std::fprintf(out_, "\r%s%*s", line,
                 static_cast<int>(lineWidth_ - std::min<std::size_t>(lineWidth_, width)), "");
    std::fflush(out_);
    lineWidth_ = std::max<std::size_t>(lineWidth_, static_cast<std::size_t>(width));
    lastShown_ = percent;
  } else {
    const int tenth = static_cast<int>(std::floor(local * 10 + 1e-9));
    // lastShown_ starts at -1, so 0% needs its own test.
    if (tenth <= lastShown_ || tenth == 0) return;
    std::fprintf(out_, "%s: %d%%\n", stage.c_str(), tenth * 10);
    lastShown_ = tenth;
  }
  lastStage_ = stage;
}

void ConsoleProgress::endStep(bool completed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (completed && !inPlace_ && lastShown_ > 0 && lastShown_ < 10)
    std::fprintf(out_, "%s: 100%%\n", lastStage_.c_str());
  if (inPlace_ && lineWidth_ > 0) {
    std::fprintf(out_, "\r%*s\r", static_cast<int>(lineWidth_), "");
    std::fflush(out_);
  }
  lineWidth_ = 0;
}

}  // namespace cli
