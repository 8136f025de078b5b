#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry/point_spacing.h"
#include "core/pipeline/parameter_table.h"
#include "core/pipeline/run_forecast.h"

class QAbstractSpinBox;
class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;
class ValueCheck;

// What a dialog adds to its parameter table.
struct DialogForm {
  QString title;
  // Boxes are named by their kind and the parameter's name ("doubleSpinBox"
  // or "spinBox" or "checkBox", then the name with a capital); these are
  // the names that differ, {parameter, objectName}. A whole number whose
  // box is named "doubleSpinBox..." is shown in a decimal box without
  // decimals.
  std::vector<std::pair<std::string, QString>> objectNames;
  // A "Suggest" button that fills values from the point spacing.
  bool suggests = false;
  // The parameters the run forecast reads; none: no forecast line.
  std::vector<std::string> forecastFrom;
};

// A dialog built from a parameter table: a labelled box per parameter,
// "Defaults", "Finish", and where the form asks for them "Suggest" and a
// line that tells what the run will give. It only collects the values; the
// window runs the step once "Finish" closes it. ParameterDialogFor below
// moves the values between the boxes and a parameter struct.
class ParameterDialog : public QDialog {
  Q_OBJECT

 public:
  ~ParameterDialog() override;

  // What "Suggest" bases its values on.
  void setSpacing(const core::geometry::PointSpacing& spacing);
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 protected:
  ParameterDialog(const DialogForm& form, std::vector<core::pipeline::ParameterInfo> fields,
                  QWidget* parent);

  // The value a field shows: a switch 0 or 1, a field that is off 0.
  double shownValue(std::size_t field) const;
  void showValue(std::size_t field, double value);
  void showForecastText(const core::pipeline::RunForecast& forecast);
  // Says when a search radius is more than ten times off the point spacing.
  QString scaleWarning() const;
  const core::geometry::PointSpacing& pointSpacing() const { return spacing; }

  // The reason the core refuses the values shown, empty when it takes them.
  virtual std::string reasonAgainst() const { return {}; }
  virtual void showDefaults() {}
  virtual void suggest() {}
  virtual void showForecast() {}

 private:
  struct Field {
    core::pipeline::ParameterInfo info;
    QAbstractSpinBox* box = nullptr;  // a TypedDoubleSpinBox or a TypedSpinBox
    QCheckBox* check = nullptr;       // the box of a switch
    QCheckBox* on = nullptr;          // the switch that turns the box on, if any
  };
  void addRows(const DialogForm& form);
  QAbstractSpinBox* makeBox(const Field& field, const QString& objectName);
  QCheckBox* switchFor(const Field& field);
  void enableBoxes();
  void finish();

  std::vector<Field> fields;
  QGridLayout* grid;
  ValueCheck* check = nullptr;
  QPushButton* suggestButton = nullptr;
  QLabel* forecastLine = nullptr;
  bool finishPressed = false;
  core::geometry::PointSpacing spacing;
};

// A ParameterDialog for the parameters of one struct.
template <class Params>
class ParameterDialogFor : public ParameterDialog {
 public:
  using Suggester = std::function<Params(Params, const core::geometry::PointSpacing&)>;
  using Forecaster = std::function<core::pipeline::RunForecast(const Params&)>;

  ParameterDialogFor(const DialogForm& form, QWidget* parent, Suggester suggester = {})
      : ParameterDialog(form, infos(), parent), suggester(std::move(suggester)) {
    setParameters(Params());
  }

  void setParameters(const Params& params) {
    shown = params;
    const auto& table = core::pipeline::parameterTable<Params>();
    for (std::size_t i = 0; i < table.size(); ++i) showValue(i, table[i].get(params));
  }
  // The parameters as the boxes hold them.
  Params parameters() const {
    Params params = shown;
    const auto& table = core::pipeline::parameterTable<Params>();
    for (std::size_t i = 0; i < table.size(); ++i) table[i].set(params, shownValue(i));
    return params;
  }
  // Called as the values change, to tell what the run will give.
  void setForecaster(Forecaster forecast) {
    forecaster = std::move(forecast);
    showForecast();
  }

 protected:
  std::string reasonAgainst() const override { return parameters().validate(); }
  void showDefaults() override { setParameters(Params()); }
  void suggest() override {
    if (suggester) setParameters(suggester(parameters(), pointSpacing()));
  }
  void showForecast() override {
    if (forecaster) showForecastText(forecaster(parameters()));
  }

 private:
  static std::vector<core::pipeline::ParameterInfo> infos() {
    const auto& table = core::pipeline::parameterTable<Params>();
    return {table.begin(), table.end()};
  }

  Params shown;  // the values no box holds
  Suggester suggester;
  Forecaster forecaster;
};
