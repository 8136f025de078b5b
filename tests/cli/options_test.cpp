// The command line's parameter options: each reaches the member it names,
// and the help lists every option of the parameter tables.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/pipeline/parameter_table.h"

namespace {

// Splits on whitespace only, so a test word can't hold a space or quotes. The program name goes in
// front because parseOptions gets a main-style argv, where the first entry is not an option.
cli::Options parse(const std::string& line) {
  std::vector<std::string> words{"surface-reconstruction-cli"};
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<char*> argv;
  // Pointers are taken only after the last push_back. Growing the vector moves its strings, and a
  // short string keeps its characters inside itself, so earlier pointers would dangle.
  for (std::string& word : words) argv.push_back(word.data());
  return cli::parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(CliOptions, EachOptionSetsItsOwnValue) {
  const struct {
    const char* words;
    std::function<bool(const cli::Options&)> holds;
  } cases[] = {
      {"--smooth 0.25", [](auto& o) { return o.smoothing->searchRadius == 0.25 && !o.smoothAuto; }},
      {"--smooth auto", [](auto& o) { return o.smoothing && o.smoothAuto; }},
      {"--radius 0.5", [](auto& o) { return o.triangulation.searchRadius == 0.5; }},
      {"--radius auto",
       [](auto& o) { return o.radiusAuto && o.triangulation.searchRadius == 0.03; }},
      {"--mu 3.5", [](auto& o) { return o.triangulation.mu == 3.5; }},
      {"--max-neighbors 70", [](auto& o) { return o.triangulation.maximumNearestNeighbors == 70; }},
      {"--max-surface-angle 1.5",
       [](auto& o) { return o.triangulation.maximumSurfaceAngle == 1.5; }},
      {"--min-angle 0.25", [](auto& o) { return o.triangulation.minimumAngle == 0.25; }},
      {"--max-angle 2.5", [](auto& o) { return o.triangulation.maximumAngle == 2.5; }},
      {"--normal-consistency", [](auto& o) { return o.triangulation.normalConsistency; }},
      {"--method poisson --depth 9", [](auto& o) { return o.poisson.depth == 9; }},
      {"--method poisson --samples-per-node 3",
       [](auto& o) { return o.poisson.samplesPerNode == 3; }},
      {"--method poisson --point-weight 2", [](auto& o) { return o.poisson.pointWeight == 2; }},
      {"--method poisson --trim --trim-spacings 6",
       [](auto& o) { return o.poisson.trim && o.poisson.trimSpacings == 6; }},
      {"--method poisson --trim-density 0.1", [](auto& o) { return o.poisson.trimDensity == 0.1; }},
      {"--method poisson --oriented-by-viewpoint",
       [](auto& o) { return o.poisson.orientTowardsViewpoint; }},
      {"--fill-holes 80", [](auto& o) { return o.holeFilling->maximumBorderEdges == 80; }},
  };
  // The two file names after each case check that the option consumed exactly its own words. If a
  // switch such as --normal-consistency swallowed a value, the input would no longer be in.ply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const cli::Options options = parse(std::string(c.words) + " in.ply out.ply");
    EXPECT_TRUE(c.holds(options));
    EXPECT_EQ(options.input, "in.ply");
  }
  // Without options the two optional steps stay empty. The radius of 0.03 is also what the
  // "--radius auto" case expects, so auto sets its flag and leaves the number alone.
  const cli::Options plain = parse("in.ply out.ply");
  EXPECT_FALSE(plain.smoothing);
  EXPECT_FALSE(plain.holeFilling);
  EXPECT_EQ(plain.triangulation.searchRadius, 0.03);
  EXPECT_EQ(plain.poisson.depth, 8);
}

// Every option of every table, with its value and its default, in the help
// that --help prints.
template <class Params>
void helpListsTheTable(const std::string& help) {
  const Params defaults;
  for (const auto& entry : core::pipeline::parameterTable<Params>()) {
    SCOPED_TRACE(entry.flag);
    // The newline and indent tie the match to the start of a help line, and the closing space ends
    // the name: "--trim " is not found in "--trim-spacings".
    const std::string head =
        "\n  " + entry.flag + (entry.valueName.empty() ? "" : " " + entry.valueName) + " ";
    const std::size_t at = help.find(head);
    // The assertion leaves only this helper, so the caller still goes on to the next table.
    ASSERT_NE(at, std::string::npos) << help;
    // An entry's text ends where the next option line starts. For the last option next is npos,
    // and substr cuts the oversized length at the end of the help.
    const std::size_t next = help.find("\n  -", at + 1);
    const std::string text = help.substr(at, next - at);
    // The closing parenthesis belongs to the match, so a default of 3 is not satisfied by "default
    // 3.5)".
    EXPECT_NE(text.find("default " + core::pipeline::formatValue(entry, entry.get(defaults)) + ")"),
              std::string::npos)
        << text;
  }
}

TEST(CliOptions, TheHelpListsEveryTableOption) {
  std::string help;
  FILE* out = ::popen(CLI_PATH " --help", "r");
  ASSERT_NE(out, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) help.append(buffer, n);
  // pclose returns the wait status, which is 0 only after a normal exit with code 0.
  ASSERT_EQ(::pclose(out), 0);
  // Equality ties the printed text to usageText, so the table checks below hold for both.
  EXPECT_EQ(help, cli::usageText());
  helpListsTheTable<core::SmoothingParams>(help);
  helpListsTheTable<core::TriangulationParams>(help);
  helpListsTheTable<core::PoissonParams>(help);
  helpListsTheTable<core::HoleFillingParams>(help);
}

}  // namespace
