#pragma once

#include <QDialog>
#include <QString>

#include "core/cloud.h"
#include "core/processing.h"

namespace Ui {
class MLS;
}

// Asks for the search radius and smooths its own copy of a cloud with
// moving least squares when "Finish" is pressed.
class MLS : public QDialog {
  Q_OBJECT

 public:
  explicit MLS(QWidget* parent = nullptr);
  ~MLS() override;

  void setCloud(core::Cloud::Ptr input);
  core::Cloud::Ptr getCloud();
  // The parameters as the box holds them.
  core::SmoothingParams parameters() const;
  // Why the last run failed; empty when it did not.
  QString getError() const { return error; }

 private slots:
  void on_pushButton_pressed();

 private:
  Ui::MLS* ui;
  core::Cloud::Ptr cloud;
  QString error;
};
