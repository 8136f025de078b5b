#include "cli/cancel_on_signal.h"

#include <signal.h>

#include <atomic>

namespace cli {
namespace {

// Only lock-free atomics may be touched from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<core::Job*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);  // inside Job::requestCancel

std::atomic<core::Job*> watchedJob{nullptr};
std::atomic<int> receivedSignal{0};

void setHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

const int kSignals[] = {SIGINT, SIGTERM};
bool handled[NSIG] = {};  // set before the handler is installed

void onSignal(int signal) {
  int none = 0;
  receivedSignal.compare_exchange_strong(none, signal);
  if (core::Job* job = watchedJob.load()) job->requestCancel();
  for (int s : kSignals)
    if (handled[s]) setHandler(s, SIG_DFL);
}

// A signal that was ignored when the process started (a background job of a
// shell without job control) stays ignored.
bool ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

CancelOnSignal::CancelOnSignal(core::Job& job) {
  watchedJob.store(&job);
  for (int signal : kSignals) {
    handled[signal] = !ignored(signal);
    if (handled[signal]) setHandler(signal, onSignal);
  }
}

// The handlers stay: the process is about to exit with the outcome of a
// run that has ended, which a late signal must not turn into a kill.
CancelOnSignal::~CancelOnSignal() {
  watchedJob.store(nullptr);
}

int CancelOnSignal::signal() const {
  return receivedSignal.load();
}

}  // namespace cli
