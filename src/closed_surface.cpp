#include "closed_surface.h"

#include "ui_closed_surface.h"
#include "value_check.h"

ClosedSurface::ClosedSurface(QWidget* parent) : QDialog(parent), ui(new Ui::ClosedSurface) {
  ui->setupUi(this);
  setWindowTitle("Closed surface");
  ui->spinBoxDepth->setRange(core::PoissonParams::kLeastDepth, core::PoissonParams::kMostDepth);
  check = new ValueCheck(ui->gridLayout);
  check->watch(ui->spinBoxDepth, "The octree depth");
  check->watch(ui->doubleSpinBoxSamplesPerNode, "The samples per node");
  check->watch(ui->doubleSpinBoxPointWeight, "The point weight");
  check->watch(ui->doubleSpinBoxTrimSpacings, "The trim distance (spacings)");
  check->watch(ui->doubleSpinBoxTrimDensity, "The least dense share");
  setParameters(core::PoissonParams());
  connect(ui->checkBoxTrim, &QCheckBox::toggled, ui->doubleSpinBoxTrimSpacings,
          &QWidget::setEnabled);
  connect(ui->checkBoxTrimDensity, &QCheckBox::toggled, ui->doubleSpinBoxTrimDensity,
          &QWidget::setEnabled);
}

ClosedSurface::~ClosedSurface() {
  delete ui;
}

void ClosedSurface::setParameters(const core::PoissonParams& params) {
  shown = params;
  ui->spinBoxDepth->setValue(params.depth);
  ui->doubleSpinBoxSamplesPerNode->setValue(params.samplesPerNode);
  ui->doubleSpinBoxPointWeight->setValue(params.pointWeight);
  ui->checkBoxTrim->setChecked(params.trim);
  ui->doubleSpinBoxTrimSpacings->setValue(params.trimSpacings);
  ui->doubleSpinBoxTrimSpacings->setEnabled(params.trim);
  const bool byDensity = params.trimDensity > 0;
  ui->checkBoxTrimDensity->setChecked(byDensity);
  ui->doubleSpinBoxTrimDensity->setValue(byDensity ? params.trimDensity
                                                   : core::PoissonParams::kUsualDensityShare);
  ui->doubleSpinBoxTrimDensity->setEnabled(byDensity);
  ui->checkBoxViewpoint->setChecked(params.orientTowardsViewpoint);
}

core::PoissonParams ClosedSurface::parameters() const {
  core::PoissonParams params = shown;
  params.depth = ui->spinBoxDepth->value();
  params.samplesPerNode = ui->doubleSpinBoxSamplesPerNode->value();
  params.pointWeight = ui->doubleSpinBoxPointWeight->value();
  params.trim = ui->checkBoxTrim->isChecked();
  params.trimSpacings = ui->doubleSpinBoxTrimSpacings->value();
  params.trimDensity =
      ui->checkBoxTrimDensity->isChecked() ? ui->doubleSpinBoxTrimDensity->value() : 0.0;
  params.orientTowardsViewpoint = ui->checkBoxViewpoint->isChecked();
  return params;
}

void ClosedSurface::on_pushButton_pressed() {
  if (!check->accept(parameters().validate())) return;
  finishPressed = true;
  close();
}

void ClosedSurface::on_pushButtonDefaults_clicked() {
  setParameters(core::PoissonParams());
}
