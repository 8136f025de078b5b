#pragma once

#include <QDialog>

#include "core/processing.h"

namespace Ui {
class GF3;
}

// Asks for the seven parameters of the greedy projection triangulation. It
// only collects them; the window reconstructs once "Finish" closes it.
class GF3 : public QDialog {
  Q_OBJECT

 public:
  explicit GF3(QWidget* parent = nullptr);
  ~GF3() override;

  void setParameters(const core::TriangulationParams& params);
  // The parameters as the boxes hold them.
  core::TriangulationParams parameters() const;
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 private slots:
  void on_pushButton_pressed();
  void on_pushButtonDefaults_clicked();

 private:
  Ui::GF3* ui;
  core::TriangulationParams shown;  // the values no box holds
  bool finishPressed = false;
};
