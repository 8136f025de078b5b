/*
 * Runs work on a thread while run() turns a nested event loop, so the window stays live although
 * the caller waits. The worker leaves its progress in two fields under a mutex, and a timer on the
 * GUI thread copies them into the dialog, so the worker touches no widget. The outcome and failure
 * text need no lock, because they are read only after the join.
 */
#include "job_runner.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>
#include <new>

#include "core/error.h"

namespace {

constexpr int kShowAfterMs = 500;
constexpr int kSteps = 1000;

QString clockText(qint64 ms) {
  // Rounds to the nearest second: 59600 ms becomes 60 s and shows as 1:00, while 5 s is padded to
  // 0:05.
  const qint64 s = (ms + 500) / 1000;
  return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

}  // namespace

JobRunner::JobRunner(QWidget* owner) : QObject(owner), owner_(owner), ticker_(new QTimer(this)) {
  ticker_->setInterval(100);
  connect(ticker_, &QTimer::timeout, this, [this] {
    if (!dialog_ && clock_.elapsed() >= kShowAfterMs) showProgress();
    refreshProgress();
  });
}

JobRunner::~JobRunner() {
  // Destroying a std::thread that is still joinable would end the program.
  cancelAndWait();
}

void JobRunner::cancel() {
  if (job_) job_->requestCancel();
}

void JobRunner::cancelAndWait() {
  cancel();
  if (worker_.joinable()) worker_.join();
}

JobRunner::Outcome JobRunner::run(const QString& title, const Work& work) {
  Q_ASSERT(!running());
  title_ = title;
  failure_.clear();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    fraction_ = 0;
    stage_ = title.toStdString();
  }
  job_ = std::make_unique<core::Job>([this](double fraction, const std::string& stage) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    fraction_ = fraction;
    stage_ = stage;
  });

  Outcome outcome = Outcome::Done;
  QString failure;
  QEventLoop loop;
  // Queued, so quit is handled by the GUI thread inside exec(). Work that ends before the loop has
  // started therefore still stops it.
  connect(this, &JobRunner::ended, &loop, &QEventLoop::quit, Qt::QueuedConnection);
  clock_.start();
  ticker_->start();
  const core::Progress progress(*job_);
  // The locals captured by reference stay alive because run() joins before it returns. No
  // exception may leave this function, or the program would terminate.
  worker_ = std::thread([&, progress] {
    try {
      work(progress);
      // Work that returns normally after a cancel request still counts as cancelled, even if it
      // had finished.
      if (progress.cancelRequested()) outcome = Outcome::Cancelled;
    } catch (const core::Error& e) {
      outcome = e.kind() == core::Error::Kind::Cancelled ? Outcome::Cancelled : Outcome::Failed;
      failure = QString::fromStdString(e.what());
    } catch (const std::bad_alloc&) {
      outcome = Outcome::Failed;
      failure = "There is not enough memory for this step. Nothing was changed.";
    } catch (const std::exception& e) {
      outcome = Outcome::Failed;
      failure = QString::fromStdString(e.what());
    } catch (...) {
      outcome = Outcome::Failed;
      failure = "The step failed for an unknown reason.";
    }
    emit ended();
  });
  loop.exec();
  worker_.join();
  ticker_->stop();
  if (dialog_) {
    dialog_->hide();
    dialog_->deleteLater();
  }
  job_.reset();
  failure_ = outcome == Outcome::Failed ? failure : QString();
  return outcome;
}

void JobRunner::showProgress() {
  dialog_ = new QProgressDialog(owner_);
  dialog_->setObjectName("progressDialog");
  dialog_->setWindowTitle(title_);
  dialog_->setWindowModality(Qt::NonModal);
  // Otherwise the dialog would reset and hide itself on reaching its maximum, while the work may
  // still be running.
  dialog_->setAutoClose(false);
  dialog_->setAutoReset(false);
  dialog_->setRange(0, kSteps);
  dialog_->setMinimumDuration(0);
  dialog_->setMinimumWidth(360);
  connect(dialog_, &QProgressDialog::canceled, this, [this] {
    cancel();
    if (dialog_) dialog_->setLabelText(dialog_->labelText() + "\nCancelling...");
  });
  refreshProgress();
  dialog_->show();
}

void JobRunner::refreshProgress() {
  // After a cancel the text is left alone, so the "Cancelling..." line stays.
  if (!dialog_ || dialog_->wasCanceled()) return;
  double fraction;
  QString stage;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    fraction = fraction_;
    stage = QString::fromStdString(stage_);
  }
  // The estimate below assumes a steady pace: 30 s for a quarter of the work leaves 30 * 0.75 /
  // 0.25 = 90 s, shown as 1:30.
  const qint64 elapsed = clock_.elapsed();
  QString text = stage + "\nElapsed: " + clockText(elapsed);
  // The time left, once the step is far enough along for a fair guess.
  if (fraction >= 0.03 && elapsed >= 1000)
    text +=
        "    Left: about " + clockText(static_cast<qint64>(elapsed * (1 - fraction) / fraction));
  dialog_->setLabelText(text);
  dialog_->setValue(static_cast<int>(fraction * kSteps));
}
