// The parameter tables against what else states the same facts: the
// structs' validate() and the README's list of command-line options.
#include "core/pipeline/parameter_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace {

using core::pipeline::Bound;
using core::pipeline::Parameter;
using core::pipeline::ParameterKind;
using core::pipeline::ParameterTable;

// Values that leave every parameter its whole range: the switches that
// turn a field on are on, and the angles that must keep their order are
// far apart (the maximum beyond what a box shows, which validate() takes).
template <class Params>
Params roomy() {
  Params params;
  for (const auto& entry : core::pipeline::parameterTable<Params>())
    if (!entry.enabledBy.empty())
      for (const auto& on : core::pipeline::parameterTable<Params>())
        if (on.name == entry.enabledBy) on.set(params, 1);
  return params;
}
template <>
core::TriangulationParams roomy() {
  core::TriangulationParams params;
  params.minimumAngle = 0;
  params.maximumAngle = 1000;
  return params;
}

template <class Params>
double justBelow(const Parameter<Params>& entry) {
  return entry.kind == ParameterKind::Whole ? entry.least - 1
                                            : std::nextafter(entry.least, -HUGE_VAL);
}
template <class Params>
double justAbove(const Parameter<Params>& entry) {
  return entry.kind == ParameterKind::Whole ? entry.most + 1 : std::nextafter(entry.most, HUGE_VAL);
}

template <class Params>
std::string reasonWith(const Parameter<Params>& entry, double value) {
  Params params = roomy<Params>();
  entry.set(params, value);
  return params.validate();
}

// Both ends of a range are values validate() takes; just beyond an end it
// refuses exactly where the table says it checks that end.
template <class Params>
void rangesAgreeWithValidate() {
  ASSERT_EQ(roomy<Params>().validate(), "");
  for (const auto& entry : core::pipeline::parameterTable<Params>()) {
    SCOPED_TRACE(entry.name);
    if (entry.isSwitch()) continue;
    ASSERT_LT(entry.least, entry.most);
    EXPECT_EQ(reasonWith(entry, entry.least), "");
    EXPECT_EQ(reasonWith(entry, entry.most), "");
    EXPECT_EQ(reasonWith(entry, justBelow(entry)).empty(), entry.leastBound == Bound::BoxOnly);
    EXPECT_EQ(reasonWith(entry, justAbove(entry)).empty(), entry.mostBound == Bound::BoxOnly);
    if (entry.zeroMeansOff()) {
      EXPECT_EQ(reasonWith(entry, 0), "") << "0 is off";
      EXPECT_GE(entry.offered, entry.least);
      EXPECT_LE(entry.offered, entry.most);
    }
    // The default sits inside the box's range.
    const double byDefault = entry.get(Params());
    if (!(entry.zeroMeansOff() && byDefault == 0)) {
      EXPECT_GE(byDefault, entry.least);
      EXPECT_LE(byDefault, entry.most);
    }
  }
}

TEST(ParameterTables, RangesAgreeWithValidate) {
  rangesAgreeWithValidate<core::SmoothingParams>();
  rangesAgreeWithValidate<core::TriangulationParams>();
  rangesAgreeWithValidate<core::PoissonParams>();
  rangesAgreeWithValidate<core::HoleFillingParams>();
}

// Each entry reaches its own member: setting it changes that entry alone.
// An option names one parameter; two methods may share it (the same name).
template <class Params>
void entriesReachTheirOwnMember(std::map<std::string, std::string>& flags) {
  const auto& table = core::pipeline::parameterTable<Params>();
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.name);
    const auto [named, first] = flags.emplace(entry.flag, entry.name);
    EXPECT_TRUE(first || named->second == entry.name) << "one option per parameter";
    EXPECT_EQ(entry.flag.rfind("--", 0), 0u);
    Params params;
    const double changed = entry.isSwitch() ? 1 - entry.get(params) : entry.most;
    entry.set(params, changed);
    for (const auto& other : table)
      EXPECT_EQ(other.get(params), &other == &entry ? changed : other.get(Params())) << other.name;
    if (!entry.enabledBy.empty()) {
      bool found = false;
      for (const auto& on : table) found |= on.name == entry.enabledBy && on.isSwitch();
      EXPECT_TRUE(found) << "enabled by a switch of the same table";
    }
  }
}

TEST(ParameterTables, EachEntryHasItsOwnMemberAndOption) {
  std::map<std::string, std::string> flags;
  entriesReachTheirOwnMember<core::SmoothingParams>(flags);
  entriesReachTheirOwnMember<core::TriangulationParams>(flags);
  entriesReachTheirOwnMember<core::PoissonParams>(flags);
  entriesReachTheirOwnMember<core::HoleFillingParams>(flags);
}

// The README's list of options, each option with its further lines.
std::vector<std::string> readmeOptions() {
  std::ifstream in(README_PATH);
  std::vector<std::string> options;
  std::string line;
  bool inList = false;
  while (std::getline(in, line)) {
    if (line.rfind("surface-reconstruction-cli [options] INPUT OUTPUT", 0) == 0) inList = true;
    if (!inList) continue;
    if (line == "```") break;
    if (line.rfind("  -", 0) == 0)
      options.push_back(line);
    else if (!options.empty() && line.rfind("   ", 0) == 0)
      options.back() += "\n" + line;
  }
  return options;
}

// Every option of a table is in the README's list, with its value and the
// default of a default-built struct.
template <class Params>
void readmeListsTheTable(const std::vector<std::string>& readme) {
  const Params defaults;
  for (const auto& entry : core::pipeline::parameterTable<Params>()) {
    SCOPED_TRACE(entry.flag);
    const std::string head =
        "  " + entry.flag + (entry.valueName.empty() ? "" : " " + entry.valueName) + " ";
    std::string text;
    for (const std::string& option : readme)
      if (option.rfind(head, 0) == 0) text = option;
    ASSERT_FALSE(text.empty()) << "not in the README's list of options";
    const std::string byDefault =
        "default " + core::pipeline::formatValue(entry, entry.get(defaults)) + ")";
    EXPECT_NE(text.find(byDefault), std::string::npos) << text;
  }
}

TEST(ParameterTables, TheReadmeListsEveryOptionWithItsDefault) {
  const std::vector<std::string> readme = readmeOptions();
  ASSERT_GT(readme.size(), 10u) << README_PATH;
  readmeListsTheTable<core::SmoothingParams>(readme);
  readmeListsTheTable<core::TriangulationParams>(readme);
  readmeListsTheTable<core::PoissonParams>(readme);
  readmeListsTheTable<core::HoleFillingParams>(readme);
  // A default as the README writes it, by hand.
  const core::pipeline::ParameterInfo& radius = core::pipeline::triangulationTable()[0];
  EXPECT_EQ(core::pipeline::formatValue(radius, 0.03), "0.03");
  EXPECT_EQ(core::pipeline::formatValue(core::pipeline::poissonTable()[0], 8), "8");
  EXPECT_EQ(core::pipeline::formatValue(core::pipeline::triangulationTable().back(), 0), "off");
}

}  // namespace
