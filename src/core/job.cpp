#include "core/job.h"

#include <algorithm>

#include "core/error.h"

namespace core {

void Job::publish(double fraction, const char* stage) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // The common case, a step too small to show, takes no lock. Stage names
  // are string literals, so the pointer tells a new stage.
  const double last = reported_.load(std::memory_order_relaxed);
  if (stagePointer_.load(std::memory_order_relaxed) == stage && fraction < last + 1e-3 &&
      !(fraction >= 1.0 && last < 1.0))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  fraction = std::max(fraction, reported_.load(std::memory_order_relaxed));  // never back
  if (fraction == reported_.load(std::memory_order_relaxed) &&
      stagePointer_.load(std::memory_order_relaxed) == stage)
    return;
  reported_.store(fraction, std::memory_order_relaxed);
  stagePointer_.store(stage, std::memory_order_relaxed);
  stage_ = stage;
  if (observer_) observer_(fraction, stage_);
}

Progress Progress::part(double from, double to) const {
  Progress sub = *this;
  sub.from_ = from_ + (to_ - from_) * from;
  sub.to_ = from_ + (to_ - from_) * to;
  return sub;
}

void Progress::report(double fraction, const char* stage) const {
  if (!job_) return;
  job_->publish(from_ + (to_ - from_) * std::clamp(fraction, 0.0, 1.0), stage);
}

void Progress::throwIfCancelled() const {
  if (cancelRequested()) throw Error(Error::Kind::Cancelled, "Cancelled.");
}

}  // namespace core
