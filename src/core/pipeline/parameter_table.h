#pragma once

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/params.h"

namespace core::pipeline {

// Every parameter a user can set, declared once: the dialogs build their
// boxes from these tables and the command line its options and its help.
// The defaults are never written here: they are those of a default-built
// parameter struct.

enum class ParameterKind {
  Number,  // a decimal number
  Whole,   // a whole number
  Angle,   // radians, shown and stored so
  Switch,  // on or off
};

// Whether an end of a parameter's range is one that validate() holds too
// (a value beyond it is refused), or only as far as the dialog's box goes.
enum class Bound { Checked, BoxOnly };

// Everything about a parameter but where it lives in its struct.
struct ParameterInfo {
  std::string name;       // the member's name
  std::string label;      // the dialog's label beside its box
  std::string noun;       // how a message names it: "The search radius"
  std::string flag;       // the command-line option, "--radius"
  std::string valueName;  // what follows the option in the help, "R|auto"
  std::string help;       // the help's words; '\n' starts a further line
  ParameterKind kind = ParameterKind::Number;
  double least = 0, most = 0;
  Bound leastBound = Bound::BoxOnly, mostBound = Bound::BoxOnly;
  int decimals = 0;
  double step = 1;
  // The command line takes "auto": the value comes from the point spacing.
  bool acceptsAuto = false;
  // The name of the switch that turns this parameter on (its box is
  // enabled only while the switch is on); empty when always on.
  std::string enabledBy;
  // 0 means off: the dialog shows a switch beside the box, labelled so,
  // and offers `offered` when it is turned on.
  std::string offLabel;
  double offered = 0;
  // The option turns a step on and takes its value; the default is the one
  // the window starts from, not one the command line uses by itself.
  bool optionStartsStep = false;

  bool isSwitch() const { return kind == ParameterKind::Switch; }
  bool zeroMeansOff() const { return !offLabel.empty(); }
};

// A parameter of Params: its description and the member that holds it.
template <class Params>
struct Parameter : ParameterInfo {
  using Member = std::variant<double Params::*, int Params::*, bool Params::*>;
  Member member;

  // The value as a number (a switch is 0 or 1).
  double get(const Params& params) const {
    return std::visit([&](auto m) { return static_cast<double>(params.*m); }, member);
  }
  void set(Params& params, double value) const {
    std::visit(
        [&](auto m) {
          using T = std::remove_reference_t<decltype(params.*m)>;
          if constexpr (std::is_same_v<T, bool>)
            params.*m = value != 0;
          else
            params.*m = static_cast<T>(value);
        },
        member);
  }
};

template <class Params>
using ParameterTable = std::vector<Parameter<Params>>;

const ParameterTable<SmoothingParams>& smoothingTable();
const ParameterTable<TriangulationParams>& triangulationTable();
const ParameterTable<PoissonParams>& poissonTable();
const ParameterTable<HoleFillingParams>& holeFillingTable();

// The table of Params, for code written once for every struct.
template <class Params>
const ParameterTable<Params>& parameterTable();
template <>
inline const ParameterTable<SmoothingParams>& parameterTable() {
  return smoothingTable();
}
template <>
inline const ParameterTable<TriangulationParams>& parameterTable() {
  return triangulationTable();
}
template <>
inline const ParameterTable<PoissonParams>& parameterTable() {
  return poissonTable();
}
template <>
inline const ParameterTable<HoleFillingParams>& parameterTable() {
  return holeFillingTable();
}

// A value as the help and the README show it: "0.03", "8", "off".
std::string formatValue(const ParameterInfo& info, double value);

}  // namespace core::pipeline
