/*
 * Turns points, normals, surfaces and border edges into VTK data: a full version and, above a size
 * limit, a smaller one. Clouds and lines are thinned by picking indices with spreadSample, after
 * which the same copying helpers read just those items; surfaces are clustered into coarser
 * triangles instead. Normals and borders both become pairs of end points for lineLayer, and both
 * kinds of surface end in litSurface. Nothing is kept between calls.
 */
#include "scene_layer.h"

#include <pcl/conversions.h>
#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataNormals.h>
#include <vtkQuadricClustering.h>
#include <vtkStaticPointLocator.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace {

// What one frame may hold while the view moves: under software OpenGL on
// two cores these draw in well under a tenth of a second.
constexpr std::size_t kPointsWhileMoving = 80000;
// A threshold and a target rather than a hard cap: clusteredCopy settles for up to 1.5 times this,
// 45000 triangles.
constexpr std::size_t kTrianglesWhileMoving = 30000;
constexpr std::size_t kLinesWhileMoving = 60000;
// Below this many points a cloud is drawn with larger dots, so that a sparse
// cloud still shows; a dense one would only blur.
constexpr std::size_t kSparseCloud = 200000;

// Copies the coordinates as packed float triples: all points when `pick` is null, else the picked
// ones in the order of `pick`. The indices are not checked, so each must be below cloud.size().
vtkSmartPointer<vtkPoints> pointsOf(const core::Cloud& cloud,
                                    const std::vector<std::size_t>* pick) {
  const std::size_t n = pick ? pick->size() : cloud.size();
  auto coordinates = vtkSmartPointer<vtkFloatArray>::New();
  coordinates->SetNumberOfComponents(3);
  coordinates->SetNumberOfTuples(static_cast<vtkIdType>(n));
  float* out = coordinates->GetPointer(0);
  for (std::size_t i = 0; i < n; ++i) {
    const pcl::PointXYZ& p = cloud.points[pick ? (*pick)[i] : i];
    out[3 * i] = p.x;
    out[3 * i + 1] = p.y;
    out[3 * i + 2] = p.z;
  }
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetData(coordinates);
  return points;
}

// Cells of `size` ids each over consecutive ids 0, 1, 2, ...: one vertex per
// point, or one line per pair of points.
vtkSmartPointer<vtkCellArray> consecutiveCells(std::size_t cells, int size) {
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  // One offset more than there are cells, as the last one closes the last cell: 3 lines of 2 ids
  // give offsets 0, 2, 4, 6 over the ids 0 to 5.
  offsets->SetNumberOfTuples(static_cast<vtkIdType>(cells + 1));
  auto ids = vtkSmartPointer<vtkIdTypeArray>::New();
  ids->SetNumberOfTuples(static_cast<vtkIdType>(cells * size));
  vtkIdType* o = offsets->GetPointer(0);
  vtkIdType* c = ids->GetPointer(0);
  for (std::size_t i = 0; i <= cells; ++i) o[i] = static_cast<vtkIdType>(i * size);
  for (std::size_t i = 0; i < cells * size; ++i) c[i] = static_cast<vtkIdType>(i);
  auto array = vtkSmartPointer<vtkCellArray>::New();
  array->SetData(offsets, ids);
  return array;
}

// About `wanted` of `count` indices, spread over the whole range without a
// pattern that would show as stripes on a scan stored row by row.
std::vector<std::size_t> spreadSample(std::size_t count, std::size_t wanted) {
  std::vector<std::size_t> pick;
  pick.reserve(wanted + wanted / 8);
  // The range is cut into steps and one index is taken at a random place in each. With 200000
  // points and 80000 wanted a step is 2.5, so the first index is 0, 1 or 2. Steps that are not
  // whole can share an index, which may then be picked twice. `wanted` must not be 0.
  const double step = static_cast<double>(count) / static_cast<double>(wanted);
  // A fixed start makes the sample repeatable: the same count gives the same indices each time.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (double at = 0; at < static_cast<double>(count); at += step) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits, as many as a double holds exactly, give a value from 0 to just below 1.
    const double jitter = static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    const auto index = static_cast<std::size_t>(at + jitter * step);
    // The last step may reach past the end, so its index is checked.
    if (index < count) pick.push_back(index);
  }
  return pick;
}

// The colour of each point as the layer shows it.
using ColourOf = std::function<core::Rgb(std::size_t)>;

// `n` must be the size of `pick` when there is one. colourOf is asked with the index in the whole
// cloud, not the place in the sample, so a picked point keeps its colour.
vtkSmartPointer<vtkUnsignedCharArray> colourArray(std::size_t n,
                                                  const std::vector<std::size_t>* pick,
                                                  const ColourOf& colourOf) {
  auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colours->SetName("Colors");
  colours->SetNumberOfComponents(3);
  colours->SetNumberOfTuples(static_cast<vtkIdType>(n));
  unsigned char* rgb = colours->GetPointer(0);
  for (std::size_t i = 0; i < n; ++i) {
    const core::Rgb c = colourOf(pick ? (*pick)[i] : i);
    rgb[3 * i] = c.r;
    rgb[3 * i + 1] = c.g;
    rgb[3 * i + 2] = c.b;
  }
  return colours;
}

vtkSmartPointer<vtkPolyData> colouredPoints(const core::Cloud& cloud,
                                            const std::vector<std::size_t>* pick,
                                            const ColourOf& colourOf) {
  const std::size_t n = pick ? pick->size() : cloud.size();
  auto data = vtkSmartPointer<vtkPolyData>::New();
  data->SetPoints(pointsOf(cloud, pick));
  // VTK draws cells, not bare points, so each point gets a vertex cell of its own.
  data->SetVerts(consecutiveCells(n, 1));
  data->GetPointData()->SetScalars(colourArray(n, pick, colourOf));
  return data;
}

// Vertex normals for smooth shading; faces wound against their neighbours
// are turned for the drawing only.
vtkSmartPointer<vtkPolyData> withNormals(vtkPolyData* surface) {
  auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
  normals->SetInputData(surface);
  // Splitting would duplicate the vertices along sharp edges; without it they stay shared and the
  // shading runs smoothly across.
  normals->SplittingOff();
  normals->ConsistencyOn();
  normals->AutoOrientNormalsOff();
  normals->ComputeCellNormalsOff();
  normals->Update();
  return normals->GetOutput();
}

// A copy with about `wanted` triangles, by clustering vertices on a grid:
// linear in the size of the surface, so cheap enough to make once per
// surface on the worker.
vtkSmartPointer<vtkPolyData> clusteredCopy(vtkPolyData* surface, std::size_t wanted) {
  double bounds[6];
  surface->GetBounds(bounds);
  const double extent[3] = {bounds[1] - bounds[0], bounds[3] - bounds[2], bounds[5] - bounds[4]};
  // The small floor avoids a division by zero when all the vertices coincide.
  const double largest = std::max({extent[0], extent[1], extent[2], 1e-12});
  // A surface through a cube of d cells a side meets about 3 d^2 of them,
  // each of which becomes a vertex with about two triangles.
  double divisions = std::sqrt(static_cast<double>(wanted) / 6.0);
  vtkSmartPointer<vtkPolyData> reduced;
  // The count grows with about the square of the divisions. For 30000 wanted the first try uses
  // about 70.7 along the longest side; if that made 120000 triangles, the factor sqrt(30000 /
  // 120000) = 0.5 would bring the next try to about 35. The third result is kept whatever its
  // count.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto cluster = vtkSmartPointer<vtkQuadricClustering>::New();
    cluster->SetInputData(surface);
    int d[3];
    for (int a = 0; a < 3; ++a)
      d[a] = std::max(1, static_cast<int>(std::lround(divisions * extent[a] / largest)));
    cluster->SetNumberOfDivisions(d);
    // Otherwise the filter could change the divisions itself, and the correction below would start
    // from a wrong number.
    cluster->AutoAdjustNumberOfDivisionsOff();
    cluster->Update();
    reduced = cluster->GetOutput();
    const auto made = static_cast<double>(reduced->GetNumberOfPolys());
    if (made <= 1.5 * wanted && made >= 0.5 * wanted) break;
    divisions *= std::sqrt(static_cast<double>(wanted) / std::max(made, 1.0));
  }
  // The clustered vertices lose the colours: each takes that of the vertex
  // of the full surface nearest it.
  if (auto* colours = vtkUnsignedCharArray::SafeDownCast(surface->GetPointData()->GetScalars())) {
    auto nearest = vtkSmartPointer<vtkStaticPointLocator>::New();
    nearest->SetDataSet(surface);
    nearest->BuildLocator();
    const vtkIdType n = reduced->GetNumberOfPoints();
    auto picked = vtkSmartPointer<vtkUnsignedCharArray>::New();
    picked->SetName(colours->GetName());
    picked->SetNumberOfComponents(colours->GetNumberOfComponents());
    picked->SetNumberOfTuples(n);
    double at[3];
    for (vtkIdType i = 0; i < n; ++i) {
      reduced->GetPoint(i, at);
      picked->SetTuple(i, nearest->FindClosestPoint(at), colours);
    }
    reduced->GetPointData()->SetScalars(picked);
  }
  return withNormals(reduced);
}

// Both surfaceLayer functions end here. A surface at or below the limit leaves `reduced` null,
// which means that the full one is drawn while moving too.
SceneLayer litSurface(vtkSmartPointer<vtkPolyData> surface) {
  SceneLayer layer;
  layer.lit = true;
  layer.full = withNormals(surface);
  if (static_cast<std::size_t>(surface->GetNumberOfPolys()) > kTrianglesWhileMoving)
    layer.reduced = clusteredCopy(surface, kTrianglesWhileMoving);
  return layer;
}

// Lines from pairs of consecutive points, and every few of them while moving.
SceneLayer lineLayer(const core::Cloud& ends) {
  // `ends` holds the start and end of each line in turn, so a caller must add or skip both
  // together, or all later lines would join the wrong points.
  SceneLayer layer;
  const std::size_t lines = ends.size() / 2;
  layer.full = vtkSmartPointer<vtkPolyData>::New();
  layer.full->SetPoints(pointsOf(ends, nullptr));
  layer.full->SetLines(consecutiveCells(lines, 2));
  if (lines > kLinesWhileMoving) {
    std::vector<std::size_t> pick;
    for (std::size_t line : spreadSample(lines, kLinesWhileMoving)) {
      pick.push_back(2 * line);
      pick.push_back(2 * line + 1);
    }
    layer.reduced = vtkSmartPointer<vtkPolyData>::New();
    layer.reduced->SetPoints(pointsOf(ends, &pick));
    // Counted from `pick`, since the sample may not hold exactly the number wanted.
    layer.reduced->SetLines(consecutiveCells(pick.size() / 2, 2));
  }
  return layer;
}

}  // namespace

SceneLayer cloudLayer(const core::Cloud& cloud, const core::PointAttributes* attributes,
                      Colouring colouring) {
  // Attributes count only when there is one per point. Colour falls back to intensity and then to
  // height, while Intensity goes straight to height and never to the colours.
  const bool colours =
      attributes && attributes->colours.size() == cloud.size() && colouring == Colouring::Colour;
  const bool intensities = !colours && attributes &&
                           attributes->intensities.size() == cloud.size() &&
                           colouring != Colouring::Height;
  ColourOf colourOf;
  if (colours) {
    // These functions refer to the arguments and locals of this call, so they must not outlive it;
    // colourArray uses them at once and keeps none.
    colourOf = [&](std::size_t i) { return attributes->colours[i]; };
  } else if (intensities) {
    const auto [low, high] =
        std::minmax_element(attributes->intensities.begin(), attributes->intensities.end());
    // A span of 1 when all intensities are equal avoids dividing by zero; every point then gets
    // the darkest grey, 40.
    const float from = *low, span = *high > *low ? *high - *low : 1.0f;
    colourOf = [&, from, span](std::size_t i) {
      // Maps the lowest intensity to 40 and the highest to 255: in a range of 0 to 100, 50 gives
      // 147.5, cut to 147.
      const auto v =
          static_cast<std::uint8_t>(40 + 215 * (attributes->intensities[i] - from) / span);
      return core::Rgb{v, v, v};
    };
  } else {
    float low = 0, high = 0;
    if (!cloud.empty()) {
      low = high = cloud.points[0].z;
      for (const pcl::PointXYZ& p : cloud.points) {
        low = std::min(low, p.z);
        high = std::max(high, p.z);
      }
    }
    const float span = high > low ? high - low : 1.0f;
    colourOf = [&, low, span](std::size_t i) {
      // From 0 at the lowest point to 1 at the highest: the colour goes from (60, 100, 190)
      // through (157, 172, 195) halfway to (255, 245, 200).
      const float t = (cloud.points[i].z - low) / span;
      return core::Rgb{static_cast<std::uint8_t>(60 + 195 * t),
                       static_cast<std::uint8_t>(100 + 145 * t),
                       static_cast<std::uint8_t>(190 + 10 * t)};
    };
  }
  SceneLayer layer;
  layer.full = colouredPoints(cloud, nullptr, colourOf);
  if (cloud.size() < kSparseCloud) layer.pointSize = 2;
  if (cloud.size() > kPointsWhileMoving) {
    // The sample shares colourOf with the full cloud, whose range comes from all points, so
    // colours do not shift when the view starts to move.
    const std::vector<std::size_t> pick = spreadSample(cloud.size(), kPointsWhileMoving);
    layer.reduced = colouredPoints(cloud, &pick, colourOf);
  }
  return layer;
}

SceneLayer normalsLayer(const core::Cloud& cloud, const core::NormalCloud& normals, double length) {
  core::Cloud ends;
  const std::size_t n = std::min(cloud.size(), normals.size());
  // Room for two ends per line: 95 points give 10 lines, from points 0, 10, ... 90, hence 20 ends.
  ends.points.reserve(2 * (n / 10 + 1));
  for (std::size_t i = 0; i < n; i += 10) {
    const Eigen::Vector3f from = cloud.points[i].getVector3fMap();
    const Eigen::Vector3f along = normals.points[i].getNormalVector3fMap();
    // A point or normal that is not finite would give a line without a place; it is left out, and
    // no neighbour takes its turn.
    if (!from.allFinite() || !along.allFinite()) continue;
    pcl::PointXYZ to;
    // The line is `length` long only for a normal of unit length, as it is not normalised here.
    to.getVector3fMap() = from + static_cast<float>(length) * along;
    ends.points.push_back(cloud.points[i]);
    ends.points.push_back(to);
  }
  return lineLayer(ends);
}

SceneLayer surfaceLayer(const pcl::PolygonMesh& mesh, const std::vector<core::Rgb>* colours) {
  core::Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->SetPoints(pointsOf(vertices, nullptr));
  if (colours && colours->size() == vertices.size())
    surface->GetPointData()->SetScalars(
        colourArray(vertices.size(), nullptr, [&](std::size_t i) { return (*colours)[i]; }));
  // Polygons share vertices and vary in size, so consecutiveCells does not fit. A triangle
  // followed by a quad gives offsets 0, 3, 7.
  auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
  auto ids = vtkSmartPointer<vtkIdTypeArray>::New();
  // Allocate only reserves, here for triangles; InsertNextValue makes more room when larger
  // polygons need it.
  offsets->Allocate(static_cast<vtkIdType>(mesh.polygons.size() + 1));
  ids->Allocate(static_cast<vtkIdType>(3 * mesh.polygons.size()));
  offsets->InsertNextValue(0);
  for (const pcl::Vertices& polygon : mesh.polygons) {
    // A face that refers to a vertex the mesh does not have is not drawn.
    if (polygon.vertices.size() < 3 ||
        std::any_of(polygon.vertices.begin(), polygon.vertices.end(),
                    [&](std::uint32_t v) { return v >= vertices.size(); }))
      continue;
    for (std::uint32_t v : polygon.vertices) ids->InsertNextValue(v);
    offsets->InsertNextValue(ids->GetNumberOfTuples());
  }
  auto polys = vtkSmartPointer<vtkCellArray>::New();
  polys->SetData(offsets, ids);
  surface->SetPolys(polys);
  return litSurface(surface);
}

// Scalars reach the reduced copy only when they are unsigned chars, the one type clusteredCopy
// carries over.
SceneLayer surfaceLayer(vtkSmartPointer<vtkPolyData> surface) {
  return litSurface(std::move(surface));
}

SceneLayer bordersLayer(const pcl::PolygonMesh& mesh,
                        const std::vector<core::surface::Edge>& borders) {
  // Returns a layer whose empty() is true. lineLayer sets `full` even when it gets no lines, so
  // its result would not count as empty.
  if (borders.empty() || mesh.polygons.empty()) return {};
  core::Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  core::Cloud ends;
  ends.points.reserve(2 * borders.size());
  for (const core::surface::Edge& edge : borders) {
    // An edge naming a vertex the mesh lacks is dropped whole, which keeps the ends in pairs.
    if (edge[0] >= vertices.size() || edge[1] >= vertices.size()) continue;
    // Ends are copied for each edge, not shared: the four edges of a square hole give eight
    // points.
    ends.points.push_back(vertices.points[edge[0]]);
    ends.points.push_back(vertices.points[edge[1]]);
  }
  return lineLayer(ends);
}

SceneLayers surfaceLayers(const core::pipeline::Surface& surface, Colouring colouring) {
  SceneLayers layers;
  // Intensity and Height both leave the surface without vertex colours. So does an empty colour
  // list, as surfaceLayer wants one colour per vertex.
  layers.main = surfaceLayer(
      surface.mesh, colouring == Colouring::Colour ? &surface.attributes.colours : nullptr);
  layers.borders = bordersLayer(surface.mesh, surface.borders);
  return layers;
}
