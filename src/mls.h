#pragma once

#include <QDialog>

#include "core/processing.h"

namespace Ui {
class MLS;
}

// Asks for the search radius of the moving least squares smoothing. It only
// collects the value; the window runs the smoothing once "Finish" closes it.
class MLS : public QDialog {
  Q_OBJECT

 public:
  explicit MLS(QWidget* parent = nullptr);
  ~MLS() override;

  void setParameters(const core::SmoothingParams& params);
  // The parameters as the box holds them.
  core::SmoothingParams parameters() const;
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 private slots:
  void on_pushButton_pressed();
  void on_pushButtonDefaults_clicked();

 private:
  Ui::MLS* ui;
  core::SmoothingParams shown;  // the values the box does not hold
  bool finishPressed = false;
};
