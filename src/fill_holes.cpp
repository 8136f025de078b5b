#include "fill_holes.h"

#include "ui_fill_holes.h"

FillHoles::FillHoles(QWidget* parent) : QDialog(parent), ui(new Ui::FillHoles) {
  ui->setupUi(this);
  setWindowTitle("Fill holes");
  setParameters(core::HoleFillingParams());
}

FillHoles::~FillHoles() {
  delete ui;
}

void FillHoles::setParameters(const core::HoleFillingParams& params) {
  shown = params;
  ui->spinBoxMaximumBorderEdges->setValue(params.maximumBorderEdges);
}

core::HoleFillingParams FillHoles::parameters() const {
  core::HoleFillingParams params = shown;
  params.maximumBorderEdges = ui->spinBoxMaximumBorderEdges->value();
  return params;
}

void FillHoles::on_pushButton_pressed() {
  finishPressed = true;
}

void FillHoles::on_pushButtonDefaults_clicked() {
  setParameters(core::HoleFillingParams());
}
