#pragma once

#include <pcl/PolygonMesh.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <vector>

#include "core/cloud.h"
#include "core/pipeline/surface.h"
#include "core/surface/mesh_borders.h"

// What the 3D view draws of one thing (points, a surface, its borders,
// normals): the data in full, drawn at rest, and a reduced copy drawn while
// the view moves. Built off the GUI thread, so that the window's thread
// only hands finished arrays to the renderer.
struct SceneLayer {
  vtkSmartPointer<vtkPolyData> full;
  vtkSmartPointer<vtkPolyData> reduced;  // null when the full data is small enough
  bool lit = false;                      // a surface, shaded by its normals
  float pointSize = 1;                   // in pixels

  bool empty() const { return !full; }
};

// What the points and surfaces are coloured by: their own colours, their
// intensity (grey), or their height (a dim blue below to a warm light colour
// above), so that the form shows without any lighting. A choice the data
// lacks falls back to the next one.
enum class Colouring { Colour, Intensity, Height };

SceneLayer cloudLayer(const core::Cloud& cloud, const core::PointAttributes* attributes = nullptr,
                      Colouring colouring = Colouring::Colour);
// A line along the normal of every tenth point, `length` long.
SceneLayer normalsLayer(const core::Cloud& cloud, const core::NormalCloud& normals, double length);
// A surface with vertex normals for smooth shading, in its vertices'
// colours when given (one per vertex).
SceneLayer surfaceLayer(const pcl::PolygonMesh& mesh,
                        const std::vector<core::Rgb>* colours = nullptr);
// Any surface already in VTK's form (a model read from a file).
SceneLayer surfaceLayer(vtkSmartPointer<vtkPolyData> surface);
// The border edges of a surface as lines.
SceneLayer bordersLayer(const pcl::PolygonMesh& mesh,
                        const std::vector<core::surface::Edge>& borders);

// What the view needs for one step's result, made on the worker thread.
struct SceneLayers {
  SceneLayer main;     // the points or the surface
  SceneLayer borders;  // a surface's border edges (may be empty)
  SceneLayer normals;  // normals over the points (may be empty)
};

// A surface with its border edges.
SceneLayers surfaceLayers(const core::pipeline::Surface& surface,
                          Colouring colouring = Colouring::Colour);
