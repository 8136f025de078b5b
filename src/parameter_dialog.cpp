/*
 * Builds a form from a list of parameter descriptions and carries values between its widgets and
 * plain doubles. The constructor lays out the rows, then the buttons, the forecast line and the
 * value checks. After that shownValue() reads a field and showValue() sets it, with a switch as 0
 * or 1 and a box that is off by its own switch as 0. The measured spacing enables Suggest and lets
 * the forecast open with a warning about the radius.
 */
#include "parameter_dialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "forecast_text.h"
#include "typed_spin_box.h"
#include "value_check.h"

using core::pipeline::ParameterInfo;
using core::pipeline::ParameterKind;

namespace {

QString capitalised(const std::string& name) {
  QString text = QString::fromStdString(name);
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// A name listed in the form wins; otherwise the kind and the parameter's name are joined, so
// "checkBox" and "normalConsistency" give "checkBoxNormalConsistency".
QString objectNameOf(const DialogForm& form, const ParameterInfo& info, const QString& kind) {
  for (const auto& [parameter, objectName] : form.objectNames)
    if (parameter == info.name) return objectName;
  return kind + capitalised(info.name);
}

// A switch labelled on its left, like a box, when its label ends as a box's
// label does; else a switch that carries its own words across the form.
bool labelledOnTheLeft(const ParameterInfo& info) {
  return !info.label.empty() && info.label.back() == ':';
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

ParameterDialog::ParameterDialog(const DialogForm& form, std::vector<ParameterInfo> infos,
                                 QWidget* parent)
    : QDialog(parent), grid(new QGridLayout(this)) {
  setWindowTitle(form.title);
  for (ParameterInfo& info : infos) fields.push_back({std::move(info)});
  addRows(form);
}

ParameterDialog::~ParameterDialog() = default;

void ParameterDialog::addRows(const DialogForm& form) {
  // A switch that turns another field on stands as that field's label.
  std::vector<std::string> enablers;
  // Collected before any row is made, because a switch must know at its own turn whether another
  // field claims it.
  for (const Field& f : fields)
    if (!f.info.enabledBy.empty()) enablers.push_back(f.info.enabledBy);

  for (Field& f : fields) {
    const ParameterInfo& info = f.info;
    if (info.isSwitch()) {
      f.check = new QCheckBox(this);
      f.check->setObjectName(objectNameOf(form, info, "checkBox"));
      // It has neither text nor a cell yet; switchFor() and the row of the field it turns on
      // supply them. The switch must therefore come before that field in the list.
      if (contains(enablers, info.name)) continue;  // placed beside the field it turns on
      const int row = grid->rowCount();
      if (labelledOnTheLeft(info)) {
        auto* label = new QLabel(QString::fromStdString(info.label), this);
        label->setObjectName("label" + capitalised(info.name));
        grid->addWidget(label, row, 0);
        grid->addWidget(f.check, row, 1);
      } else {
        f.check->setText(QString::fromStdString(info.label));
        grid->addWidget(f.check, row, 0, 1, 2);
      }
      continue;
    }
    const QString kind = info.kind == ParameterKind::Whole ? "spinBox" : "doubleSpinBox";
    f.box = makeBox(f, objectNameOf(form, info, kind));
    // Read once for both cells: adding the first widget makes the grid a row longer, and a second
    // call would put the box one row lower.
    const int row = grid->rowCount();
    f.on = switchFor(f);
    if (f.on) {
      grid->addWidget(f.on, row, 0);
      connect(f.on, &QCheckBox::toggled, this, &ParameterDialog::enableBoxes);
    } else {
      auto* label = new QLabel(QString::fromStdString(info.label), this);
      label->setObjectName("label" + capitalised(info.name));
      grid->addWidget(label, row, 0);
    }
    grid->addWidget(f.box, row, 1);
  }

  const int buttons = grid->rowCount();
  auto* defaults = new QPushButton("Defaults", this);
  defaults->setObjectName("pushButtonDefaults");
  // Push buttons in a dialog are auto-default, so Enter would press this one when it has the
  // focus.
  defaults->setAutoDefault(false);
  auto* finishButton = new QPushButton("Finish", this);
  finishButton->setObjectName("pushButton");
  finishButton->setDefault(true);
  grid->addWidget(defaults, buttons, 0);
  grid->addWidget(finishButton, buttons, 1);
  connect(defaults, &QPushButton::clicked, this, [this] { showDefaults(); });
  // On press, as the forms always did: a test or a user pressing it gets the same.
  connect(finishButton, &QPushButton::pressed, this, &ParameterDialog::finish);

  if (form.suggests) {
    suggestButton = new QPushButton("Suggest", this);
    suggestButton->setObjectName("pushButtonSuggest");
    suggestButton->setAutoDefault(false);
    suggestButton->setEnabled(false);  // until a spacing is known
    grid->addWidget(suggestButton, grid->rowCount(), 1);
    connect(suggestButton, &QPushButton::clicked, this, [this] { suggest(); });
  }
  if (!form.forecastFrom.empty()) {
    forecastLine = new QLabel(this);
    forecastLine->setObjectName("labelForecast");
    forecastLine->setWordWrap(true);
    grid->addWidget(forecastLine, grid->rowCount(), 0, 1, 2);
  }

  check = new ValueCheck(grid);
  for (const Field& f : fields) {
    if (!f.box) continue;
    const QString noun = QString::fromStdString(f.info.noun);
    const bool forecasts = contains(form.forecastFrom, f.info.name);
    // The cast picks the signal to connect, since the two kinds of box announce changes with
    // different types. Only fields named in forecastFrom refresh the forecast.
    if (auto* box = qobject_cast<TypedDoubleSpinBox*>(f.box)) {
      check->watch(box, noun);
      if (forecasts)
        connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                [this] { showForecast(); });
    } else if (auto* whole = qobject_cast<TypedSpinBox*>(f.box)) {
      check->watch(whole, noun);
      if (forecasts)
        connect(whole, qOverload<int>(&QSpinBox::valueChanged), this, [this] { showForecast(); });
    }
  }
}

QAbstractSpinBox* ParameterDialog::makeBox(const Field& field, const QString& objectName) {
  const ParameterInfo& info = field.info;
  QAbstractSpinBox* made = nullptr;
  // The name's prefix decides the widget, so a name set by the form counts for more than the
  // parameter's kind: a whole parameter renamed to "doubleSpinBox..." gets a box of doubles.
  if (objectName.startsWith("spinBox")) {
    auto* box = new TypedSpinBox(this);
    box->setRange(static_cast<int>(info.least), static_cast<int>(info.most));
    box->setSingleStep(static_cast<int>(info.step));
    made = box;
  } else {
    auto* box = new TypedDoubleSpinBox(this);
    box->setDecimals(info.decimals);  // before the range, which it rounds
    box->setRange(info.least, info.most);
    box->setSingleStep(info.step);
    made = box;
  }
  made->setObjectName(objectName);
  return made;
}

// Gives the checkbox that stands as the field's label. A field where zero means off gets a new one
// of its own, a field enabled by another parameter borrows that parameter's existing checkbox, and
// null tells the caller to make a plain label.
QCheckBox* ParameterDialog::switchFor(const Field& field) {
  if (field.info.zeroMeansOff()) {
    auto* on = new QCheckBox(QString::fromStdString(field.info.offLabel), this);
    on->setObjectName("checkBox" + capitalised(field.info.name));
    return on;
  }
  for (Field& other : fields)
    if (!field.info.enabledBy.empty() && other.info.name == field.info.enabledBy) {
      other.check->setText(QString::fromStdString(other.info.label));
      return other.check;
    }
  return nullptr;
}

double ParameterDialog::shownValue(std::size_t i) const {
  const Field& f = fields[i];
  if (!f.box) return f.check->isChecked() ? 1 : 0;
  // Tested before the box is read, because a box that is off still holds a number.
  if (f.info.zeroMeansOff() && !f.on->isChecked()) return 0;
  if (auto* box = qobject_cast<const QDoubleSpinBox*>(f.box)) return box->value();
  return static_cast<const QSpinBox*>(f.box)->value();
}

void ParameterDialog::showValue(std::size_t i, double value) {
  Field& f = fields[i];
  if (!f.box) {
    f.check->setChecked(value != 0);
  } else {
    if (f.info.zeroMeansOff()) {
      f.on->setChecked(value != 0);
      // The box shows the offered value while it is off, ready for when the switch is ticked. With
      // 30 offered, showing 0 unticks the switch and puts 30 in the box, yet shownValue() still
      // gives 0.
      if (value == 0) value = f.info.offered;
    }
    // A value beyond the box's range (a suggestion for a cloud of a large
    // scale) widens it rather than being cut to fit.
    if (auto* box = qobject_cast<QDoubleSpinBox*>(f.box)) {
      if (value > box->maximum()) box->setMaximum(value);
      box->setValue(value);
    } else {
      auto* whole = static_cast<QSpinBox*>(f.box);
      // The maximum is rounded up and the value is cut down, so the value always fits: 100.5 sets
      // the maximum to 101 and shows 100.
      if (value > whole->maximum()) whole->setMaximum(static_cast<int>(std::ceil(value)));
      whole->setValue(static_cast<int>(value));
    }
  }
  // A checkbox signals only a change of state. If it already stood as wanted, nothing else would
  // bring its box into line.
  enableBoxes();
}

void ParameterDialog::enableBoxes() {
  for (Field& f : fields)
    if (f.on) f.box->setEnabled(f.on->isChecked());
}

void ParameterDialog::setSpacing(const core::geometry::PointSpacing& measured) {
  spacing = measured;
  // A median of 0 means there is no spacing to suggest from.
  if (suggestButton) suggestButton->setEnabled(spacing.median > 0);
}

void ParameterDialog::showForecastText(const core::pipeline::RunForecast& forecast) {
  if (!forecastLine) return;
  const QString scale = scaleWarning();
  forecastLine->setText(scale.isEmpty() ? forecastText(forecast)
                                        : scale + "\n" + forecastText(forecast));
  growToFit(forecastLine);
}

// A radius kept from another cloud is the commonest reason a step makes
// nothing: one more than ten times off this cloud's spacing is named.
QString ParameterDialog::scaleWarning() const {
  // Also true for NaN, and it keeps the divisions below away from zero.
  if (!(spacing.median > 0)) return {};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].info.name != "searchRadius" || !fields[i].box) continue;
    const double radius = shownValue(i);
    const double times = radius / spacing.median;
    // With a spacing of 0.02, a radius of 0.1 is 5 times and passes. A radius of 0.5 is named as
    // "25 times", and 0.001 is 0.05 times, which is turned over and named as "1/20 of".
    if (!(radius > 0) || (times <= 10 && times >= 0.1)) continue;
    return QString(
               "The search radius %1 is %2 the point spacing (%3): it may suit another "
               "cloud's scale. Suggest gives one for this cloud.")
        .arg(radius, 0, 'g', 4)
        .arg(times > 10 ? QString("%1 times").arg(times, 0, 'f', 0)
                        : QString("1/%1 of").arg(1 / times, 0, 'f', 0))
        .arg(spacing.median, 0, 'g', 4);
  }
  return {};
}

void ParameterDialog::finish() {
  // A refusal leaves the dialog open and the flag untouched. The flag is set before close(), so it
  // already holds for whatever runs on closing.
  if (!check->accept(reasonAgainst())) return;
  finishPressed = true;
  close();
}
