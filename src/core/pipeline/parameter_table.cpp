/*
 * Builds the four lists of settable parameters, each entry tied to a struct member through a
 * pointer to it. An entry starts from that member's type, is refined by chained setters that
 * return the same builder, and turns into a plain Parameter when the list takes it. Each list is a
 * function's static, built on the first call and shared by reference from then on. formatValue()
 * prints a value by the entry's kind.
 */
#include "core/pipeline/parameter_table.h"

#include <cstdio>

namespace core::pipeline {
namespace {

// Builds one entry, a property at a time, so that a table reads as a list.
template <class Params>
class Entry {
 public:
  // Only double, int and bool members compile here, since the variant holds pointers to no other
  // type. The name is a separate string, so renaming a member means changing it too.
  template <class T>
  Entry(const char* name, T Params::*member) {
    p.name = name;
    p.member = member;
    // A double matches none of these tests and stays a Number; a bool also gets 1 as its most, so
    // a switch runs from 0 to 1 with no range() call.
    if constexpr (std::is_same_v<T, bool>) p.kind = ParameterKind::Switch;
    if constexpr (std::is_same_v<T, int>) p.kind = ParameterKind::Whole;
    if constexpr (std::is_same_v<T, bool>) p.most = 1;
  }
  Entry& label(const char* label, const char* noun) {
    p.label = label;
    p.noun = noun;
    return *this;
  }
  Entry& option(const char* flag, const char* valueName, const char* help) {
    p.flag = flag;
    p.valueName = valueName;
    p.help = help;
    return *this;
  }
  Entry& range(double least, Bound leastBound, double most, Bound mostBound) {
    p.least = least;
    p.leastBound = leastBound;
    p.most = most;
    p.mostBound = mostBound;
    return *this;
  }
  // Sets the step as well, back to 1 when none is given, so a later call without one undoes an
  // earlier step.
  Entry& decimals(int decimals, double step = 1) {
    p.decimals = decimals;
    p.step = step;
    return *this;
  }
  Entry& angle() {
    p.kind = ParameterKind::Angle;
    return decimals(2);
  }
  Entry& acceptsAuto() {
    p.acceptsAuto = true;
    return *this;
  }
  Entry& startsStep() {
    p.optionStartsStep = true;
    return *this;
  }
  Entry& enabledBy(const char* switchName) {
    p.enabledBy = switchName;
    return *this;
  }
  Entry& zeroMeansOff(const char* offLabel, double offered) {
    p.offLabel = offLabel;
    p.offered = offered;
    return *this;
  }
  // Copies the entry out. The builder is a temporary that lives until the full expression ends, so
  // the references passed along the chain stay valid until this copy is made.
  operator Parameter<Params>() const { return p; }

 private:
  Parameter<Params> p;
};

// A search radius box takes any useful radius: from well below the spacing
// of a scan in metres to large values in millimetres. validate() only asks
// for more than 0.
template <class Params>
Entry<Params>& radius(Entry<Params>& entry) {
  // Takes a reference, so it accepts the result of a chained setter but not a bare Entry<P>(...).
  return entry.range(0.0001, Bound::BoxOnly, 10000, Bound::BoxOnly).decimals(4, 0.001);
}

// The angles' boxes stop short of 100 radians; validate() asks for 0 or more.
template <class Params>
Entry<Params>& angle(Entry<Params>& entry) {
  // The entry's angle() sets two decimals and a step of 1; 99.99 is the largest value below 100
  // that two decimals can show.
  return entry.angle().range(0, Bound::Checked, 99.99, Bound::BoxOnly);
}

// Both surfaces take the points' own normals where the file has them; one
// option asks either for new ones.
template <class Params>
Parameter<Params> newNormals() {
  return Entry<Params>("newNormals", &Params::newNormals)
      .label("Estimate new normals (not the file's own)", "New normals")
      .option("--new-normals", "", "estimate normals even where the file has them");
}

}  // namespace

const ParameterTable<SmoothingParams>& smoothingTable() {
  using P = SmoothingParams;
  static const ParameterTable<P> table{
      radius(Entry<P>("searchRadius", &P::searchRadius)
                 .label("Set search radius:", "The search radius")
                 .option("--smooth", "RADIUS|auto",
                         "moving least squares first, with this search radius;\n"
                         "auto: from the point spacing")
                 .acceptsAuto()
                 .startsStep()),
  };
  return table;
}

const ParameterTable<TriangulationParams>& triangulationTable() {
  using P = TriangulationParams;
  // The neighbours' lower end is the struct's own constant, so the box follows when that changes;
  // the upper 1000 limits the box alone. Normal consistency and new normals need no range, being
  // switches.
  static const ParameterTable<P> table{
      radius(Entry<P>("searchRadius", &P::searchRadius)
                 .label("Search Radius:", "The search radius")
                 .option("--radius", "R|auto",
                         "triangulation search radius; auto: radius, mu and\n"
                         "neighbours from the point spacing")
                 .acceptsAuto()),
      Entry<P>("mu", &P::mu)
          .label("MU:", "MU")
          .option("--mu", "M", "a point's reach, in distances to its nearest neighbour")
          // validate() takes any MU above 0: the least the box can show.
          .range(0.01, Bound::BoxOnly, 99.99, Bound::BoxOnly)
          .decimals(2),
      Entry<P>("maximumNearestNeighbors", &P::maximumNearestNeighbors)
          .label("Maximum Nearest Neighbors:", "Maximum Nearest Neighbors")
          .option("--max-neighbors", "N", "neighbours a point looks at")
          .range(P::kLeastNeighbours, Bound::Checked, 1000, Bound::BoxOnly),
      angle(Entry<P>("maximumSurfaceAngle", &P::maximumSurfaceAngle)
                .label("Maximum Surface Angle:", "The maximum surface angle")
                .option("--max-surface-angle", "A", "radians")),
      angle(Entry<P>("minimumAngle", &P::minimumAngle)
                .label("Minimum Angle:", "The minimum angle")
                .option("--min-angle", "A", "radians")),
      angle(Entry<P>("maximumAngle", &P::maximumAngle)
                .label("Maximum Angle:", "The maximum angle")
                .option("--max-angle", "A", "radians")),
      Entry<P>("normalConsistency", &P::normalConsistency)
          .label("Normal Consistency:", "Normal consistency")
          .option("--normal-consistency", "", "the normals are consistently oriented"),
      newNormals<P>(),
  };
  return table;
}

const ParameterTable<PoissonParams>& poissonTable() {
  using P = PoissonParams;
  // The "trim" given to enabledBy() is the name of the entry above it, kept as text and not looked
  // up here. For trimDensity, 0 lies outside the box's 0.01 to 0.99, so off needs a switch of its
  // own.
  static const ParameterTable<P> table{
      Entry<P>("depth", &P::depth)
          .label("Octree depth:", "The octree depth")
          .option("--depth", "D", "poisson: octree depth")
          .range(P::kLeastDepth, Bound::Checked, P::kMostDepth, Bound::Checked),
      Entry<P>("samplesPerNode", &P::samplesPerNode)
          .label("Samples per node:", "The samples per node")
          .option("--samples-per-node", "S", "poisson: samples per node; more smooths noise")
          .range(1, Bound::BoxOnly, 100, Bound::BoxOnly)
          .decimals(1),
      Entry<P>("pointWeight", &P::pointWeight)
          .label("Point weight:", "The point weight")
          .option("--point-weight", "W", "poisson: how closely the surface keeps to the points")
          .range(0, Bound::Checked, 100, Bound::BoxOnly)
          .decimals(1),
      Entry<P>("trim", &P::trim)
          .label("Trim farther from the points than (spacings):", "The distance trim")
          .option("--trim", "", "poisson: drop what lies far from the points"),
      Entry<P>("trimSpacings", &P::trimSpacings)
          .label("Trim distance (spacings):", "The trim distance (spacings)")
          .option("--trim-spacings", "S", "poisson: how far, in point spacings")
          .range(0.5, Bound::BoxOnly, 1000, Bound::BoxOnly)
          .decimals(1)
          .enabledBy("trim"),
      Entry<P>("trimDensity", &P::trimDensity)
          .label("Least dense share:", "The least dense share")
          .option("--trim-density", "F",
                  "poisson: drop what touches the least dense share F\n"
                  "(0 < F < 1) of the vertices, 0 for none")
          .range(0.01, Bound::BoxOnly, 0.99, Bound::BoxOnly)
          .decimals(2, 0.01)
          .zeroMeansOff("Trim the least dense share of the vertices:", P::kUsualDensityShare),
      Entry<P>("orientTowardsViewpoint", &P::orientTowardsViewpoint)
          .label("Normals towards the sensor (a scan from one side)", "Normals towards the sensor")
          .option("--oriented-by-viewpoint", "",
                  "poisson: normals towards the sensor (one-sided scans)"),
      newNormals<P>(),
  };
  return table;
}

const ParameterTable<HoleFillingParams>& holeFillingTable() {
  using P = HoleFillingParams;
  // One flag both asks for the filling and gives its limit: --fill-holes 50 stands for the step
  // with 50 as the largest border.
  static const ParameterTable<P> table{
      Entry<P>("maximumBorderEdges", &P::maximumBorderEdges)
          .label("Largest hole to fill (border edges):", "The largest hole to fill")
          .option("--fill-holes", "N", "close every hole of up to N border edges")
          .range(P::kLeastBorderEdges, Bound::Checked, 1000000, Bound::BoxOnly)
          .startsStep(),
  };
  return table;
}

// Fifteen significant digits give a short decimal back as it was typed: 0.03 prints as "0.03",
// where 17 digits would give 0.029999999999999999. Only a switch gives "on" or "off"; a number for
// which 0 means off prints as "0".
std::string formatValue(const ParameterInfo& info, double value) {
  if (info.isSwitch()) return value != 0 ? "on" : "off";
  // The longest finite result, such as -1.23456789012345e-308, takes 22 characters and so fits
  // with its closing zero.
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace core::pipeline
