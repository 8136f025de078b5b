#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace core {

// The control of one long operation, shared between the caller that starts
// it and the operation itself: a cancel request, and an observer that hears
// how far the operation is. Safe to use from any thread.
class Job {
 public:
  // Called with the fraction of the whole run done (0 to 1, never going
  // back) and the name of the current stage; calls never overlap.
  using Observer = std::function<void(double fraction, const std::string& stage)>;

  Job() = default;
  explicit Job(Observer observer) : observer_(std::move(observer)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  void requestCancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelRequested() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  friend class Progress;
  void publish(double fraction, const char* stage);

  Observer observer_;
  std::atomic<bool> cancelled_{false};
  std::atomic<double> reported_{-1.0};
  std::atomic<const char*> stagePointer_{nullptr};
  std::mutex mutex_;  // one observer call at a time
  std::string stage_;
};

// What a long operation is handed: a view on a Job that covers a part
// [from, to] of the whole run, so that an operation called from another
// reports inside its caller's share. A default Progress watches nothing and
// is never cancelled. Cheap to copy and to call from several threads.
class Progress {
 public:
  Progress() = default;
  explicit Progress(Job& job) : job_(&job) {}

  // The part [from, to] (fractions of this part) of the work.
  Progress part(double from, double to) const;

  // Reports the fraction (0 to 1) of this part done, in the named stage (a
  // string literal).
  // Reports are passed on only when they move the bar by a thousandth or
  // change the stage, so calling often costs little.
  void report(double fraction, const char* stage) const;

  bool cancelRequested() const noexcept { return job_ && job_->cancelRequested(); }
  // Throws Error of kind Cancelled once a cancel has been asked for.
  void throwIfCancelled() const;

 private:
  Job* job_ = nullptr;
  double from_ = 0;
  double to_ = 1;
};

}  // namespace core
