#include "scene_rest.h"

#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkIdTypeArray.h>
#include <vtkMatrix4x4.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkProp3D.h>
#include <vtkRenderer.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

// Rasterisers snap positions to a grid of sub-pixels (llvmpipe: 1/256 of a
// pixel), and our projection rounds differently from theirs: whatever lies
// this close to the edge of a pixel may end up on either side.
constexpr double kEdgeMargin = 1.0 / 64;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// How many slices a pass over n items is cut into, one thread each: the
// window's thread waits for this pass, and the machine may have cores idle.
int slicesFor(std::size_t n) {
  if (n < 200000) return 1;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

template <class Part>
void inSlices(std::size_t n, int slices, const Part& part) {
  std::vector<std::thread> threads;
  for (int s = 1; s < slices; ++s)
    threads.emplace_back(part, n * s / slices, n * (s + 1) / slices, s);
  part(std::size_t{0}, n / slices, 0);
  for (std::thread& t : threads) t.join();
}

// floor and ceil of values well within the range of int, without a call.
inline int floorOf(double v) {
  const int i = static_cast<int>(v);
  return i - (v < i);
}
inline int ceilOf(double v) {
  const int i = static_cast<int>(v);
  return i + (v > i);
}

// The pixel centres (i + 0.5) a footprint from `low` to `high` may cover,
// and whether the rounding of the rasteriser could change that. The
// footprint must lie within a few pixels of the viewport's `size`.
struct Span {
  int first, last;
  bool certain;
};

inline Span centresWithin(double low, double high, int size) {
  const double from = low - 0.5, to = high - 0.5;
  const int first = ceilOf(from - kEdgeMargin), last = floorOf(to + kEdgeMargin);
  const bool certain = first == ceilOf(from + kEdgeMargin) && last == floorOf(to - kEdgeMargin);
  return {std::max(first, 0), std::min(last, size - 1), certain};
}

struct Projection {
  const double* m;
  double halfWidth, halfHeight;

  template <class T>
  void clip(const T* p, double out[4]) const {
    for (int r = 0; r < 4; ++r)
      out[r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
  }
};

// A copy of the tuples `ids` of an array, in that order.
vtkSmartPointer<vtkDataArray> picked(vtkDataArray* from, const std::vector<vtkIdType>& ids) {
  auto to = vtk::TakeSmartPointer(from->NewInstance());
  to->SetName(from->GetName());
  to->SetNumberOfComponents(from->GetNumberOfComponents());
  to->SetNumberOfTuples(static_cast<vtkIdType>(ids.size()));
  if (from->HasStandardMemoryLayout()) {
    const std::size_t bytes =
        static_cast<std::size_t>(from->GetDataTypeSize()) * from->GetNumberOfComponents();
    const auto* source = static_cast<const char*>(from->GetVoidPointer(0));
    auto* target = static_cast<char*>(to->GetVoidPointer(0));
    for (std::size_t k = 0; k < ids.size(); ++k)
      std::memcpy(target + k * bytes, source + static_cast<std::size_t>(ids[k]) * bytes, bytes);
  } else {
    for (std::size_t k = 0; k < ids.size(); ++k)
      to->SetTuple(static_cast<vtkIdType>(k), ids[k], from);
  }
  return to;
}

// The points `ids` of `full` with all their data, as the new points 0, 1, ...
vtkSmartPointer<vtkPolyData> pointsPicked(vtkPolyData* full, const std::vector<vtkIdType>& ids) {
  auto part = vtkSmartPointer<vtkPolyData>::New();
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(picked(full->GetPoints()->GetData(), ids));
  part->SetPoints(points);
  vtkPointData* from = full->GetPointData();
  vtkPointData* to = part->GetPointData();
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkDataArray* array = from->GetArray(a);
    if (!array) continue;
    const int attribute = from->IsArrayAnAttribute(a);
    const int added = to->AddArray(picked(array, ids));
    if (attribute >= 0) to->SetActiveAttribute(added, attribute);
  }
  return part;
}

vtkSmartPointer<vtkCellArray> cellsOf(std::vector<vtkIdType> offsets,
                                      std::vector<vtkIdType> connectivity) {
  auto o = vtkSmartPointer<vtkIdTypeArray>::New();
  o->SetNumberOfTuples(static_cast<vtkIdType>(offsets.size()));
  std::copy(offsets.begin(), offsets.end(), o->GetPointer(0));
  auto c = vtkSmartPointer<vtkIdTypeArray>::New();
  c->SetNumberOfTuples(static_cast<vtkIdType>(connectivity.size()));
  std::copy(connectivity.begin(), connectivity.end(), c->GetPointer(0));
  auto cells = vtkSmartPointer<vtkCellArray>::New();
  cells->SetData(o, c);
  return cells;
}

// Calls f(offsets, connectivity, count) with the arrays in their own width.
template <class F>
void withCells(vtkCellArray* cells, const F& f) {
  if (cells->IsStorage64Bit())
    f(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0),
      cells->GetNumberOfCells());
  else
    f(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0),
      cells->GetNumberOfCells());
}

// The nearest point found so far in each pixel of a slice, its depth beside
// it: one cache line a look.
struct Pixel {
  float depth = std::numeric_limits<float>::infinity();
  std::uint32_t point = kNone;
};

struct Nearest {
  std::vector<Pixel> pixel;
  std::vector<std::uint32_t> uncertain;  // points near the edges of pixels
};

template <class T, class Id>
std::vector<vtkIdType> visiblePoints(const T* xyz, const Id* vertex, std::size_t n,
                                     const RestView& view) {
  const int w = view.width, h = view.height;
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  const Projection projection{view.toClip.data(), 0.5 * w, 0.5 * h};
  const double reach = 0.5 * view.pointSize;
  // Where a point falls: its depth and the centres its square may cover.
  auto footprint = [&](std::size_t k, float& depth, Span& across, Span& up) {
    double c[4];
    projection.clip(xyz + 3 * static_cast<std::size_t>(vertex[k]), c);
    // Outside the near and far planes, or behind the eye, nothing is drawn.
    if (!(c[3] > 0) || !(c[2] >= -c[3] && c[2] <= c[3])) return false;
    const double perW = 1 / c[3];
    const double x = (c[0] * perW + 1) * projection.halfWidth;
    const double y = (c[1] * perW + 1) * projection.halfHeight;
    if (!(x > -reach - 1 && x < w + reach + 1 && y > -reach - 1 && y < h + reach + 1)) return false;
    across = centresWithin(x - reach, x + reach, w);
    up = centresWithin(y - reach, y + reach, h);
    if (across.first > across.last || up.first > up.last) return false;
    depth = static_cast<float>(c[2] * perW);
    return true;
  };
  const int slices = slicesFor(n);
  std::vector<Nearest> found(slices);
  inSlices(n, slices, [&](std::size_t begin, std::size_t end, int s) {
    Nearest& f = found[s];
    f.pixel.assign(pixels, Pixel());
    // Points in batches: the pixels of a batch are fetched from memory
    // while the next points are projected.
    struct Footprint {
      std::uint32_t point;
      float depth;
      Span across, up;
    };
    constexpr int kBatch = 32;
    Footprint batch[kBatch];
    int held = 0;
    auto settle = [&] {
      for (int b = 0; b < held; ++b) {
        const Footprint& p = batch[b];
        for (int j = p.up.first; j <= p.up.last; ++j)
          for (int i = p.across.first; i <= p.across.last; ++i) {
            Pixel& at = f.pixel[static_cast<std::size_t>(j) * w + i];
            // Drawn later, drawn over at equal depth.
            if (p.depth <= at.depth) at = {p.depth, p.point};
          }
      }
      held = 0;
    };
    Footprint next;
    for (std::size_t k = begin; k < end; ++k) {
      if (!footprint(k, next.depth, next.across, next.up)) continue;
      next.point = static_cast<std::uint32_t>(k);
      if (!next.across.certain || !next.up.certain) {
        f.uncertain.push_back(next.point);
        continue;
      }
      __builtin_prefetch(&f.pixel[static_cast<std::size_t>(next.up.first) * w + next.across.first],
                         1);
      batch[held++] = next;
      if (held == kBatch) settle();
    }
    settle();
  });
  Nearest& all = found[0];
  for (int s = 1; s < slices; ++s)
    for (std::size_t at = 0; at < pixels; ++at)
      if (found[s].pixel[at].depth <= all.pixel[at].depth) all.pixel[at] = found[s].pixel[at];
  std::vector<std::uint8_t> drawn(n, 0);
  for (const Pixel& p : all.pixel)
    if (p.point != kNone) drawn[p.point] = 1;
  // A point the rasteriser may put in one of several pixels is drawn when it
  // would be the nearest in any of them: wherever it lands, the depth test
  // then keeps what the whole data shows there.
  for (const Nearest& f : found)
    for (std::uint32_t k : f.uncertain) {
      float depth;
      Span across, up;
      footprint(k, depth, across, up);
      for (int j = up.first; j <= up.last && !drawn[k]; ++j)
        for (int i = across.first; i <= across.last; ++i)
          if (depth < all.pixel[static_cast<std::size_t>(j) * w + i].depth) {
            drawn[k] = 1;
            break;
          }
    }
  std::vector<vtkIdType> ids;
  for (std::size_t k = 0; k < n; ++k)
    if (drawn[k]) ids.push_back(static_cast<vtkIdType>(vertex[k]));
  return ids;
}

// Where each vertex projects, and on which outer side of each plane of the
// view it lies.
enum Outside : std::uint8_t {
  kLeft = 1,
  kRight = 2,
  kBelow = 4,
  kAbove = 8,
  kNear = 16,
  kFar = 32,
  kBehind = 64  // the eye: its projection says nothing
};

struct Projected {
  std::vector<float> x, y, depth;
  std::vector<std::uint8_t> outside;
};

template <class T>
Projected projectVertices(const T* xyz, std::size_t n, const RestView& view) {
  const Projection projection{view.toClip.data(), 0.5 * view.width, 0.5 * view.height};
  Projected p;
  p.x.resize(n);
  p.y.resize(n);
  p.depth.resize(n);
  p.outside.resize(n);
  inSlices(n, slicesFor(n), [&](std::size_t begin, std::size_t end, int) {
    double c[4];
    for (std::size_t k = begin; k < end; ++k) {
      projection.clip(xyz + 3 * k, c);
      std::uint8_t o = 0;
      if (c[0] < -c[3]) o |= kLeft;
      if (c[0] > c[3]) o |= kRight;
      if (c[1] < -c[3]) o |= kBelow;
      if (c[1] > c[3]) o |= kAbove;
      if (c[2] < -c[3]) o |= kNear;
      if (c[2] > c[3]) o |= kFar;
      if (!(c[3] > 0)) o |= kBehind;
      p.outside[k] = o;
      if (!(o & kBehind)) {
        const double perW = 1 / c[3];
        p.x[k] = static_cast<float>((c[0] * perW + 1) * projection.halfWidth);
        p.y[k] = static_cast<float>((c[1] * perW + 1) * projection.halfHeight);
        p.depth[k] = static_cast<float>(c[2] * perW);
      }
    }
  });
  return p;
}

// Depths closer than this (in normalised device coordinates, where the
// depth buffer holds 2^24 steps over 2) may be told apart otherwise by the
// rasteriser: a triangle this close behind the nearest is drawn as well.
constexpr double kDepthMargin = 1e-5;

enum class Coverage : std::uint8_t { kNone, kWhole, kCentres };

// Which pixel centres of the viewport a triangle may cover. A large one, or
// one reaching behind the eye, is taken whole; a small one is followed centre
// by centre: centre(i, j, certain, depth) for each it may cover, certain
// when well inside it, with its depth there.
template <class Centre>
Coverage coverage(const Projected& p, std::size_t a, std::size_t b, std::size_t c, int width,
                  int height, const Centre& centre) {
  if (p.outside[a] & p.outside[b] & p.outside[c]) return Coverage::kNone;
  if ((p.outside[a] | p.outside[b] | p.outside[c]) & kBehind) return Coverage::kWhole;
  const double x[3] = {p.x[a], p.x[b], p.x[c]}, y[3] = {p.y[a], p.y[b], p.y[c]};
  // Clamped near the viewport first: the far ends of a long triangle do not matter.
  auto clamped = [](double v, int size) { return std::clamp(v, -2.0, size + 2.0); };
  const Span across = centresWithin(clamped(std::min({x[0], x[1], x[2]}), width),
                                    clamped(std::max({x[0], x[1], x[2]}), width), width);
  const Span up = centresWithin(clamped(std::min({y[0], y[1], y[2]}), height),
                                clamped(std::max({y[0], y[1], y[2]}), height), height);
  if (across.first > across.last || up.first > up.last) return Coverage::kNone;
  if ((across.last - across.first + 1) * (up.last - up.first + 1) > 16) return Coverage::kWhole;
  double edge[3][3];  // the line through each edge, as a x + b y + c = distance
  for (int e = 0; e < 3; ++e) {
    const int f = (e + 1) % 3;
    const double dx = x[f] - x[e], dy = y[f] - y[e];
    const double length = std::sqrt(dx * dx + dy * dy);
    const double scale = length > 0 ? 1 / length : 0;
    edge[e][0] = -dy * scale;
    edge[e][1] = dx * scale;
    edge[e][2] = (dy * x[e] - dx * y[e]) * scale;
  }
  // Depth is affine across the projected triangle.
  const double z[3] = {p.depth[a], p.depth[b], p.depth[c]};
  const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
  const bool flat = std::abs(area) < 1e-9;
  bool any = false;
  for (int j = up.first; j <= up.last; ++j)
    for (int i = across.first; i <= across.last; ++i) {
      const double cx = i + 0.5, cy = j + 0.5;
      bool left = true, right = true, wellLeft = true, wellRight = true;
      for (const auto& e : edge) {
        const double d = e[0] * cx + e[1] * cy + e[2];
        left = left && d >= -kEdgeMargin;
        right = right && d <= kEdgeMargin;
        wellLeft = wellLeft && d >= kEdgeMargin;
        wellRight = wellRight && d <= -kEdgeMargin;
      }
      if (!left && !right) continue;
      double depth = std::min({z[0], z[1], z[2]});
      if (!flat) {
        const double l0 = ((x[1] - cx) * (y[2] - cy) - (x[2] - cx) * (y[1] - cy)) / area;
        const double l1 = ((cx - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (cy - y[0])) / area;
        depth = l0 * z[0] + l1 * z[1] + (1 - l0 - l1) * z[2];
      }
      // Clipped there by the near or far plane.
      if (depth < -1 - kDepthMargin || depth > 1 + kDepthMargin) continue;
      any = true;
      centre(i, j, !flat && (wellLeft || wellRight), depth);
    }
  return any ? Coverage::kCentres : Coverage::kNone;
}

// The triangles that may show: those taken whole, and the small ones that are
// the nearest (or nearly) at some centre they cover, or may cover. Those
// hidden at every centre by a small one certainly there draw nothing seen.
template <class T, class Id>
vtkSmartPointer<vtkPolyData> visiblePolygons(vtkPolyData* full, const T* xyz, const Id* offsets,
                                             const Id* connectivity, std::size_t cells,
                                             const RestView& view) {
  const auto vertices = static_cast<std::size_t>(full->GetNumberOfPoints());
  const int w = view.width, h = view.height;
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  const Projected p = projectVertices(xyz, vertices, view);
  auto triangle = [&](std::size_t k, const auto& centre) {
    const Id* v = connectivity + offsets[k];
    // Other polygons are rare: taken whole.
    if (offsets[k + 1] - offsets[k] != 3) return Coverage::kWhole;
    return coverage(p, static_cast<std::size_t>(v[0]), static_cast<std::size_t>(v[1]),
                    static_cast<std::size_t>(v[2]), w, h, centre);
  };
  std::vector<Coverage> kind(cells);
  const int slices = slicesFor(cells);
  std::vector<std::vector<float>> nearest(slices);
  inSlices(cells, slices, [&](std::size_t begin, std::size_t end, int s) {
    std::vector<float>& near = nearest[s];
    near.assign(pixels, std::numeric_limits<float>::infinity());
    for (std::size_t k = begin; k < end; ++k)
      kind[k] = triangle(k, [&](int i, int j, bool certain, double depth) {
        float& at = near[static_cast<std::size_t>(j) * w + i];
        if (certain && depth < at) at = static_cast<float>(depth);
      });
  });
  for (int s = 1; s < slices; ++s)
    for (std::size_t at = 0; at < pixels; ++at)
      nearest[0][at] = std::min(nearest[0][at], nearest[s][at]);
  const std::vector<float>& near = nearest[0];
  std::vector<std::uint8_t> kept(cells);
  inSlices(cells, slices, [&](std::size_t begin, std::size_t end, int) {
    for (std::size_t k = begin; k < end; ++k) {
      if (kind[k] != Coverage::kCentres) {
        kept[k] = kind[k] == Coverage::kWhole;
        continue;
      }
      bool shows = false;
      triangle(k, [&](int i, int j, bool, double depth) {
        shows = shows || depth <= near[static_cast<std::size_t>(j) * w + i] + kDepthMargin;
      });
      kept[k] = shows;
    }
  });
  std::size_t keptCells = 0, keptIds = 0;
  for (std::size_t k = 0; k < cells; ++k)
    if (kept[k]) {
      ++keptCells;
      keptIds += static_cast<std::size_t>(offsets[k + 1] - offsets[k]);
    }
  std::vector<std::uint32_t> newId(vertices, kNone);
  std::vector<vtkIdType> ids, cellOffsets, cellIds;
  ids.reserve(keptIds);
  cellOffsets.reserve(keptCells + 1);
  cellIds.reserve(keptIds);
  cellOffsets.push_back(0);
  for (std::size_t k = 0; k < cells; ++k) {
    if (!kept[k]) continue;
    for (Id at = offsets[k]; at < offsets[k + 1]; ++at) {
      std::uint32_t& id = newId[static_cast<std::size_t>(connectivity[at])];
      if (id == kNone) {
        id = static_cast<std::uint32_t>(ids.size());
        ids.push_back(static_cast<vtkIdType>(connectivity[at]));
      }
      cellIds.push_back(id);
    }
    cellOffsets.push_back(static_cast<vtkIdType>(cellIds.size()));
  }
  vtkSmartPointer<vtkPolyData> part = pointsPicked(full, ids);
  part->SetPolys(cellsOf(std::move(cellOffsets), std::move(cellIds)));
  return part;
}

template <class T>
vtkSmartPointer<vtkPolyData> restPartOf(vtkPolyData* full, const T* xyz, const RestView& view) {
  if (full->GetNumberOfVerts() > 0) {
    std::vector<vtkIdType> ids;
    withCells(full->GetVerts(), [&](const auto* offsets, const auto* connectivity, vtkIdType n) {
      (void)offsets;
      ids = visiblePoints(xyz, connectivity, static_cast<std::size_t>(n), view);
    });
    vtkSmartPointer<vtkPolyData> part = pointsPicked(full, ids);
    std::vector<vtkIdType> offsets(ids.size() + 1), connectivity(ids.size());
    for (std::size_t k = 0; k <= ids.size(); ++k) offsets[k] = static_cast<vtkIdType>(k);
    for (std::size_t k = 0; k < ids.size(); ++k) connectivity[k] = static_cast<vtkIdType>(k);
    part->SetVerts(cellsOf(std::move(offsets), std::move(connectivity)));
    return part;
  }
  vtkSmartPointer<vtkPolyData> part;
  withCells(full->GetPolys(), [&](const auto* offsets, const auto* connectivity, vtkIdType n) {
    part = visiblePolygons(full, xyz, offsets, connectivity, static_cast<std::size_t>(n), view);
  });
  return part;
}

}  // namespace

RestView restViewOf(vtkRenderer* renderer, vtkProp3D* prop, float pointSize) {
  RestView view;
  int lowerLeft[2];
  renderer->GetTiledSizeAndOrigin(&view.width, &view.height, lowerLeft, lowerLeft + 1);
  // As the OpenGL camera makes it: the aspect of the viewport, depths from -1 to 1.
  vtkMatrix4x4* camera = renderer->GetActiveCamera()->GetCompositeProjectionTransformMatrix(
      renderer->GetTiledAspectRatio(), -1, 1);
  auto toClip = vtkSmartPointer<vtkMatrix4x4>::New();
  vtkMatrix4x4::Multiply4x4(camera, prop->GetMatrix(), toClip);
  std::copy(&toClip->Element[0][0], &toClip->Element[0][0] + 16, view.toClip.begin());
  view.pointSize = pointSize;
  return view;
}

bool restPartApplies(vtkPolyData* full) {
  if (!full || !full->GetPoints() || full->GetNumberOfPoints() == 0) return false;
  if (full->GetNumberOfPoints() >= static_cast<vtkIdType>(kNone)) return false;
  vtkDataArray* coordinates = full->GetPoints()->GetData();
  const int type = coordinates->GetDataType();
  if ((type != VTK_FLOAT && type != VTK_DOUBLE) || !coordinates->HasStandardMemoryLayout())
    return false;
  // Cell data would colour the cells: their order is not kept.
  if (full->GetCellData()->GetNumberOfArrays() > 0) return false;
  const vtkIdType verts = full->GetNumberOfVerts(), lines = full->GetNumberOfLines(),
                  polys = full->GetNumberOfPolys(), strips = full->GetNumberOfStrips();
  if (lines > 0 || strips > 0) return false;
  if (verts > 0 && polys > 0) return false;
  // One point a vertex: the per-pixel choice is made point by point.
  if (verts > 0) return full->GetVerts()->GetNumberOfConnectivityIds() == verts;
  return polys > 0;
}

vtkSmartPointer<vtkPolyData> restPart(vtkPolyData* full, const RestView& view) {
  if (!restPartApplies(full) || view.width <= 0 || view.height <= 0) return nullptr;
  vtkDataArray* coordinates = full->GetPoints()->GetData();
  if (coordinates->GetDataType() == VTK_FLOAT)
    return restPartOf(full, static_cast<const float*>(coordinates->GetVoidPointer(0)), view);
  return restPartOf(full, static_cast<const double*>(coordinates->GetVoidPointer(0)), view);
}
