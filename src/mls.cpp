#include "mls.h"

#include "ui_mls.h"

MLS::MLS(QWidget* parent) : QDialog(parent), ui(new Ui::MLS) {
  ui->setupUi(this);
  setWindowTitle("Moving Least Squares");
  ui->doubleSpinBoxSearchRadius->setMaximum(1000);
  setParameters(core::SmoothingParams());
}

MLS::~MLS() {
  delete ui;
}

void MLS::setParameters(const core::SmoothingParams& params) {
  shown = params;
  ui->doubleSpinBoxSearchRadius->setValue(params.searchRadius);
}

core::SmoothingParams MLS::parameters() const {
  core::SmoothingParams params = shown;
  params.searchRadius = ui->doubleSpinBoxSearchRadius->value();
  return params;
}

void MLS::on_pushButton_pressed() {
  finishPressed = true;
}

// Every box goes back to its default value.
void MLS::on_pushButtonDefaults_clicked() {
  setParameters(core::SmoothingParams());
}
