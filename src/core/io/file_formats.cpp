/*
 * Chooses the reader or writer for a file, from its extension or from a kind given by the caller.
 * Two static tables, one for opening and one for saving, drive the extension lookup, the dialog
 * filters and the lists in error messages, so these stay in step. The switches that call the
 * readers and writers are separate, so a new format needs both a table row and a case. Opening
 * ends in an OpenedFile whatever the reader; saving passes the surface check before any writer
 * runs.
 */
#include "core/io/file_formats.h"

#include <algorithm>
#include <cctype>

#include "core/error.h"
#include "core/io/block_input.h"
#include "core/io/cloud_writers.h"
#include "core/io/las_reader.h"
#include "core/io/obj_reader.h"
#include "core/io/pcd_reader.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"
#include "core/io/ptx_reader.h"
#include "core/io/stl_reader.h"
#include "core/io/text_cloud_reader.h"

namespace core::io {
namespace {

std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/data.v2/scan" has no extension, while
  // "/data.v2/scan.PLY" gives ".ply".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be where char is signed.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Turns the PLY reader's result into the common one. A file that declares faces counts as a model
// even if its face list ends up empty, because hasModel follows the declaration and not the number
// of faces kept.
OpenedFile fromPly(PlyCloud&& ply) {
  OpenedFile result;
  // Copied, not moved, because ply.cloud is dereferenced again below to fill modelVertices. The
  // model gets its own Cloud object, separate from the one in result.cloud.
  result.cloud = ply.cloud;
  result.pointsInFile = ply.verticesInFile;
  result.droppedPoints = ply.droppedPoints;
  result.attributes = std::move(ply.attributes);
  result.hasModel = ply.declaresFaces;
  if (ply.declaresFaces) {
    result.modelVertices.reset(new Cloud);
    copyCloud(*ply.cloud, *result.modelVertices);
    result.modelFaces = std::move(ply.faces);
    result.droppedFaces = ply.droppedFaces;
  }
  result.trailingData = ply.trailingBytes > 0;
  result.trailingBytes = ply.trailingBytes;
  return result;
}

OpenedFile readFrom(io::ByteSource& source, OpenKind kind, const Progress& progress) {
  // Refused here once, so the readers called below are not entered with a source of size zero.
  if (source.size() == 0) io::failRead(source.name(), "the file is empty");
  OpenedFile result;
  switch (kind) {
    case OpenKind::Pcd:
      result = io::readPcdCloud(source, progress);
      break;
    case OpenKind::Xyz:
      result = io::readTextCloud(source, io::TextLayout::Xyz, progress);
      break;
    case OpenKind::Pts:
      result = io::readTextCloud(source, io::TextLayout::Pts, progress);
      break;
    case OpenKind::Obj:
      result = io::readObjModel(source, progress);
      break;
    case OpenKind::Stl:
      result = io::readStlModel(source, progress);
      break;
    case OpenKind::Ply:
      result = fromPly(readPlyCloud(source, progress));
      break;
    case OpenKind::Las:
      result = io::readLasCloud(source, progress);
      break;
    case OpenKind::Ptx:
      result = io::readPtxCloud(source, progress);
      break;
  }
  progress.report(1.0, "Reading");
  return result;
}

}  // namespace

const std::vector<OpenFormat>& openFormats() {
  // Built on the first call and kept for the life of the program, so references to it and to its
  // entries stay valid. The order here is the order of the dialog entries and of the extensions in
  // messages.
  static const std::vector<OpenFormat> formats = {
      {OpenKind::Ply, "PLY", {".ply"}, "PLY files (*.ply)"},
      {OpenKind::Pcd, "PCD", {".pcd"}, "PCD files (*.pcd)"},
      {OpenKind::Xyz, "XYZ", {".xyz", ".txt", ".csv"}, "Text point files (*.xyz *.txt *.csv)"},
      {OpenKind::Pts, "PTS", {".pts"}, "PTS files (*.pts)"},
      {OpenKind::Obj, "OBJ", {".obj"}, "OBJ models (*.obj)"},
      {OpenKind::Stl, "STL", {".stl"}, "STL models (*.stl)"},
      {OpenKind::Las, "LAS", {".las"}, "LAS files (*.las)"},
      {OpenKind::Ptx, "PTX", {".ptx"}, "PTX scans (*.ptx)"},
  };
  return formats;
}

std::optional<OpenKind> openKindForPath(const std::string& path) {
  // A name without an extension gives "", which matches no entry, since each listed extension
  // starts with a dot.
  const std::string extension = lowerExtension(path);
  for (const OpenFormat& format : openFormats())
    for (const char* e : format.extensions)
      if (extension == e) return format.kind;
  return std::nullopt;
}

std::string openDialogFilter() {
  std::string all;
  // Gathers the patterns of all formats into one entry, "*.ply *.pcd *.xyz *.txt" and so on; the
  // space is put before each pattern except the first.
  for (const OpenFormat& format : openFormats())
    for (const char* e : format.extensions) all += std::string(all.empty() ? "" : " ") + "*" + e;
  std::string filter = "Point clouds and models (" + all + ")";
  for (const OpenFormat& format : openFormats()) filter += std::string(";;") + format.filter;
  return filter + ";;All files (*)";
}

OpenedFile readCloudFile(const std::string& path, const Progress& progress) {
  const std::optional<OpenKind> kind = openKindForPath(path);
  // No table row lists ".laz", so kind is empty for it; testing it first gives the specific
  // refusal instead of the general message about unknown files.
  if (!kind && lowerExtension(path) == ".laz") io::failRead(path, kLazRefusal);
  if (!kind) {
    std::string known;
    for (const OpenFormat& format : openFormats())
      for (const char* e : format.extensions) known += std::string(known.empty() ? "" : ", ") + e;
    io::failRead(path, "unknown kind of file (the name must end with one of " + known + ")");
  }
  // PLY is read by path with its own overload and does not pass through readFrom, so the final
  // progress report is repeated here and readFrom's check for an empty source does not apply.
  if (*kind == OpenKind::Ply) {
    OpenedFile result = fromPly(readPlyCloud(path, progress));
    progress.report(1.0, "Reading");
    return result;
  }
  io::FileSource source(path);
  return readFrom(source, *kind, progress);
}

OpenedFile readCloudData(const char* data, std::size_t size, OpenKind kind, const std::string& name,
                         const Progress& progress) {
  // The kind comes from the caller, so name is not examined for an extension and may be any text
  // fit for messages.
  io::MemorySource source(data, size, name);
  return readFrom(source, kind, progress);
}

// ---- saving ----

const std::vector<SaveFormatInfo>& saveFormats() {
  // Lookup by extension takes the first match, so AsciiPly must stay ahead of BinaryPly, which
  // shares ".ply". The two flags are needsSurface and keepsSurface, in that order.
  static const std::vector<SaveFormatInfo> formats = {
      {SaveFormat::AsciiPly, "PLY", ".ply", "PLY files (*.ply)", false, true},
      {SaveFormat::BinaryPly, "binary PLY", ".ply", "PLY files, binary (*.ply)", false, true},
      {SaveFormat::Obj, "OBJ", ".obj", "OBJ models (*.obj)", true, true},
      {SaveFormat::Stl, "STL", ".stl", "STL models, binary (*.stl)", true, true},
      {SaveFormat::Pcd, "PCD", ".pcd", "PCD files, points only (*.pcd)", false, false},
      {SaveFormat::Xyz, "XYZ", ".xyz", "XYZ text, points only (*.xyz)", false, false},
  };
  return formats;
}

const SaveFormatInfo& saveFormatInfo(SaveFormat format) {
  for (const SaveFormatInfo& info : saveFormats())
    if (info.format == format) return info;
  // A format without a row falls back to the first entry, ASCII PLY, so the returned reference is
  // always valid.
  return saveFormats().front();
}

std::optional<SaveFormat> saveFormatForPath(const std::string& path) {
  const std::string extension = lowerExtension(path);
  // Never yields BinaryPly, as the ASCII row matches ".ply" first; binary is reached through its
  // dialog filter or by passing the format explicitly.
  for (const SaveFormatInfo& info : saveFormats())
    if (extension == info.extension) return info.format;
  return std::nullopt;
}

std::optional<SaveFormat> saveFormatForFilter(const std::string& filter) {
  // Compares the whole text, so the filter must be exactly one entry as saveDialogFilter() lists
  // it. This is how the two PLY formats are told apart.
  for (const SaveFormatInfo& info : saveFormats())
    if (filter == info.filter) return info.format;
  return std::nullopt;
}

std::string saveDialogFilter() {
  std::string filter;
  for (const SaveFormatInfo& info : saveFormats())
    filter += std::string(filter.empty() ? "" : ";;") + info.filter;
  return filter;
}

void writeCloudFile(const std::string& path, const Cloud& vertices,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                    const Progress& progress, const PointAttributes* attributes) {
  const std::optional<SaveFormat> format = saveFormatForPath(path);
  if (!format) {
    std::string known;
    // An extension already in the text is left out, so ".ply" is named once although two formats
    // use it: ".ply, .obj, .stl, .pcd, .xyz".
    for (const SaveFormatInfo& info : saveFormats())
      if (known.find(info.extension) == std::string::npos)
        known += std::string(known.empty() ? "" : ", ") + info.extension;
    throw Error(Error::Kind::Parameter, "Cannot save \"" + path +
                                            "\": unknown kind of file (the name must end with "
                                            "one of " +
                                            known + ")");
  }
  writeCloudFile(path, *format, vertices, polygons, options, progress, attributes);
}

void requireSurfaceFor(const std::string& path, SaveFormat format, bool hasSurface) {
  // Only OBJ and STL set needsSurface. Taking a flag instead of the polygons lets a caller ask
  // before it has a path ready to write or a surface at hand.
  const SaveFormatInfo& info = saveFormatInfo(format);
  if (info.needsSurface && !hasSurface)
    throw Error(Error::Kind::Parameter,
                std::string("Cannot save \"") + path + "\": " + info.name +
                    " files hold a surface, and there is none. Reconstruct a surface first, "
                    "or save the points as PLY, PCD or XYZ.");
}

void writeCloudFile(const std::string& path, SaveFormat format, const Cloud& vertices,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                    const Progress& progress, const PointAttributes* attributes) {
  // Runs ahead of the switch, so a refused save reaches no writer and leaves an existing file at
  // path as it was.
  requireSurfaceFor(path, format, !polygons.empty());
  switch (format) {
    case SaveFormat::AsciiPly:
      writeAsciiPly(path, vertices, polygons, options, progress, attributes);
      break;
    case SaveFormat::BinaryPly:
      io::writeBinaryPly(path, vertices, polygons, options, progress, attributes);
      break;
    case SaveFormat::Obj:
      io::writeObj(path, vertices, polygons, options, progress, attributes);
      break;
    case SaveFormat::Stl:
      io::writeBinaryStl(path, vertices, polygons, options, progress, attributes);
      break;
    case SaveFormat::Pcd:
      // PCD and XYZ take no polygons: a surface passed in is dropped without an error, as
      // keepsSurface being false in their rows tells callers.
      io::writePcd(path, vertices, options, progress, attributes);
      break;
    case SaveFormat::Xyz:
      io::writeXyz(path, vertices, options, progress, attributes);
      break;
  }
}

}  // namespace core::io
