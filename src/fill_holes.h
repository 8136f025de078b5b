#pragma once

#include <QDialog>

#include "core/params.h"

namespace Ui {
class FillHoles;
}
class ValueCheck;

// Asks how large a hole of the surface may be to be filled. It only
// collects the value; the window fills once "Finish" closes it.
class FillHoles : public QDialog {
  Q_OBJECT

 public:
  explicit FillHoles(QWidget* parent = nullptr);
  ~FillHoles() override;

  void setParameters(const core::HoleFillingParams& params);
  core::HoleFillingParams parameters() const;
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 private slots:
  void on_pushButton_pressed();
  void on_pushButtonDefaults_clicked();

 private:
  Ui::FillHoles* ui;
  ValueCheck* check;
  core::HoleFillingParams shown;  // the values no box holds
  bool finishPressed = false;
};
