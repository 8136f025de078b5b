#pragma once

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>

class vtkProp3D;
class vtkRenderer;

// What a frame of large data at rest has to draw to look exactly as the
// whole would. Under software OpenGL a frame costs about as much per point
// or triangle sent as per pixel filled, and a viewport has far fewer pixels
// than a large cloud has points: most of them are hidden behind a nearer
// point in the same pixel, fall outside the view, or are triangles too small
// to cover the centre of any pixel.

// How the data is seen: world to clip coordinates (row-major, applied to
// column vectors, as VTK's matrices are) and the viewport in pixels.
struct RestView {
  std::array<double, 16> toClip{};
  int width = 0;
  int height = 0;
  float pointSize = 1;

  bool operator==(const RestView& other) const {
    return toClip == other.toClip && width == other.width && height == other.height &&
           pointSize == other.pointSize;
  }
  bool operator!=(const RestView& other) const { return !(*this == other); }
};

// How `renderer` draws `prop` in its next frame, with the prop's point size.
RestView restViewOf(vtkRenderer* renderer, vtkProp3D* prop, float pointSize);

// Whether restPart can thin this data: points alone (vertices) or polygons
// alone, with float or double coordinates.
bool restPartApplies(vtkPolyData* full);

// What of `full` can show in a frame drawn from `view`, with the same point
// data (colours, normals):
// - points: for each pixel, the nearest point covering it, and near the
//   edges of pixels the nearest of the neighbours too, since the
//   rasteriser's rounding may put a point on either side;
// - polygons: those that cover the centre of some pixel of the viewport,
//   with the same margin (the others draw nothing without multisampling),
//   less the small ones hidden at every centre they cover behind a small
//   one that surely covers it.
// Null when restPartApplies is false.
vtkSmartPointer<vtkPolyData> restPart(vtkPolyData* full, const RestView& view);
