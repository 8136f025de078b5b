#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace bench {

// One timed run, in a child process of its own so that its peak memory is
// its own; `value` and `digest` carry what the run computed (a count, a hash
// of its result) back to the parent, set by the work through result().
struct Measure {
  double seconds = 0;
  double cpuSeconds = 0;  // of all threads: steadier than seconds on a busy machine
  double peakMiB = 0;
  double value = 0;
  std::uint64_t digest = 0;
};

// Runs a program (found on PATH when the name has no slash) as a process of
// its own, its error output written to errorLog (discarded when empty): wall
// time, processor time and peak memory from the kernel's account of it;
// seconds is NaN when it fails.
Measure runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& errorLog = "");

// Runs setup then work in a child; only work is timed.
Measure inChild(const std::function<void()>& setup, const std::function<void()>& work);
// The run of median time out of several.
Measure median(int runs, const std::function<void()>& setup, const std::function<void()>& work);
// For the work of inChild: what it computed.
void result(double value, std::uint64_t digest);

// Hashes bytes (FNV-1a), chained through `seed`.
std::uint64_t hashBytes(const void* data, std::size_t size,
                        std::uint64_t seed = 1469598103934665603ull);

extern bool targetsApply;  // the targets are set for 1M points, not the quick run

// The processor time of all threads beside the reference's: on a busy
// machine the wall time follows the load, this the work done.
void cpuRow(const Measure& ours, const Measure& reference);

// The longest time from a cancel request to the end of the run, asked for
// at several points of an uninterrupted run's time.
double worstCancelLatency(const std::function<void(const core::Progress&)>& run);

// Prints our figure beside a reference's, their ratio and the target.
void row(const char* task, const Measure& ours, const Measure& reference, const char* refName,
         double target);

// Points on a torus and a sphere beside it, with light noise (its standard
// deviation), in random order.
core::Cloud::Ptr sampleSurfaces(std::size_t count, unsigned seed, double noise = 0.002);
// The mean spacing of points so sampled: the square root of the area per point.
double sampleSpacing(std::size_t count);

// Prints the machine's load averages and its cores: timings on a busy
// machine are to be read with them.
void loadNote();

// The library's normals, serial, as the plain pipeline computes them.
core::NormalCloud plainNormals(const core::Cloud::Ptr& cloud);

// Smoothing, triangulation, progress cost and cancel latency.
void benchProcessing(const std::string& binaryPly, std::size_t points, int runs, bool quick);

// How soon a cancel ends each long step, at default and four times default
// neighbourhoods; runs longer than cap seconds are cut off there.
void benchCancel(const std::string& binaryPly, double cap);

// The command-line tool's whole run against the same plain library calls.
void benchCommandLine(const std::string& binaryPly, std::size_t points, int runs);

}  // namespace bench
