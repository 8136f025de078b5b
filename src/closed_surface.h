#pragma once

#include <QDialog>

#include "core/params.h"

namespace Ui {
class ClosedSurface;
}
class ValueCheck;

// Asks for the parameters of the closed (Poisson) surface. It only collects
// them; the window reconstructs once "Finish" closes it.
class ClosedSurface : public QDialog {
  Q_OBJECT

 public:
  explicit ClosedSurface(QWidget* parent = nullptr);
  ~ClosedSurface() override;

  void setParameters(const core::PoissonParams& params);
  // The parameters as the boxes hold them.
  core::PoissonParams parameters() const;
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 private slots:
  void on_pushButton_pressed();
  void on_pushButtonDefaults_clicked();

 private:
  Ui::ClosedSurface* ui;
  ValueCheck* check;
  core::PoissonParams shown;  // the values no box holds
  bool finishPressed = false;
};
