#pragma once

#include <pcl/Vertices.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/io/opened_file.h"
#include "core/io/replace_file.h"
#include "core/job.h"

namespace core::io {

// ---- opening ----

enum class OpenKind { Ply, Pcd, Xyz, Pts, Obj, Stl, Las, Ptx };

struct OpenFormat {
  OpenKind kind;
  const char* name;                     // "PCD"
  std::vector<const char*> extensions;  // lower case, with the dot
  const char* filter;                   // for a file dialog: "PCD files (*.pcd)"
};

// Every format that can be opened, PLY first.
const std::vector<OpenFormat>& openFormats();

// The kind of file a name stands for, by its extension in any letter case.
std::optional<OpenKind> openKindForPath(const std::string& path);

// The filter list of an open dialog: every supported file first, then each
// format, then "All files (*)", separated by ";;".
std::string openDialogFilter();

// Opens a cloud or a model, chosen by the extension. An unknown extension
// (and ".laz", which holds compressed LAS), a missing, empty or broken file
// all end in an Error of kind Input whose message names the file and the
// reason; a cancel ends in Cancelled.
OpenedFile readCloudFile(const std::string& path, const Progress& progress = {});

// The same reading on bytes in memory, of a kind given explicitly; `name`
// stands for the file in messages.
OpenedFile readCloudData(const char* data, std::size_t size, OpenKind kind, const std::string& name,
                         const Progress& progress = {});

// ---- saving ----

enum class SaveFormat { AsciiPly, BinaryPly, Obj, Stl, Pcd, Xyz };

struct SaveFormatInfo {
  SaveFormat format;
  const char* name;       // "binary PLY"
  const char* extension;  // lower case, with the dot; two formats may share one
  const char* filter;     // for a file dialog: "PLY files, binary (*.ply)"
  bool needsSurface;      // refused without polygons
  bool keepsSurface;      // writes the polygons too (else the points alone)
};

// Every save format; the first one of an extension is what that extension
// saves as (ASCII PLY for ".ply").
const std::vector<SaveFormatInfo>& saveFormats();
const SaveFormatInfo& saveFormatInfo(SaveFormat format);

// The format a name saves as, by its extension in any letter case.
std::optional<SaveFormat> saveFormatForPath(const std::string& path);
// The format whose dialog filter is `filter`.
std::optional<SaveFormat> saveFormatForFilter(const std::string& filter);

// The filter list of a save dialog, one entry per format, ";;"-separated.
std::string saveDialogFilter();

// Saves the points and the polygons (indices into the points) in the format
// the extension names, with what the format holds of the attributes (see
// cloud_writers.h); an unknown extension is an Error of kind Parameter.
void writeCloudFile(const std::string& path, const Cloud& vertices,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                    const Progress& progress = {}, const PointAttributes* attributes = nullptr);

// Refuses, with an Error of kind Parameter that names the path, to save a
// file of a format that needs a surface when there is none.
void requireSurfaceFor(const std::string& path, SaveFormat format, bool hasSurface);

// The same in a format chosen explicitly. A format that needs a surface,
// given no polygons, is refused with an Error of kind Parameter before the
// file is touched.
void writeCloudFile(const std::string& path, SaveFormat format, const Cloud& vertices,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                    const Progress& progress = {}, const PointAttributes* attributes = nullptr);

}  // namespace core::io
