/*
 * Gives a spin box the range and step of a radius.
 */
#include "radius_box.h"

#include <QDoubleSpinBox>

void makeRadiusBox(QDoubleSpinBox* box) {
  // Decimals come first: at the default two, setRange would round 0.0001 to 0.
  box->setDecimals(4);
  box->setRange(0.0001, 10000);
  box->setSingleStep(0.001);
}
