#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/job.h"

class QProgressDialog;
class QTimer;
class QWidget;

// Runs one long core operation at a time on a worker thread while the
// window stays live. A step that lasts more than half a second gets a
// progress dialog with its stage, a bar, the time spent and the time left,
// and a Cancel button (Escape works too). The dialog is not modal, so the
// 3D view can still be turned; the caller disables what would change the
// state.
class JobRunner : public QObject {
  Q_OBJECT

 public:
  enum class Outcome { Done, Cancelled, Failed };
  using Work = std::function<void(const core::Progress&)>;

  explicit JobRunner(QWidget* owner);
  ~JobRunner() override;  // cancels a running step and waits for it

  // Runs work and returns when it has ended, keeping the event loop turning
  // meanwhile. Whatever work computes is handed back through its captures;
  // the caller applies it only when the outcome is Done.
  Outcome run(const QString& title, const Work& work);
  // Why the last run failed.
  QString failure() const { return failure_; }
  bool running() const { return worker_.joinable(); }
  // Asks the running step to stop; it ends soon after with Cancelled.
  void cancel();
  // Cancels and blocks until the worker has ended.
  void cancelAndWait();

 signals:
  void ended();  // emitted on the GUI thread by the worker when it is done

 private:
  void showProgress();
  void refreshProgress();

  QWidget* owner_;
  std::thread worker_;
  std::unique_ptr<core::Job> job_;
  QString title_;
  QString failure_;
  QElapsedTimer clock_;
  QPointer<QProgressDialog> dialog_;
  QTimer* ticker_;
  std::mutex stateMutex_;  // guards the two below, written by the worker
  double fraction_ = 0;
  std::string stage_;
};
