#include "mls.h"

#include <pcl/common/io.h>

#include "busy_cursor.h"
#include "core/processing.h"
#include "ui_mls.h"

MLS::MLS(QWidget* parent) : QDialog(parent), ui(new Ui::MLS) {
  ui->setupUi(this);
  setWindowTitle("Moving Least Squares");
  ui->doubleSpinBoxSearchRadius->setValue(0.03);
  ui->doubleSpinBoxSearchRadius->setMaximum(1000);
  cloud.reset(new core::Cloud);
}

MLS::~MLS() {
  delete ui;
}

void MLS::setCloud(core::Cloud::Ptr input) {
  core::copyCloud(*input, *cloud);
}

core::Cloud::Ptr MLS::getCloud() {
  return cloud;
}

core::SmoothingParams MLS::parameters() const {
  core::SmoothingParams params;
  params.searchRadius = ui->doubleSpinBoxSearchRadius->value();
  return params;
}

void MLS::on_pushButton_pressed() {
  BusyCursor busy;
  try {
    core::Cloud::Ptr smoothed = core::smoothCloud(*cloud, parameters());
    core::copyCloud(*smoothed, *cloud);
    error.clear();
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  }
}
