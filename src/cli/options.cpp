/*
 * Turns the command line into an Options and writes the help, both from the same parameter tables,
 * so an option added to a table is parsed and listed without further code here. Each word is tried
 * against the fixed words and the tables in turn, and the first match decides; its value goes
 * straight into the parameter struct. Rules that join several options wait until the whole line
 * has been read. Only the form of a value is judged here, while its range is left to the structs'
 * validate().
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/pipeline/parameter_table.h"

namespace cli {
namespace {

using core::pipeline::Parameter;
using core::pipeline::ParameterInfo;
using core::pipeline::ParameterTable;

// The whole text has to be used up: "1.5x" stops at the x and is refused. from_chars also reads
// "inf" and "nan", which is why the value must be finite as well. It ignores the locale, so the
// decimal sign is always a point.
double parseNumber(const std::string& option, const char* text) {
  const char* end = text + std::strlen(text);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value))
    throw UsageError{option + " takes a number, not \"" + text + "\""};
  return value;
}

// "3.5" stops at the point and is refused rather than cut to 3, and a number too large for int
// comes back with an error code.
int parseWhole(const std::string& option, const char* text) {
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end)
    throw UsageError{option + " takes a whole number, not \"" + text + "\""};
  return value;
}

// One option's lines of the help: the option and its value, its words, and
// the default a default-built struct gives, on a line of its own when the
// last line would grow too long.
std::string usageLines(const ParameterInfo& entry, double defaultValue) {
  constexpr std::size_t kHelpColumn = 29, kWidth = 88;
  const std::string indent = "\n" + std::string(kHelpColumn, ' ');
  std::string text = "  " + entry.flag + (entry.valueName.empty() ? "" : " " + entry.valueName);
  // Pads the option to column 29, where the help words start. An option that already reaches it
  // gets a single space, so it never runs into its help.
  text.append(text.size() < kHelpColumn ? kHelpColumn - text.size() : 1, ' ');
  // A line break in the help text continues under the first line's words, not at the left edge.
  for (char c : entry.help) text += c == '\n' ? indent : std::string(1, c);
  const std::string value = core::pipeline::formatValue(entry, defaultValue);
  const std::string byDefault =
      entry.optionStartsStep ? "(the window's default " + value + ")" : "(default " + value + ")";
  // Only the last line counts for the width. If it has 70 characters and the default 17, then 70 +
  // 1 + 17 = 88 still fits; with 71 the default moves to a line of its own.
  const std::size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  const bool fits = text.size() - lineStart + 1 + byDefault.size() <= kWidth;
  return text + (fits ? " " : indent) + byDefault + "\n";
}

// An option that two tables share (the same parameter of two methods) is
// listed once, where it first comes.
template <class Params>
std::string usageLines(const ParameterTable<Params>& table, std::set<std::string>& listed) {
  std::string text;
  // The defaults shown are read from a default-built struct, so they follow the struct when it
  // changes.
  const Params defaults;
  for (const auto& entry : table)
    if (listed.insert(entry.flag).second) text += usageLines(entry, entry.get(defaults));
  return text;
}

// Returns a pointer into the table, good only while the table lives, or null when no entry has
// this flag.
template <class Params>
const Parameter<Params>* findOption(const ParameterTable<Params>& table, const std::string& word) {
  for (const auto& entry : table)
    if (entry.flag == word) return &entry;
  return nullptr;
}

// Sets the entry's value from the command line (a switch takes none);
// true when the value was "auto" and the entry takes it.
template <class Params>
bool readOption(const Parameter<Params>& entry, const std::function<const char*()>& value,
                Params& params) {
  // A switch returns without calling value(), so the next word stays on the line to be read for
  // itself.
  if (entry.isSwitch()) {
    entry.set(params, 1);
    return false;
  }
  // value() moves the parser on by one word, so it is called once and the text kept.
  const char* text = value();
  // `params` is left as it was; the caller has to remember the "auto" by itself.
  if (entry.acceptsAuto && std::string(text) == "auto") return true;
  entry.set(params, entry.kind == core::pipeline::ParameterKind::Whole
                        ? parseWhole(entry.flag, text)
                        : parseNumber(entry.flag, text));
  return false;
}

// An option that only counts while a switch is on: the first such given
// without its switch, as "--trim-spacings is for --trim".
template <class Params>
std::string withoutItsSwitch(const ParameterTable<Params>& table,
                             const std::vector<std::string>& given, const Params& params) {
  for (const auto& entry : table) {
    if (entry.enabledBy.empty() || std::find(given.begin(), given.end(), entry.flag) == given.end())
      continue;
    // enabledBy holds the switch's name and not its flag, so the table is searched by name, and
    // the flag found there goes into the message.
    for (const auto& on : table)
      if (on.name == entry.enabledBy && on.get(params) == 0)
        return entry.flag + " is for " + on.flag;
  }
  return {};
}

}  // namespace

const char* usageText() {
  // The text is built on the first call only and kept for the life of the process, so the returned
  // pointer stays good.
  std::set<std::string> listed;
  static const std::string text =
      "usage: surface-reconstruction-cli [options] INPUT OUTPUT\n"
      "  INPUT: .ply .pcd .xyz .txt .csv .pts .las .ptx .obj .stl\n"
      "  OUTPUT: .ply .obj .stl (a surface), .pcd .xyz (points only)\n" +
      usageLines(core::pipeline::smoothingTable(), listed) +
      "  --method greedy|poisson    greedy keeps the points as vertices (default); poisson\n"
      "                             makes a closed surface with vertices of its own\n" +
      usageLines(core::pipeline::poissonTable(), listed) +
      usageLines(core::pipeline::holeFillingTable(), listed) +
      usageLines(core::pipeline::triangulationTable(), listed) +
      "  --points-only              skip the triangulation and write the points\n"
      "  --no-colour                leave out the colours and intensities read\n"
      "  --report FILE              write the quality report of the surface as JSON\n"
      "  --tiles auto|N             reconstruct in tiles (greedy), each in a process of its own\n"
      "  --jobs J                   with --tiles: tile processes at a time (default: one a core)\n"
      "  --help, --version\n"
      "  --                         ends the options: names after it may begin with -\n"
      "The tiled steps one by one (see the README): tile-plan INPUT DIR, tile-run DIR [INDEX],\n"
      "tile-merge DIR OUTPUT.\n";
  return text.c_str();
}

// Later words override earlier ones where they set the same value. The files are gathered as they
// come and counted at the end, so options may stand before, between or after them.
Options parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> files;
  bool optionsEnded = false;
  std::string poissonOption;  // the last option that only the Poisson method takes
  // The Poisson options in the order given, since the parameters alone do not tell a value that
  // was typed from a default.
  std::vector<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (optionsEnded) {
      files.push_back(word);
      continue;
    }
    // Takes the next word whatever it looks like, so a negative number can be a value. Moving `i`
    // here is what keeps the loop from reading that word again as an option or a file.
    const std::function<const char*()> value = [&]() -> const char* {
      if (i + 1 >= argc) throw UsageError{word + " needs a value"};
      return argv[++i];
    };
    if (word == "--") {
      optionsEnded = true;
    } else if (word == "--help" || word == "-h") {
      options.help = true;
    } else if (word == "--version") {
      options.version = true;
    } else if (word == "--new-normals") {  // either method's
      // Set for both methods, because --method may still follow on the line.
      options.triangulation.newNormals = options.poisson.newNormals = true;
    } else if (const auto* entry = findOption(core::pipeline::smoothingTable(), word)) {
      // Starts from the defaults, and filling the optional is what turns the smoothing on. With
      // "auto" it holds the defaults until the radius is suggested.
      core::SmoothingParams smoothing;
      options.smoothAuto = readOption(*entry, value, smoothing);
      options.smoothing = smoothing;
    } else if (const auto* entry = findOption(core::pipeline::triangulationTable(), word)) {
      const bool automatic = readOption(*entry, value, options.triangulation);
      // Only the option that can take "auto" may change this. Otherwise any other triangulation
      // option given after `--radius auto` would switch it off again.
      if (entry->acceptsAuto) options.radiusAuto = automatic;
    } else if (const auto* entry = findOption(core::pipeline::poissonTable(), word)) {
      poissonOption = word;
      given.push_back(word);
      readOption(*entry, value, options.poisson);
    } else if (const auto* entry = findOption(core::pipeline::holeFillingTable(), word)) {
      // As with the smoothing, giving the option is what turns the step on.
      core::HoleFillingParams filling;
      readOption(*entry, value, filling);
      options.holeFilling = filling;
    } else if (word == "--method") {
      const std::string method = value();
      if (method == "greedy")
        options.method = Method::Greedy;
      else if (method == "poisson")
        options.method = Method::Poisson;
      else
        throw UsageError{"--method takes greedy or poisson, not \"" + method + "\""};
    } else if (word == "--report") {
      options.reportPath = value();
    } else if (word == "--points-only") {
      options.pointsOnly = true;
    } else if (word == "--no-colour") {
      // A lone "-" is too short to count as an option and is taken as a file name.
      options.noColour = true;
    } else if (word.size() > 1 && word[0] == '-') {
      throw UsageError{"unknown option " + word};
    } else {
      files.push_back(word);
    }
  }
  // Leaves before the checks below, so that --help works without any files.
  if (options.help || options.version) return options;
  // Checked after the loop, since --method poisson may come later on the line than the option that
  // needs it.
  if (!poissonOption.empty() && options.method != Method::Poisson)
    throw UsageError{poissonOption + " is for --method poisson"};
  if (const std::string alone =
          withoutItsSwitch(core::pipeline::poissonTable(), given, options.poisson);
      !alone.empty())
    throw UsageError{alone};
  if (!options.reportPath.empty() && options.pointsOnly)
    throw UsageError{"--report is for a surface, not with --points-only"};
  if (files.size() != 2) throw UsageError{"expected INPUT and OUTPUT files"};
  options.input = files[0];
  options.output = files[1];
  return options;
}

}  // namespace cli
