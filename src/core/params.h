#pragma once

#include <string>

namespace core {

// The parameters of every processing step, with their defaults (those the
// dialogs and the command line start from) and their checks. validate()
// returns an empty string for values the step can use, else the reason why
// not, in words a user understands; the step itself refuses such values with
// an Error of kind Parameter, so the window and the command line need not
// repeat the checks.

// Normal estimation from the k nearest neighbours of every point.
struct NormalParams {
  int k = 20;
  unsigned threads = 0;  // 0: one per core

  std::string validate() const;
};

// Moving least squares smoothing (polynomial fit, no upsampling).
struct SmoothingParams {
  double searchRadius = 0.03;
  unsigned threads = 0;  // 0: one per core

  std::string validate() const;
};

// Greedy projection triangulation; the defaults are those of the dialog.
// Angles are in radians.
struct TriangulationParams {
  static constexpr int kLeastNeighbours = 1;
  double searchRadius = 0.03;
  double mu = 2.5;
  int maximumNearestNeighbors = 100;
  double maximumSurfaceAngle = 0.79;
  double minimumAngle = 0.17;
  double maximumAngle = 2.09;
  bool normalConsistency = false;
  // Estimate normals even where the points have their own (which are used
  // otherwise, as the scanner's software measured them).
  bool newNormals = false;
  unsigned threads = 0;  // 0: one per core

  std::string validate() const;
};

// Closing the holes of a surface up to a size, in border edges. The greedy
// triangulation leaves most of its gaps at a few edges to a few dozen; 50
// closes those while the outer edge of an open scan, or a real opening
// such as the end of a pipe, usually runs to hundreds of edges and stays
// open. Larger holes also cost more to fill (the search for the patch grows
// with the cube of the edges in the worst case).
struct HoleFillingParams {
  static constexpr int kLeastBorderEdges = 3;  // one missing triangle
  int maximumBorderEdges = 50;

  std::string validate() const;
};

// Poisson reconstruction of a closed surface from points with oriented
// normals; the numbers of the octree are the library's defaults.
struct PoissonParams {
  // Below depth 4 the library's surface is no longer closed; depth 13 already
  // takes 3 GB and a minute and a half whatever the cloud, and each level
  // more about four times that.
  static constexpr int kLeastDepth = 4, kMostDepth = 13;
  int depth = 8;                // octree depth: detail, at 8 times the memory per step
  double samplesPerNode = 1.0;  // points that make an octree leaf; more smooths noise
  double pointWeight = 4.0;     // how closely the surface keeps to the points
  bool trim = false;            // drop what the method invents far from the data:
  double trimSpacings = 4.0;    // ... farther than this many median point spacings
  // Drop what touches the least dense share of the vertices (0: none), the
  // parts the method stretches across openings where few points lie.
  double trimDensity = 0.0;
  static constexpr double kUsualDensityShare = 0.05;  // offered when the density trim is chosen
  // For clouds scanned from one side: keep the orientation towards the
  // sensor, skip the propagation over the cloud.
  bool orientTowardsViewpoint = false;
  // Estimate normals even where the file has its own (which are used
  // otherwise, as the scanner's software measured them).
  bool newNormals = false;
  int normalNeighbours = 20;  // k for the normals and for their orientation
  unsigned threads = 0;       // normals and trimming; 0: one per core

  std::string validate() const;
};

}  // namespace core
