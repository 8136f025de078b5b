#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace cli {

// Shows how far a run is on a stream (standard error): one line rewritten in
// place when the stream is a terminal, else a line at each further tenth of
// a step, so that logs stay short. A run is a sequence of steps, each a
// part [from, to] of one Job; the percentages shown are of the step.
class ConsoleProgress {
 public:
  explicit ConsoleProgress(std::FILE* out);

  // The Job's observer: the fraction of the whole run and the stage name.
  void show(double fraction, const std::string& stage);
  // The next step covers [from, to] of the run.
  void beginStep(double from, double to);
  // Clears a line shown in place, so that other text can follow; a
  // completed step whose last report fell short of a tenth is shown at 100%.
  void endStep(bool completed);

 private:
  std::FILE* out_;
  bool inPlace_;
  std::mutex mutex_;
  double from_ = 0, to_ = 1;
  int lastShown_ = -1;  // percent (in place) or tenth (lines) last shown
  std::string lastStage_;
  std::size_t lineWidth_ = 0;  // of the line shown in place
};

}  // namespace cli
