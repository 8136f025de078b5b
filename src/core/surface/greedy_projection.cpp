// The greedy projection triangulation, after pcl::GreedyProjectionTriangulation
// of the Point Cloud Library, whose decisions it repeats in the same order.
// What differs is the work done for them; see the header. That code's
// licence:
/*
 * Software License Agreement (BSD License)
 *
 *  Copyright (c) 2010, Willow Garage, Inc.
 *  All rights reserved.
 *
 *  Redistribution and use in source and binary forms, with or without
 *  modification, are permitted provided that the following conditions
 *  are met:
 *
 *   * Redistributions of source code must retain the above copyright
 *     notice, this list of conditions and the following disclaimer.
 *   * Redistributions in binary form must reproduce the above
 *     copyright notice, this list of conditions and the following
 *     disclaimer in the documentation and/or other materials provided
 *     with the distribution.
 *   * Neither the name of Willow Garage, Inc. nor the names of its
 *     contributors may be used to endorse or promote products derived
 *     from this software without specific prior written permission.
 *
 *  THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS
 *  "AS IS" AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT
 *  LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS
 *  FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE
 *  COPYRIGHT OWNER OR CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT,
 *  INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES (INCLUDING,
 *  BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES;
 *  LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER
 *  CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT
 *  LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN
 *  ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
 *  POSSIBILITY OF SUCH DAMAGE.
 *
 */
#include "core/surface/greedy_projection.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace core::surface {
namespace {

enum PointState : int { NONE = -1, FREE = 0, FRINGE = 1, BOUNDARY = 2, COMPLETED = 3 };

// Whether the segment from R to X stays clear of the segment S1-S2, in the
// tangent plane; the library's arithmetic, so that borderline cases agree.
inline bool isVisible(const Eigen::Vector2f& X, const Eigen::Vector2f& S1,
                      const Eigen::Vector2f& S2,
                      const Eigen::Vector2f& R = Eigen::Vector2f::Zero()) {
  double a0 = S1[1] - S2[1];
  double b0 = S2[0] - S1[0];
  double c0 = S1[0] * S2[1] - S2[0] * S1[1];
  double a1 = -X[1];
  double b1 = X[0];
  double c1 = 0;
  if (R != Eigen::Vector2f::Zero()) {
    a1 += R[1];
    b1 -= R[0];
    c1 = R[0] * X[1] - X[0] * R[1];
  }
  double div = a0 * b1 - b0 * a1;
  double x = (b0 * c1 - b1 * c0) / div;
  double y = (a1 * c0 - a0 * c1) / div;

  bool intersection_outside_XR;
  if (R == Eigen::Vector2f::Zero()) {
    if (X[0] > 0)
      intersection_outside_XR = (x <= 0) || (x >= X[0]);
    else if (X[0] < 0)
      intersection_outside_XR = (x >= 0) || (x <= X[0]);
    else if (X[1] > 0)
      intersection_outside_XR = (y <= 0) || (y >= X[1]);
    else if (X[1] < 0)
      intersection_outside_XR = (y >= 0) || (y <= X[1]);
    else
      intersection_outside_XR = true;
  } else {
    if (X[0] > R[0])
      intersection_outside_XR = (x <= R[0]) || (x >= X[0]);
    else if (X[0] < R[0])
      intersection_outside_XR = (x >= R[0]) || (x <= X[0]);
    else if (X[1] > R[1])
      intersection_outside_XR = (y <= R[1]) || (y >= X[1]);
    else if (X[1] < R[1])
      intersection_outside_XR = (y >= R[1]) || (y <= X[1]);
    else
      intersection_outside_XR = true;
  }
  if (intersection_outside_XR) return true;
  if (S1[0] > S2[0]) return (x <= S2[0]) || (x >= S1[0]);
  if (S1[0] < S2[0]) return (x >= S2[0]) || (x <= S1[0]);
  if (S1[1] > S2[1]) return (y <= S2[1]) || (y >= S1[1]);
  if (S1[1] < S2[1]) return (y >= S2[1]) || (y <= S1[1]);
  return false;
}

// A point's position and normal side by side: the neighbours of the point
// visited are read together.
struct Node {
  Eigen::Vector3f position;
  Eigen::Vector3f normal;
};

// Reads positions by index, as an array of them would.
struct Positions {
  const std::vector<Node>* nodes;
  const Eigen::Vector3f& operator[](int i) const { return (*nodes)[i].position; }
};

// A neighbour of the point visited, by its angle around the point.
struct NeighbourAngle {
  double angle = 0;
  int index = 0;    // the neighbour
  int nnIndex = 0;  // its rank among the neighbours
  bool visible = false;
  bool known = true;  // whether `angle` is computed
};

// The front edges at a neighbour on the front, projected.
struct DoubleEdge {
  int index;
  Eigen::Vector2f first;
  Eigen::Vector2f second;
};

class Triangulator {
 public:
  Triangulator(const pcl::PointCloud<pcl::PointNormal>& points, const TriangulationParams& params,
               pcl::search::Search<pcl::PointNormal>& search);
  std::vector<pcl::Vertices> run(const std::vector<std::uint32_t>* seeds);

 private:
  // The arrays of a run, every point free.
  void prepare(int count);
  // The nnn_ nearest neighbours of R_, itself first.
  void findNeighbours();
  // One step of the front: R_, a point on it, is joined to the neighbours
  // it can see, or becomes a boundary point.
  void visitFrontPoint(std::vector<pcl::Vertices>& polygons);
  int projectNeighbours(const Eigen::Vector3f& nc, double sqr_dist_threshold);
  void hideBehindFront(int nr_edge);
  void closeBetweenFrontNeighbours(std::vector<pcl::Vertices>& polygons);
  void findFrontNeighbours(int& start, int& end) const;
  bool needsInvert(int start, int end, int last_visible);
  void orderSteps(int start, int end, int last_visible, bool& is_skinny, bool& is_boundary);
  void dropBetweenGaps();
  void dropSkinny();
  void joinNeighbours(std::vector<pcl::Vertices>& polygons);
  void mendOwnFront(std::vector<pcl::Vertices>& polygons);
  double sqrMaxEdge() const { return search_radius_ * search_radius_; }

  void startPart(std::vector<pcl::Vertices>& polygons);
  void closeTriangle(std::vector<pcl::Vertices>& polygons);
  void connectPoint(std::vector<pcl::Vertices>& polygons, const pcl::index_t prev_index,
                    const pcl::index_t next_index, const pcl::index_t next_next_index,
                    const Eigen::Vector2f& uvn_current, const Eigen::Vector2f& uvn_prev,
                    const Eigen::Vector2f& uvn_next);
  // `fn` is the current point's first or second front neighbour, the one the
  // new triangle uses; a reference into ffn_ or sfn_.
  void joinPrevious(int& fn, const pcl::index_t prev_index, const pcl::index_t next_index,
                    std::vector<pcl::Vertices>& polygons);
  // Records the step from the j-th neighbour in angle order to the next-th,
  // `angle` apart: a triangle too narrow (skinny), or a gap (too wide an
  // angle, or too long an edge).
  void markStep(int j, int next, double angle, bool& is_skinny, bool& is_boundary) {
    dif_[j] = angle;
    if (dif_[j] < minimum_angle_) {
      skinny_[j] = is_skinny = true;
    } else if (maximum_angle_ <= dif_[j]) {
      gaps_[j] = is_boundary = true;
    }
    if ((!gaps_[j]) && (search_radius_ * search_radius_ <
                        (coords_[angles_[next].index] - coords_[angles_[j].index]).squaredNorm())) {
      gaps_[j] = is_boundary = true;
    }
    angleIdx_.push_back(j);
  }
  // The triangle of the current point, `fn` (its first or second front
  // neighbour, a reference into ffn_ or sfn_) and the previous point, or the
  // next one, that closes a pocket of the front.
  void closePocketBehind(int& fn, const pcl::index_t prev_index, const pcl::index_t next_index,
                         std::vector<pcl::Vertices>& polygons) {
    addTriangle(current_index_, fn, prev_index, polygons);
    state_[prev_index] = COMPLETED;
    state_[fn] = COMPLETED;
    fn = next_index;
  }
  void closePocketAhead(int& fn, const pcl::index_t prev_index, const pcl::index_t next_index,
                        std::vector<pcl::Vertices>& polygons) {
    addTriangle(current_index_, fn, next_index, polygons);
    if (fn == ffn_[next_index]) {
      ffn_[next_index] = current_index_;
    } else {
      sfn_[next_index] = current_index_;
    }
    state_[fn] = COMPLETED;
    fn = prev_index;
  }
  int joinNextFront(int& nextFn, const int& fn, const pcl::index_t next_index,
                    std::vector<pcl::Vertices>& polygons);
  void joinNext(int& fn, const Eigen::Vector2f& uvn_fn, const pcl::index_t prev_index,
                const pcl::index_t next_index, const pcl::index_t next_next_index,
                const Eigen::Vector2f& uvn_current, const Eigen::Vector2f& uvn_next,
                std::vector<pcl::Vertices>& polygons);

  void addTriangle(pcl::index_t a, pcl::index_t b, pcl::index_t c,
                   std::vector<pcl::Vertices>& polygons) {
    triangle_.vertices[0] = a;
    triangle_.vertices[1] = b;
    triangle_.vertices[2] = c;
    polygons.push_back(triangle_);
  }
  void addFringePoint(int v, int s) {
    source_[v] = s;
    fringe_queue_.push_back(v);
  }
  // Sets up the tangent plane at R_ (its axes u_, v_ and R_ projected onto
  // it) and gives R_'s normal.
  Eigen::Vector3f tangentPlane() {
    const Eigen::Vector3f nc = nodes_[R_].normal;
    v_ = nc.unitOrthogonal();
    u_ = nc.cross(v_);
    float dist = nc.dot(coords_[R_]);
    proj_qp_ = coords_[R_] - dist * nc;
    return nc;
  }
  // Keeps the front edges at the i-th neighbour, a point on the front,
  // projected, for the visibility tests.
  const DoubleEdge& keepFrontEdges(int i) {
    const int neighbour = nnIdx_[i];
    doubleEdges_.push_back(DoubleEdge{i, projected(ffn_[neighbour]), projected(sfn_[neighbour])});
    return doubleEdges_.back();
  }
  Eigen::Vector2f projected(int point) const {
    const Eigen::Vector3f tmp = coords_[point] - proj_qp_;
    return Eigen::Vector2f(tmp.dot(u_), tmp.dot(v_));
  }
  // Whether the normals, at this cosine, are further apart than the largest
  // surface angle. Away from the limit the cosine tells; near it, the angle
  // is computed as the library does.
  bool beyondSurfaceAngle(double cosine) const;
  double angleAt(int position) {
    NeighbourAngle& a = angles_[position];
    if (!a.known) {
      a.angle = std::atan2(uvn_nn_[a.nnIndex][1], uvn_nn_[a.nnIndex][0]);
      a.known = true;
    }
    return a.angle;
  }
  // Puts the neighbours in the order of the library's sort: visible ones
  // first by angle, then the rest. When at least two are visible only those
  // are sorted, and the rest stay as they are (firstPosition and angleAt
  // answer for them as if they were sorted); otherwise all are.
  void sortAngles(bool all);
  // The position the library's sorted array has the first neighbour `index`
  // at, with its angle computed; nnn_ if there is none.
  int firstPosition(int index);

  const pcl::PointCloud<pcl::PointNormal>& points_;
  pcl::search::Search<pcl::PointNormal>& search_;
  const double mu_, search_radius_, minimum_angle_, maximum_angle_, eps_angle_;
  const bool consistent_;
  int nnn_;
  double cosLimit_ = 0;
  bool cosineDecides_ = false;
  static constexpr double kCosineMargin = 1e-12;

  std::vector<Node> nodes_;
  Positions coords_;
  std::vector<int> state_, source_, ffn_, sfn_;
  std::vector<int> fringe_queue_;
  pcl::Indices nnIdx_;
  std::vector<float> sqrDists_;
  std::vector<Eigen::Vector2f> uvn_nn_;
  std::vector<NeighbourAngle> angles_, sorted_;
  int visibleCount_ = 0;
  bool allSorted_ = true;
  std::vector<DoubleEdge> doubleEdges_;
  std::vector<bool> gaps_, skinny_;
  std::vector<double> dif_;
  std::vector<int> angleIdx_, toErase_;
  pcl::Vertices triangle_;

  int R_ = 0;
  Eigen::Vector3f u_, v_, proj_qp_, tmp_;
  bool already_connected_ = false;
  bool is_current_free_ = false;
  int current_index_ = 0;
  bool prev_is_ffn_ = false, prev_is_sfn_ = false, next_is_ffn_ = false, next_is_sfn_ = false;
  bool changed_1st_fn_ = false, changed_2nd_fn_ = false;
  int new2boundary_ = NONE;
  Eigen::Vector2f uvn_ffn_, uvn_sfn_, uvn_next_ffn_, uvn_next_sfn_;
};

Triangulator::Triangulator(const pcl::PointCloud<pcl::PointNormal>& points,
                           const TriangulationParams& params,
                           pcl::search::Search<pcl::PointNormal>& search)
    : points_(points),
      search_(search),
      mu_(params.mu),
      search_radius_(params.searchRadius),
      minimum_angle_(params.minimumAngle),
      maximum_angle_(params.maximumAngle),
      eps_angle_(params.maximumSurfaceAngle),
      consistent_(params.normalConsistency),
      nnn_(params.maximumNearestNeighbors) {
  // acos falls as the cosine rises; with the angle well inside (0, pi) a
  // cosine this far from the limit's cannot round to the other side of it.
  cosineDecides_ = eps_angle_ > 1e-6 && eps_angle_ < M_PI - 1e-6;
  cosLimit_ = std::cos(eps_angle_);
  triangle_.vertices.resize(3);
}

bool Triangulator::beyondSurfaceAngle(double cosine) const {
  if (cosine > 1) cosine = 1;
  if (cosine < -1) cosine = -1;
  // Without normal consistency the angle is folded into [0, pi/2]: the
  // cosine's size tells.
  const double c = consistent_ ? cosine : std::fabs(cosine);
  if (cosineDecides_ && std::fabs(c - cosLimit_) > kCosineMargin) return c < cosLimit_;
  double angle = std::acos(cosine);
  if ((!consistent_) && (angle > M_PI / 2)) angle = M_PI - angle;
  return angle > eps_angle_;
}

void Triangulator::sortAngles(bool all) {
  const auto byAngle = [](const NeighbourAngle& a1, const NeighbourAngle& a2) {
    if (a1.visible == a2.visible) return a1.angle < a2.angle;
    return a1.visible;
  };
  allSorted_ = all || visibleCount_ < 2;
  if (allSorted_) {
    for (int i = 1; i < nnn_; ++i) angleAt(i);
    std::sort(angles_.begin(), angles_.begin() + nnn_, byAngle);
    return;
  }
  sorted_.clear();
  for (int i = 0; i < nnn_; ++i)
    if (angles_[i].visible) sorted_.push_back(angles_[i]);
  std::sort(sorted_.begin(), sorted_.end(), byAngle);
  for (int i = 0; i < nnn_; ++i)
    if (!angles_[i].visible) sorted_.push_back(angles_[i]);
  sorted_.push_back(angles_[nnn_]);
  angles_.swap(sorted_);
}

int Triangulator::firstPosition(int index) {
  if (allSorted_) {
    int p = 0;
    while (p < nnn_ && angles_[p].index != index) ++p;
    if (p < nnn_) angleAt(p);
    return p;
  }
  for (int p = 0; p < visibleCount_; ++p)
    if (angles_[p].index == index) return p;
  // Among the hidden ones, sorted by angle, the first is the smallest.
  int best = nnn_;
  for (int p = visibleCount_; p < nnn_; ++p)
    if (angles_[p].index == index) {
      const double angle = angleAt(p);
      if (best == nnn_ || angle < angles_[best].angle) best = p;
    }
  return best;
}

std::vector<pcl::Vertices> Triangulator::run(const std::vector<std::uint32_t>* seeds) {
  std::vector<pcl::Vertices> polygons;
  const int count = static_cast<int>(points_.size());
  if (nnn_ > count) nnn_ = count;
  // A triangle needs the point and two neighbours.
  if (nnn_ < 3 || search_radius_ <= 0 || mu_ <= 0) return polygons;
  polygons.reserve(2 * static_cast<std::size_t>(count));
  prepare(count);
  int fqIdx = 0;     // the next point of the front to visit
  int nextFree = 0;  // no point before it is free: points never become free again

  auto seed = [seeds](int i) { return seeds ? static_cast<int>((*seeds)[i]) : i; };
  int is_free = seed(0);
  while (is_free != NONE) {
    R_ = is_free;
    if (state_[R_] == FREE) {
      state_[R_] = NONE;
      findNeighbours();
      startPart(polygons);
    }

    is_free = NONE;
    for (; nextFree < count; ++nextFree)
      if (state_[seed(nextFree)] == FREE) {
        is_free = seed(nextFree);
        break;
      }

    // Grow the part from its front until no point of the front is left
    while (true) {
      const int fqSize = static_cast<int>(fringe_queue_.size());
      while ((fqIdx < fqSize) && (state_[fringe_queue_[fqIdx]] != FRINGE)) fqIdx++;
      if (fqIdx >= fqSize) break;

      R_ = fringe_queue_[fqIdx];
      if (ffn_[R_] == sfn_[R_]) {
        state_[R_] = COMPLETED;
        continue;
      }
      findNeighbours();
      visitFrontPoint(polygons);
    }
  }
  return polygons;
}

void Triangulator::prepare(int count) {
  nodes_.resize(count);
  for (int i = 0; i < count; ++i) {
    nodes_[i].position = points_[i].getVector3fMap();
    nodes_[i].normal = points_[i].getNormalVector3fMap();
  }
  coords_.nodes = &nodes_;
  state_.assign(count, FREE);
  source_.assign(count, NONE);
  ffn_.assign(count, NONE);
  sfn_.assign(count, NONE);
  if (!points_.is_dense)
    for (int i = 0; i < count; ++i)
      if (!std::isfinite(points_[i].x) || !std::isfinite(points_[i].y) ||
          !std::isfinite(points_[i].z))
        state_[i] = NONE;
  fringe_queue_.clear();
  nnIdx_.resize(nnn_);
  sqrDists_.resize(nnn_);
  uvn_nn_.resize(nnn_);
  // One past the end never matches a point: the search for the front's
  // neighbours may look one further than the neighbours go.
  angles_.assign(nnn_ + 1, NeighbourAngle());
  angles_[nnn_].index = std::numeric_limits<int>::min();
  sorted_.reserve(nnn_ + 1);
}

void Triangulator::findNeighbours() {
  const int found = search_.nearestKSearch(R_, nnn_, nnIdx_, sqrDists_);
  if (found < nnn_ || static_cast<int>(nnIdx_.size()) < nnn_)
    throw std::logic_error("The neighbour search gave fewer neighbours than asked for.");
}

void Triangulator::visitFrontPoint(std::vector<pcl::Vertices>& polygons) {
  // Locating FFN and SFN to adapt distance threshold
  const double sqr_mu = mu_ * mu_;
  double sqr_ffn_dist = (coords_[R_] - coords_[ffn_[R_]]).squaredNorm();
  double sqr_sfn_dist = (coords_[R_] - coords_[sfn_[R_]]).squaredNorm();
  double max_sqr_fn_dist = (std::max)(sqr_ffn_dist, sqr_sfn_dist);
  double sqr_dist_threshold = (std::min)(sqrMaxEdge(), sqr_mu * sqrDists_[1]);
  if (max_sqr_fn_dist > sqrDists_[nnn_ - 1]) {
    // Not enough neighbours to reach both of its front neighbours.
    state_[R_] = BOUNDARY;
    return;
  }

  const Eigen::Vector3f nc = tangentPlane();
  const int nr_edge = projectNeighbours(nc, sqr_dist_threshold);
  hideBehindFront(nr_edge);

  // Sorting angles; all of them where the normal gives no angles to
  // sort by, so that the order is the library's.
  sortAngles(!nc.allFinite());

  // Triangulating
  if (angles_[2].visible == false) {
    closeBetweenFrontNeighbours(polygons);
    return;
  }

  int start = -1, end = -1;
  findFrontNeighbours(start, end);
  // Both front neighbours must be among the visible ones.
  if ((start < 0) || (end < 0) || (end == nnn_) || (!angles_[start].visible) ||
      (!angles_[end].visible)) {
    state_[R_] = BOUNDARY;
    return;
  }

  // The last visible neighbour
  int last_visible = end;
  while ((last_visible + 1 < nnn_) && (angles_[last_visible + 1].visible)) last_visible++;

  // switching start and end if necessary
  if (needsInvert(start, end, last_visible)) {
    int tmp = start;
    start = end;
    end = tmp;
  }

  bool is_boundary = false, is_skinny = false;
  orderSteps(start, end, last_visible, is_skinny, is_boundary);

  // Set the state of the point
  state_[R_] = is_boundary ? BOUNDARY : COMPLETED;

  dropBetweenGaps();
  // Leave out points that would make skinny triangles, where possible
  if (is_skinny) dropSkinny();
  joinNeighbours(polygons);
  mendOwnFront(polygons);
}

// Converting coords and saving the projected near boundary edges; angles
// only for the neighbours that can still be joined. Gives the number of
// front edges kept.
int Triangulator::projectNeighbours(const Eigen::Vector3f& nc, double sqr_dist_threshold) {
  const pcl::Indices& nnIdx = nnIdx_;
  Eigen::Vector2f uvn_s;
  int nr_edge = 0;
  doubleEdges_.clear();
  for (int i = 1; i < nnn_; i++) {
    uvn_nn_[i] = projected(nnIdx[i]);
    NeighbourAngle& a = angles_[i];
    a.known = false;
    a.index = nnIdx[i];
    a.nnIndex = i;
    const int state = state_[nnIdx[i]];
    a.visible = !((state == COMPLETED) || (state == BOUNDARY) || (state == NONE) ||
                  (sqrDists_[i] > sqr_dist_threshold));
    if ((ffn_[R_] == nnIdx[i]) || (sfn_[R_] == nnIdx[i])) a.visible = true;
    bool same_side = true;
    if (beyondSurfaceAngle(nc.dot(nodes_[nnIdx[i]].normal))) {
      a.visible = false;
      same_side = false;
    }
    // Saving the edges between nearby boundary points
    if (same_side && ((state == FRINGE) || (state == BOUNDARY))) {
      const DoubleEdge& e = keepFrontEdges(i);
      nr_edge++;
      // Pruning by visibility criterion (it can only hide a visible one)
      if (a.visible && (state == FRINGE) && (ffn_[R_] != nnIdx[i]) && (sfn_[R_] != nnIdx[i])) {
        double angle1 = std::atan2(e.first[1] - uvn_nn_[i][1], e.first[0] - uvn_nn_[i][0]);
        double angle2 = std::atan2(e.second[1] - uvn_nn_[i][1], e.second[0] - uvn_nn_[i][0]);
        double angleMin, angleMax;
        if (angle1 < angle2) {
          angleMin = angle1;
          angleMax = angle2;
        } else {
          angleMin = angle2;
          angleMax = angle1;
        }
        double angleR = angleAt(i) + M_PI;
        if (angleR >= M_PI) angleR -= 2 * M_PI;
        if ((source_[nnIdx[i]] == ffn_[nnIdx[i]]) || (source_[nnIdx[i]] == sfn_[nnIdx[i]])) {
          if ((angleMax - angleMin) < M_PI) {
            if ((angleMin < angleR) && (angleR < angleMax)) a.visible = false;
          } else {
            if ((angleR < angleMin) || (angleMax < angleR)) a.visible = false;
          }
        } else {
          tmp_ = coords_[source_[nnIdx[i]]] - proj_qp_;
          uvn_s[0] = tmp_.dot(u_);
          uvn_s[1] = tmp_.dot(v_);
          double angleS = std::atan2(uvn_s[1] - uvn_nn_[i][1], uvn_s[0] - uvn_nn_[i][0]);
          if ((angleMin < angleS) && (angleS < angleMax)) {
            if ((angleMin < angleR) && (angleR < angleMax)) a.visible = false;
          } else {
            if ((angleR < angleMin) || (angleMax < angleR)) a.visible = false;
          }
        }
      }
    }
  }
  angles_[0].visible = false;
  return nr_edge;
}

// Verify the visibility of each potential new vertex: a front edge between
// it and R_ hides it.
void Triangulator::hideBehindFront(int nr_edge) {
  const pcl::Indices& nnIdx = nnIdx_;
  const std::vector<DoubleEdge>& doubleEdges = doubleEdges_;
  visibleCount_ = 0;
  for (int i = 1; i < nnn_; i++) {
    if ((angles_[i].visible) && (ffn_[R_] != nnIdx[i]) && (sfn_[R_] != nnIdx[i])) {
      bool visibility = true;
      for (int j = 0; j < nr_edge; j++) {
        if (doubleEdges[j].index != i) {
          const auto& f = ffn_[nnIdx[doubleEdges[j].index]];
          if ((f != nnIdx[i]) && (f != R_))
            visibility = isVisible(uvn_nn_[i], uvn_nn_[doubleEdges[j].index], doubleEdges[j].first,
                                   Eigen::Vector2f::Zero());
          if (!visibility) break;

          const auto& s = sfn_[nnIdx[doubleEdges[j].index]];
          if ((s != nnIdx[i]) && (s != R_))
            visibility = isVisible(uvn_nn_[i], uvn_nn_[doubleEdges[j].index], doubleEdges[j].second,
                                   Eigen::Vector2f::Zero());
          if (!visibility) break;
        }
      }
      angles_[i].visible = visibility;
    }
    if (angles_[i].visible) {
      angleAt(i);
      ++visibleCount_;
    }
  }
}

// Only the front neighbours can be seen: R_ closes the triangle with them,
// or becomes a boundary point.
void Triangulator::closeBetweenFrontNeighbours(std::vector<pcl::Vertices>& polygons) {
  if (!((angles_[0].index == ffn_[R_] && angles_[1].index == sfn_[R_]) ||
        (angles_[0].index == sfn_[R_] && angles_[1].index == ffn_[R_]))) {
    state_[R_] = BOUNDARY;
  } else {
    if ((source_[R_] == angles_[0].index) || (source_[R_] == angles_[1].index))
      state_[R_] = BOUNDARY;
    else {
      if (sqrMaxEdge() < (coords_[ffn_[R_]] - coords_[sfn_[R_]]).squaredNorm()) {
        state_[R_] = BOUNDARY;
      } else {
        Eigen::Vector2f uvn_s;
        tmp_ = coords_[source_[R_]] - proj_qp_;
        uvn_s[0] = tmp_.dot(u_);
        uvn_s[1] = tmp_.dot(v_);
        double angleS = std::atan2(uvn_s[1], uvn_s[0]);
        double dif = angles_[1].angle - angles_[0].angle;
        if ((angles_[0].angle < angleS) && (angleS < angles_[1].angle)) {
          if (dif < 2 * M_PI - maximum_angle_)
            state_[R_] = BOUNDARY;
          else
            closeTriangle(polygons);
        } else {
          if (dif >= maximum_angle_)
            state_[R_] = BOUNDARY;
          else
            closeTriangle(polygons);
        }
      }
    }
  }
}

// Finding the FFN and SFN: the first of them in angle order, then the
// other one after it (nnn_ if it is not there)
void Triangulator::findFrontNeighbours(int& start, int& end) const {
  for (int i = 0; i < nnn_; i++) {
    const int index = angles_[i].index;
    if ((index != ffn_[R_]) && (index != sfn_[R_])) continue;
    const int other = (index == ffn_[R_]) ? sfn_[R_] : ffn_[R_];
    start = i;
    for (end = i + 1; (end < nnn_) && (angles_[end].index != other); end++) {
    }
    break;
  }
}

// Which side of the front neighbours faces the free space: true when the
// neighbours are joined from `end` round to `start`.
bool Triangulator::needsInvert(int start, int end, int last_visible) {
  const pcl::Indices& nnIdx = nnIdx_;
  bool need_invert = false;
  if ((source_[R_] == ffn_[R_]) || (source_[R_] == sfn_[R_])) {
    if ((angles_[end].angle - angles_[start].angle) < M_PI) need_invert = true;
  } else {
    const int sourceIdx = firstPosition(source_[R_]);
    if (sourceIdx == nnn_) {
      // A free visible neighbour, and the nearest completed or boundary one.
      int vis_free = NONE, nnCB = NONE;
      for (int i = 1; i < nnn_; i++) {  // neighbour 0 is R_ itself
        // nnCB: a rank among the neighbours
        if ((state_[nnIdx[i]] == COMPLETED) || (state_[nnIdx[i]] == BOUNDARY)) {
          if (nnCB == NONE) {
            nnCB = i;
            if (vis_free != NONE) break;
          }
        }
        // vis_free: a position in angle order
        if (state_[angles_[i].index] <= FREE) {
          if (i <= last_visible) {
            vis_free = i;
            if (nnCB != NONE) break;
          }
        }
      }
      // nCB: a position in angle order
      int nCB = 0;
      if (nnCB != NONE)
        nCB = firstPosition(nnIdx[nnCB]);
      else
        nCB = NONE;

      if (vis_free != NONE) {
        if ((vis_free < start) || (vis_free > end)) need_invert = true;
      } else {
        if (nCB != NONE) {
          if ((nCB == start) || (nCB == end)) {
            bool inside_CB = false;
            bool outside_CB = false;
            for (int i = 0; i < nnn_; i++) {
              if (((state_[angles_[i].index] == COMPLETED) ||
                   (state_[angles_[i].index] == BOUNDARY)) &&
                  (i != start) && (i != end)) {
                if ((angles_[start].angle <= angleAt(i)) && (angleAt(i) <= angles_[end].angle)) {
                  inside_CB = true;
                  if (outside_CB) break;
                } else {
                  outside_CB = true;
                  if (inside_CB) break;
                }
              }
            }
            if (inside_CB && !outside_CB)
              need_invert = true;
            else if (!(!inside_CB && outside_CB)) {
              if ((angles_[end].angle - angles_[start].angle) < M_PI) need_invert = true;
            }
          } else {
            if ((angles_[nCB].angle > angles_[start].angle) &&
                (angles_[nCB].angle < angles_[end].angle))
              need_invert = true;
          }
        } else {
          if (start == end - 1) need_invert = true;
        }
      }
    } else if ((angles_[start].angle < angles_[sourceIdx].angle) &&
               (angles_[sourceIdx].angle < angles_[end].angle))
      need_invert = true;
  }
  return need_invert;
}

// The visible neighbours in the order they are joined, with the angle
// from each to the next
void Triangulator::orderSteps(int start, int end, int last_visible, bool& is_skinny,
                              bool& is_boundary) {
  gaps_.assign(nnn_, false);
  skinny_.assign(nnn_, false);
  dif_.assign(nnn_, 0.0);
  angleIdx_.clear();
  if (start > end) {
    for (int j = start; j < last_visible; j++)
      markStep(j, j + 1, angles_[j + 1].angle - angles_[j].angle, is_skinny, is_boundary);
    markStep(last_visible, 0, 2 * M_PI + angles_[0].angle - angles_[last_visible].angle, is_skinny,
             is_boundary);
    for (int j = 0; j < end; j++)
      markStep(j, j + 1, angles_[j + 1].angle - angles_[j].angle, is_skinny, is_boundary);
    angleIdx_.push_back(end);
  }
  // start < end
  else {
    for (int j = start; j < end; j++)
      markStep(j, j + 1, angles_[j + 1].angle - angles_[j].angle, is_skinny, is_boundary);
    angleIdx_.push_back(end);
  }
}

// With more than one gap, the neighbours between the first and the last
// gap are left out.
void Triangulator::dropBetweenGaps() {
  std::vector<int>& angleIdx = angleIdx_;
  auto first_gap_after = angleIdx.end();
  auto last_gap_before = angleIdx.begin();
  int nr_gaps = 0;
  for (auto it = angleIdx.begin(); it != angleIdx.end() - 1; ++it) {
    if (gaps_[*it]) {
      nr_gaps++;
      if (first_gap_after == angleIdx.end()) first_gap_after = it;
      last_gap_before = it + 1;
    }
  }
  if (nr_gaps > 1) {
    angleIdx.erase(first_gap_after + 1, last_gap_before);
  }
}

void Triangulator::dropSkinny() {
  std::vector<bool>& gaps = gaps_;
  const std::vector<bool>& skinny = skinny_;
  const std::vector<double>& dif = dif_;
  std::vector<int>& angleIdx = angleIdx_;
  double angle_so_far = 0, angle_would_be;
  double max_combined_angle = (std::min)(maximum_angle_, M_PI - 2 * minimum_angle_);
  Eigen::Vector2f X;
  Eigen::Vector2f S1;
  Eigen::Vector2f S2;
  std::vector<int>& to_erase = toErase_;
  to_erase.clear();
  for (auto it = angleIdx.begin() + 1; it != angleIdx.end() - 1; ++it) {
    if (gaps[*(it - 1)])
      angle_so_far = 0;
    else
      angle_so_far += dif[*(it - 1)];
    if (gaps[*it])
      angle_would_be = angle_so_far;
    else
      angle_would_be = angle_so_far + dif[*it];
    if ((skinny[*it] || skinny[*(it - 1)]) &&
        ((state_[angles_[*it].index] <= FREE) || (state_[angles_[*(it - 1)].index] <= FREE)) &&
        ((!gaps[*it]) || (angles_[*it].nnIndex > angles_[*(it - 1)].nnIndex)) &&
        ((!gaps[*(it - 1)]) || (angles_[*it].nnIndex > angles_[*(it + 1)].nnIndex)) &&
        (angle_would_be < max_combined_angle)) {
      if (gaps[*(it - 1)]) {
        gaps[*it] = true;
        to_erase.push_back(*it);
      } else if (gaps[*it]) {
        gaps[*(it - 1)] = true;
        to_erase.push_back(*it);
      } else {
        std::vector<int>::iterator prev_it;
        int erased_idx = static_cast<int>(to_erase.size()) - 1;
        for (prev_it = it - 1; (erased_idx != -1) && (it != angleIdx.begin()); --it)
          if (*it == to_erase[erased_idx])
            erased_idx--;
          else
            break;
        bool can_delete = true;
        for (auto curr_it = prev_it + 1; curr_it != it + 1; ++curr_it) {
          tmp_ = coords_[angles_[*curr_it].index] - proj_qp_;
          X[0] = tmp_.dot(u_);
          X[1] = tmp_.dot(v_);
          tmp_ = coords_[angles_[*prev_it].index] - proj_qp_;
          S1[0] = tmp_.dot(u_);
          S1[1] = tmp_.dot(v_);
          tmp_ = coords_[angles_[*(it + 1)].index] - proj_qp_;
          S2[0] = tmp_.dot(u_);
          S2[1] = tmp_.dot(v_);
          // check for inclusions
          if (isVisible(X, S1, S2)) {
            can_delete = false;
            angle_so_far = 0;
            break;
          }
        }
        if (can_delete) {
          to_erase.push_back(*it);
        }
      }
    } else
      angle_so_far = 0;
  }
  for (const auto& idx : to_erase) {
    for (auto iter = angleIdx.begin(); iter != angleIdx.end(); ++iter)
      if (idx == *iter) {
        angleIdx.erase(iter);
        break;
      }
  }
}

// The triangles around R_, and the front moved past it
void Triangulator::joinNeighbours(std::vector<pcl::Vertices>& polygons) {
  const std::vector<bool>& gaps = gaps_;
  const std::vector<int>& angleIdx = angleIdx_;
  const std::vector<Eigen::Vector2f>& uvn_nn = uvn_nn_;
  const Eigen::Vector2f uvn_nn_qp_zero = Eigen::Vector2f::Zero();
  changed_1st_fn_ = false;
  changed_2nd_fn_ = false;
  new2boundary_ = NONE;
  for (auto it = angleIdx.begin() + 1; it != angleIdx.end() - 1; ++it) {
    current_index_ = angles_[*it].index;

    is_current_free_ = false;
    if (state_[current_index_] <= FREE) {
      state_[current_index_] = FRINGE;
      is_current_free_ = true;
    } else if (!already_connected_) {
      prev_is_ffn_ = (ffn_[current_index_] == angles_[*(it - 1)].index) && (!gaps[*(it - 1)]);
      prev_is_sfn_ = (sfn_[current_index_] == angles_[*(it - 1)].index) && (!gaps[*(it - 1)]);
      next_is_ffn_ = (ffn_[current_index_] == angles_[*(it + 1)].index) && (!gaps[*it]);
      next_is_sfn_ = (sfn_[current_index_] == angles_[*(it + 1)].index) && (!gaps[*it]);
    }

    if (gaps[*it])
      if (gaps[*(it - 1)]) {
        if (is_current_free_) state_[current_index_] = NONE;  // between two gaps: never joined
      }

      else  // (gaps[*it]) && ^(gaps[*(it-1)])
      {
        addTriangle(current_index_, angles_[*(it - 1)].index, R_, polygons);
        addFringePoint(current_index_, R_);
        new2boundary_ = current_index_;
        if (!already_connected_)
          connectPoint(polygons, angles_[*(it - 1)].index, R_, angles_[*(it + 1)].index,
                       uvn_nn[angles_[*it].nnIndex], uvn_nn[angles_[*(it - 1)].nnIndex],
                       uvn_nn_qp_zero);
        else
          already_connected_ = false;
        if (ffn_[R_] == angles_[*(angleIdx.begin())].index) {
          ffn_[R_] = new2boundary_;
        } else if (sfn_[R_] == angles_[*(angleIdx.begin())].index) {
          sfn_[R_] = new2boundary_;
        }
      }

    else  // ^(gaps[*it])
      if (gaps[*(it - 1)]) {
        addFringePoint(current_index_, R_);
        new2boundary_ = current_index_;
        if (!already_connected_)
          connectPoint(polygons, R_, angles_[*(it + 1)].index,
                       (it + 2) == angleIdx.end() ? -1 : angles_[*(it + 2)].index,
                       uvn_nn[angles_[*it].nnIndex], uvn_nn_qp_zero,
                       uvn_nn[angles_[*(it + 1)].nnIndex]);
        else
          already_connected_ = false;
        if (ffn_[R_] == angles_[*(angleIdx.end() - 1)].index) {
          ffn_[R_] = new2boundary_;
        } else if (sfn_[R_] == angles_[*(angleIdx.end() - 1)].index) {
          sfn_[R_] = new2boundary_;
        }
      }

      else  // ^(gaps[*it]) && ^(gaps[*(it-1)])
      {
        addTriangle(current_index_, angles_[*(it - 1)].index, R_, polygons);
        addFringePoint(current_index_, R_);
        if (!already_connected_)
          connectPoint(polygons, angles_[*(it - 1)].index, angles_[*(it + 1)].index,
                       (it + 2) == angleIdx.end() ? -1
                       : gaps[*(it + 1)]          ? R_
                                                  : angles_[*(it + 2)].index,
                       uvn_nn[angles_[*it].nnIndex], uvn_nn[angles_[*(it - 1)].nnIndex],
                       uvn_nn[angles_[*(it + 1)].nnIndex]);
        else
          already_connected_ = false;
      }
  }
}

// R_'s own front neighbours
void Triangulator::mendOwnFront(std::vector<pcl::Vertices>& polygons) {
  const std::vector<bool>& gaps = gaps_;
  const std::vector<int>& angleIdx = angleIdx_;
  if (ffn_[R_] == sfn_[R_]) {
    state_[R_] = COMPLETED;
  }
  if (!gaps[*(angleIdx.end() - 2)]) {
    addTriangle(angles_[*(angleIdx.end() - 2)].index, angles_[*(angleIdx.end() - 1)].index, R_,
                polygons);
    addFringePoint(angles_[*(angleIdx.end() - 2)].index, R_);
    if (R_ == ffn_[angles_[*(angleIdx.end() - 1)].index]) {
      if (angles_[*(angleIdx.end() - 2)].index == sfn_[angles_[*(angleIdx.end() - 1)].index]) {
        state_[angles_[*(angleIdx.end() - 1)].index] = COMPLETED;
      } else {
        ffn_[angles_[*(angleIdx.end() - 1)].index] = angles_[*(angleIdx.end() - 2)].index;
      }
    } else if (R_ == sfn_[angles_[*(angleIdx.end() - 1)].index]) {
      if (angles_[*(angleIdx.end() - 2)].index == ffn_[angles_[*(angleIdx.end() - 1)].index]) {
        state_[angles_[*(angleIdx.end() - 1)].index] = COMPLETED;
      } else {
        sfn_[angles_[*(angleIdx.end() - 1)].index] = angles_[*(angleIdx.end() - 2)].index;
      }
    }
  }
  if (!gaps[*(angleIdx.begin())]) {
    if (R_ == ffn_[angles_[*(angleIdx.begin())].index]) {
      if (angles_[*(angleIdx.begin() + 1)].index == sfn_[angles_[*(angleIdx.begin())].index]) {
        state_[angles_[*(angleIdx.begin())].index] = COMPLETED;
      } else {
        ffn_[angles_[*(angleIdx.begin())].index] = angles_[*(angleIdx.begin() + 1)].index;
      }
    } else if (R_ == sfn_[angles_[*(angleIdx.begin())].index]) {
      if (angles_[*(angleIdx.begin() + 1)].index == ffn_[angles_[*(angleIdx.begin())].index]) {
        state_[angles_[*(angleIdx.begin())].index] = COMPLETED;
      } else {
        sfn_[angles_[*(angleIdx.begin())].index] = angles_[*(angleIdx.begin() + 1)].index;
      }
    }
  }
}

// A new part of the surface: the first triangle from the point R_ (its
// neighbours found) and the two nearest free neighbours it can see.
void Triangulator::startPart(std::vector<pcl::Vertices>& polygons) {
  const double sqr_mu = mu_ * mu_;
  const double sqr_max_edge = search_radius_ * search_radius_;
  const pcl::Indices& nnIdx = nnIdx_;
  const std::vector<float>& sqrDists = sqrDists_;
  double sqr_dist_threshold = (std::min)(sqr_max_edge, sqr_mu * sqrDists[1]);

  tangentPlane();

  // Converting coords and saving the projected near boundary edges (the
  // first triangle needs no angles)
  int nr_edge = 0;
  std::vector<DoubleEdge>& doubleEdges = doubleEdges_;
  doubleEdges.clear();
  for (int i = 1; i < nnn_; i++) {
    uvn_nn_[i] = projected(nnIdx[i]);
    angles_[i].index = nnIdx[i];
    const int state = state_[nnIdx[i]];
    angles_[i].visible = !((state == COMPLETED) || (state == BOUNDARY) || (state == NONE) ||
                           (sqrDists[i] > sqr_dist_threshold));
    if ((state == FRINGE) || (state == BOUNDARY)) {
      keepFrontEdges(i);
      nr_edge++;
    }
  }
  angles_[0].visible = false;

  // Verify the visibility of each potential new vertex
  for (int i = 1; i < nnn_; i++)
    if ((angles_[i].visible) && (ffn_[R_] != nnIdx[i]) && (sfn_[R_] != nnIdx[i])) {
      bool visibility = true;
      for (int j = 0; j < nr_edge; j++) {
        if (ffn_[nnIdx[doubleEdges[j].index]] != nnIdx[i])
          visibility = isVisible(uvn_nn_[i], uvn_nn_[doubleEdges[j].index], doubleEdges[j].first,
                                 Eigen::Vector2f::Zero());
        if (!visibility) break;
        if (sfn_[nnIdx[doubleEdges[j].index]] != nnIdx[i])
          visibility = isVisible(uvn_nn_[i], uvn_nn_[doubleEdges[j].index], doubleEdges[j].second,
                                 Eigen::Vector2f::Zero());
        if (!visibility) break;
      }
      angles_[i].visible = visibility;
    }

  // Selecting first two visible free neighbors
  bool not_found = true;
  int left = 1;
  do {
    while ((left < nnn_) && ((!angles_[left].visible) || (state_[nnIdx[left]] > FREE))) left++;
    if (left >= nnn_) break;
    int right = left + 1;
    do {
      while ((right < nnn_) && ((!angles_[right].visible) || (state_[nnIdx[right]] > FREE)))
        right++;
      if (right >= nnn_) break;
      if ((coords_[nnIdx[left]] - coords_[nnIdx[right]]).squaredNorm() > sqr_max_edge)
        right++;
      else {
        addFringePoint(nnIdx[right], R_);
        addFringePoint(nnIdx[left], nnIdx[right]);
        addFringePoint(R_, nnIdx[left]);
        state_[R_] = state_[nnIdx[left]] = state_[nnIdx[right]] = FRINGE;
        ffn_[R_] = nnIdx[left];
        sfn_[R_] = nnIdx[right];
        ffn_[nnIdx[left]] = nnIdx[right];
        sfn_[nnIdx[left]] = R_;
        ffn_[nnIdx[right]] = R_;
        sfn_[nnIdx[right]] = nnIdx[left];
        addTriangle(R_, nnIdx[left], nnIdx[right], polygons);
        not_found = false;
        break;
      }
    } while (true);
    left++;
  } while (not_found);
}

void Triangulator::closeTriangle(std::vector<pcl::Vertices>& polygons) {
  state_[R_] = COMPLETED;
  addTriangle(angles_[0].index, angles_[1].index, R_, polygons);
  for (int aIdx = 0; aIdx < 2; aIdx++) {
    if (ffn_[angles_[aIdx].index] == R_) {
      if (sfn_[angles_[aIdx].index] == angles_[(aIdx + 1) % 2].index) {
        state_[angles_[aIdx].index] = COMPLETED;
      } else {
        ffn_[angles_[aIdx].index] = angles_[(aIdx + 1) % 2].index;
      }
    } else if (sfn_[angles_[aIdx].index] == R_) {
      if (ffn_[angles_[aIdx].index] == angles_[(aIdx + 1) % 2].index) {
        state_[angles_[aIdx].index] = COMPLETED;
      } else {
        sfn_[angles_[aIdx].index] = angles_[(aIdx + 1) % 2].index;
      }
    }
  }
}

void Triangulator::connectPoint(std::vector<pcl::Vertices>& polygons, const pcl::index_t prev_index,
                                const pcl::index_t next_index, const pcl::index_t next_next_index,
                                const Eigen::Vector2f& uvn_current, const Eigen::Vector2f& uvn_prev,
                                const Eigen::Vector2f& uvn_next) {
  if (is_current_free_) {
    ffn_[current_index_] = prev_index;
    sfn_[current_index_] = next_index;
  } else {
    if ((prev_is_ffn_ && next_is_sfn_) || (prev_is_sfn_ && next_is_ffn_))
      state_[current_index_] = COMPLETED;
    else if (prev_is_ffn_ && !next_is_sfn_)
      ffn_[current_index_] = next_index;
    else if (next_is_ffn_ && !prev_is_sfn_)
      ffn_[current_index_] = prev_index;
    else if (prev_is_sfn_ && !next_is_ffn_)
      sfn_[current_index_] = next_index;
    else if (next_is_sfn_ && !prev_is_ffn_)
      sfn_[current_index_] = prev_index;
    else {
      // A triangle may close a pocket with the previous or the next point.
      const auto meets = [this](int a, int b) { return (a == ffn_[b]) || (a == sfn_[b]); };
      bool found_triangle = true;
      if ((prev_index != R_) && meets(ffn_[current_index_], prev_index))
        closePocketBehind(ffn_[current_index_], prev_index, next_index, polygons);
      else if ((prev_index != R_) && meets(sfn_[current_index_], prev_index))
        closePocketBehind(sfn_[current_index_], prev_index, next_index, polygons);
      else if ((state_[next_index] > FREE) && meets(ffn_[current_index_], next_index))
        closePocketAhead(ffn_[current_index_], prev_index, next_index, polygons);
      else if ((state_[next_index] > FREE) && meets(sfn_[current_index_], next_index))
        closePocketAhead(sfn_[current_index_], prev_index, next_index, polygons);
      else
        found_triangle = false;

      if (!found_triangle) {
        uvn_ffn_ = projected(ffn_[current_index_]);
        uvn_sfn_ = projected(sfn_[current_index_]);
        bool prev_ffn = isVisible(uvn_prev, uvn_next, uvn_current, uvn_ffn_) &&
                        isVisible(uvn_prev, uvn_sfn_, uvn_current, uvn_ffn_);
        bool prev_sfn = isVisible(uvn_prev, uvn_next, uvn_current, uvn_sfn_) &&
                        isVisible(uvn_prev, uvn_ffn_, uvn_current, uvn_sfn_);
        bool next_ffn = isVisible(uvn_next, uvn_prev, uvn_current, uvn_ffn_) &&
                        isVisible(uvn_next, uvn_sfn_, uvn_current, uvn_ffn_);
        bool next_sfn = isVisible(uvn_next, uvn_prev, uvn_current, uvn_sfn_) &&
                        isVisible(uvn_next, uvn_ffn_, uvn_current, uvn_sfn_);
        // The four ways to close the corner, by their new edge's length.
        const double prev2f = (coords_[ffn_[current_index_]] - coords_[prev_index]).squaredNorm();
        const double prev2s = (coords_[sfn_[current_index_]] - coords_[prev_index]).squaredNorm();
        const double next2f = (coords_[ffn_[current_index_]] - coords_[next_index]).squaredNorm();
        const double next2s = (coords_[sfn_[current_index_]] - coords_[next_index]).squaredNorm();
        int min_dist = -1;
        if (prev_ffn && next_sfn && prev_sfn && next_ffn) {
          /* all four: the shortest new edge */
          min_dist =
              (prev2f < prev2s)
                  ? ((prev2f < next2f) ? ((prev2f < next2s) ? 0 : 3) : ((next2f < next2s) ? 2 : 3))
                  : ((prev2s < next2f) ? ((prev2s < next2s) ? 1 : 3) : ((next2f < next2s) ? 2 : 3));
        } else if (prev_ffn && next_sfn) {
          /* two opposite ways: the shorter */
          min_dist = (prev2f < next2s) ? 0 : 3;
        } else if (prev_sfn && next_ffn) {
          /* two opposite ways: the shorter */
          min_dist = (prev2s < next2f) ? 1 : 2;
        }
        /* only one way */
        else if (prev_ffn && !next_sfn && !prev_sfn && !next_ffn)
          min_dist = 0;
        else if (!prev_ffn && !next_sfn && prev_sfn && !next_ffn)
          min_dist = 1;
        else if (!prev_ffn && !next_sfn && !prev_sfn && next_ffn)
          min_dist = 2;
        else if (!prev_ffn && next_sfn && !prev_sfn && !next_ffn)
          min_dist = 3;
        /* two ways from the same side: the shorter */
        else if (prev_ffn) {
          if (prev_sfn) {
            min_dist = (prev2s < prev2f) ? 1 : 0;
          } else if (next_ffn) {
            min_dist = (next2f < prev2f) ? 2 : 0;
          }
        } else if (next_sfn) {
          if (prev_sfn) {
            min_dist = (prev2s < next2s) ? 1 : 3;
          } else if (next_ffn) {
            min_dist = (next2f < next2s) ? 2 : 3;
          }
        }
        switch (min_dist) {
          case 0:  // prev2f
            joinPrevious(ffn_[current_index_], prev_index, next_index, polygons);
            break;
          case 1:  // prev2s
            joinPrevious(sfn_[current_index_], prev_index, next_index, polygons);
            break;
          case 2:  // next2f
            joinNext(ffn_[current_index_], uvn_ffn_, prev_index, next_index, next_next_index,
                     uvn_current, uvn_next, polygons);
            break;
          case 3:  // next2s
            joinNext(sfn_[current_index_], uvn_sfn_, prev_index, next_index, next_next_index,
                     uvn_current, uvn_next, polygons);
            break;
          default:;
        }
      }
    }
  }
}

// Closes the current point's corner towards the previous one over `fn`, its
// first or second front neighbour.
void Triangulator::joinPrevious(int& fn, const pcl::index_t prev_index,
                                const pcl::index_t next_index,
                                std::vector<pcl::Vertices>& polygons) {
  addTriangle(current_index_, fn, prev_index, polygons);

  /* updating prev_index */
  if (ffn_[prev_index] == current_index_) {
    ffn_[prev_index] = fn;
  } else if (sfn_[prev_index] == current_index_) {
    sfn_[prev_index] = fn;
  } else if (ffn_[prev_index] == R_) {
    changed_1st_fn_ = true;
    ffn_[prev_index] = fn;
  } else if (sfn_[prev_index] == R_) {
    changed_1st_fn_ = true;
    sfn_[prev_index] = fn;
  } else if (prev_index == R_) {
    new2boundary_ = fn;
  }

  /* updating fn */
  if (ffn_[fn] == current_index_) {
    ffn_[fn] = prev_index;
  } else if (sfn_[fn] == current_index_) {
    sfn_[fn] = prev_index;
  }

  /* updating current */
  fn = next_index;
}

// Joins the current point to the next one over `fn`, its first or second
// front neighbour (projected at uvn_fn), mending the next point's front.
void Triangulator::joinNext(int& fn, const Eigen::Vector2f& uvn_fn, const pcl::index_t prev_index,
                            const pcl::index_t next_index, const pcl::index_t next_next_index,
                            const Eigen::Vector2f& uvn_current, const Eigen::Vector2f& uvn_next,
                            std::vector<pcl::Vertices>& polygons) {
  addTriangle(current_index_, fn, next_index, polygons);
  auto neighbor_update = next_index;

  /* updating next_index */
  if (state_[next_index] <= FREE) {
    state_[next_index] = FRINGE;
    ffn_[next_index] = current_index_;
    sfn_[next_index] = fn;
  } else {
    if (ffn_[next_index] == R_) {
      changed_2nd_fn_ = true;
      ffn_[next_index] = fn;
    } else if (sfn_[next_index] == R_) {
      changed_2nd_fn_ = true;
      sfn_[next_index] = fn;
    } else if (next_index == R_) {
      new2boundary_ = fn;
      if (next_next_index == new2boundary_) already_connected_ = true;
    } else if (ffn_[next_index] == next_next_index) {
      already_connected_ = true;
      ffn_[next_index] = fn;
    } else if (sfn_[next_index] == next_next_index) {
      already_connected_ = true;
      sfn_[next_index] = fn;
    } else {
      uvn_next_ffn_ = projected(ffn_[next_index]);
      uvn_next_sfn_ = projected(sfn_[next_index]);

      bool ffn_next_ffn = isVisible(uvn_next_ffn_, uvn_next, uvn_current, uvn_fn) &&
                          isVisible(uvn_next_ffn_, uvn_next, uvn_next_sfn_, uvn_fn);
      bool sfn_next_ffn = isVisible(uvn_next_sfn_, uvn_next, uvn_current, uvn_fn) &&
                          isVisible(uvn_next_sfn_, uvn_next, uvn_next_ffn_, uvn_fn);

      int connect2ffn = -1;
      if (ffn_next_ffn && sfn_next_ffn) {
        double fn2f = (coords_[fn] - coords_[ffn_[next_index]]).squaredNorm();
        double sn2f = (coords_[fn] - coords_[sfn_[next_index]]).squaredNorm();
        if (fn2f < sn2f)
          connect2ffn = 0;
        else
          connect2ffn = 1;
      } else if (ffn_next_ffn)
        connect2ffn = 0;
      else if (sfn_next_ffn)
        connect2ffn = 1;

      if (connect2ffn == 0)
        neighbor_update = joinNextFront(ffn_[next_index], fn, next_index, polygons);
      else if (connect2ffn == 1)
        neighbor_update = joinNextFront(sfn_[next_index], fn, next_index, polygons);
    }
  }

  /* updating fn */
  if ((ffn_[fn] == neighbor_update) || (sfn_[fn] == neighbor_update)) {
    state_[fn] = COMPLETED;
  } else if (ffn_[fn] == current_index_) {
    ffn_[fn] = neighbor_update;
  } else if (sfn_[fn] == current_index_) {
    sfn_[fn] = neighbor_update;
  }

  /* updating current */
  fn = prev_index;
}

// Closes the triangle of the next point, `fn` and `nextFn`, the next point's
// first or second front neighbour (a reference into ffn_ or sfn_), which
// becomes the current point; gives the point whose front `fn` must now meet.
int Triangulator::joinNextFront(int& nextFn, const int& fn, const pcl::index_t next_index,
                                std::vector<pcl::Vertices>& polygons) {
  addTriangle(next_index, fn, nextFn, polygons);
  const int neighbor_update = nextFn;
  if ((ffn_[nextFn] == fn) || (sfn_[nextFn] == fn)) {
    state_[nextFn] = COMPLETED;
  } else if (ffn_[nextFn] == next_index) {
    ffn_[nextFn] = fn;
  } else if (sfn_[nextFn] == next_index) {
    sfn_[nextFn] = fn;
  }
  nextFn = current_index_;
  return neighbor_update;
}

}  // namespace

std::vector<pcl::Vertices> greedyProjection(
    const pcl::PointCloud<pcl::PointNormal>::ConstPtr& points, const TriangulationParams& params,
    pcl::search::Search<pcl::PointNormal>& search, const std::vector<std::uint32_t>* seeds) {
  search.setInputCloud(points);
  return Triangulator(*points, params, search).run(seeds);
}

}  // namespace core::surface
