#pragma once

class QDoubleSpinBox;

// A search radius box that takes any useful radius: from well below the
// spacing of a scan in metres to large values in millimetres.
void makeRadiusBox(QDoubleSpinBox* box);
