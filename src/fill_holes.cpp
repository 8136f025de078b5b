#include "fill_holes.h"

#include "ui_fill_holes.h"
#include "value_check.h"

FillHoles::FillHoles(QWidget* parent) : QDialog(parent), ui(new Ui::FillHoles) {
  ui->setupUi(this);
  setWindowTitle("Fill holes");
  ui->spinBoxMaximumBorderEdges->setMinimum(core::HoleFillingParams::kLeastBorderEdges);
  check = new ValueCheck(ui->gridLayout);
  check->watch(ui->spinBoxMaximumBorderEdges, "The largest hole to fill");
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
  if (!check->accept(parameters().validate())) return;
  finishPressed = true;
  close();
}

void FillHoles::on_pushButtonDefaults_clicked() {
  setParameters(core::HoleFillingParams());
}
