/*
 * Stores points and triangles as packed binary files: a 32-byte header followed by fixed-size
 * records, whose length follows from the attribute flags in that header. A tile file grows through
 * a writer that buffers records, appends them in bursts and fills in the record count last, so
 * finish() has to be called before the file can be read back. A part is written in one go,
 * vertices first and triangles after them. Both readers load the whole file and check magic, tile
 * number and size before decoding, and report a mismatch as an Input error.
 */
#include "core/tiles/tile_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/error.h"
#include "core/io/replace_file.h"

namespace core::tiles {
namespace {

// The two magics differ so that a tile file handed to readPart, or a part handed to readTileFile,
// is refused at once.
constexpr char kTileMagic[8] = {'S', 'R', 'T', 'I', 'L', 'E', '0', '1'};
constexpr char kPartMagic[8] = {'S', 'R', 'P', 'A', 'R', 'T', '0', '1'};

// magic, tile, flags, count of records, count of triangles
struct Header {
  char magic[8];
  std::uint32_t tile;
  std::uint32_t flags;
  std::uint64_t records;
  std::uint64_t triangles;
};
// The header is copied to and from disk as raw memory, so padding or a changed field would alter
// the format: 8 + 4 + 4 + 8 + 8 = 32.
static_assert(sizeof(Header) == 32);

// Bytes per record: id, three floats and core tile take 24, and each attribute present adds its
// own. Colours with normals give 24 + 4 + 12 = 40. This must agree with what encode writes and
// decode reads.
std::size_t recordSize(unsigned flags) {
  return 8 + 12 + 4 + ((flags & kColours) ? 4 : 0) + ((flags & kIntensities) ? 4 : 0) +
         ((flags & kNormals) ? 12 : 0);
}

// Writes one record and returns the position just past it. The caller provides recordSize(flags)
// bytes, and `a` must hold every attribute named in the flags at index i. Fields go through memcpy
// because packed records need not be aligned.
char* encode(char* out, unsigned flags, std::uint64_t id, const pcl::PointXYZ& p,
             std::uint32_t core, const PointAttributes& a, std::size_t i) {
  std::memcpy(out, &id, 8);
  const float xyz[3] = {p.x, p.y, p.z};
  std::memcpy(out + 8, xyz, 12);
  std::memcpy(out + 20, &core, 4);
  out += 24;
  if (flags & kColours) {
    const Rgb& c = a.colours[i];
    // The fourth byte is zero filler that keeps a colour at four bytes.
    const unsigned char rgb[4] = {c.r, c.g, c.b, 0};
    std::memcpy(out, rgb, 4);
    out += 4;
  }
  if (flags & kIntensities) {
    std::memcpy(out, &a.intensities[i], 4);
    out += 4;
  }
  if (flags & kNormals) {
    const pcl::Normal& n = a.normals->points[i];
    const float v[3] = {n.normal_x, n.normal_y, n.normal_z};
    std::memcpy(out, v, 12);
    out += 12;
  }
  return out;
}

// Sizes every array the flags call for. It has to run before decode, which assigns by index and
// never grows anything.
void prepare(TilePoints& t, unsigned flags, std::size_t n) {
  t.points.points.resize(n);
  t.ids.resize(n);
  t.coreTile.resize(n);
  if (flags & kColours) t.attributes.colours.resize(n);
  if (flags & kIntensities) t.attributes.intensities.resize(n);
  if (flags & kNormals) {
    t.attributes.normals.reset(new NormalCloud);
    t.attributes.normals->points.resize(n);
  }
}

// The mirror of encode: same field order and widths, returning the start of the next record. It
// checks no bounds, so callers compare the file's size with its counts first.
const char* decode(const char* in, unsigned flags, TilePoints& t, std::size_t i) {
  std::memcpy(&t.ids[i], in, 8);
  float xyz[3];
  std::memcpy(xyz, in + 8, 12);
  t.points.points[i] = pcl::PointXYZ(xyz[0], xyz[1], xyz[2]);
  std::memcpy(&t.coreTile[i], in + 20, 4);
  in += 24;
  if (flags & kColours) {
    t.attributes.colours[i] = {static_cast<std::uint8_t>(in[0]), static_cast<std::uint8_t>(in[1]),
                               static_cast<std::uint8_t>(in[2])};
    in += 4;
  }
  if (flags & kIntensities) {
    std::memcpy(&t.attributes.intensities[i], in, 4);
    in += 4;
  }
  if (flags & kNormals) {
    float v[3];
    std::memcpy(v, in, 12);
    pcl::Normal& n = t.attributes.normals->points[i];
    // Curvature is not stored, so it comes back as zero.
    n.normal_x = v[0], n.normal_y = v[1], n.normal_z = v[2], n.curvature = 0;
    in += 12;
  }
  return in;
}

// The points were resized directly in their vectors, which leaves PCL's width and height
// untouched; an unorganised cloud has height 1 and width equal to its count.
void finishCloud(TilePoints& t) {
  t.points.width = static_cast<std::uint32_t>(t.points.points.size());
  t.points.height = 1;
  t.points.is_dense = true;
  if (t.attributes.normals) {
    t.attributes.normals->width = t.points.width;
    t.attributes.normals->height = 1;
  }
}

std::string readWhole(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Error(Error::Kind::Input, what + ": cannot read " + path + ": it is missing");
  // In one read of the known size: a part is hundreds of megabytes.
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure; clamping it avoids a huge allocation before the check below throws.
  // An empty file yields an empty string, which the callers reject as having no header.
  std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  in.seekg(0);
  if (size < 0 || !in.read(bytes.data(), size))
    throw Error(Error::Kind::Input, what + ": cannot read " + path);
  return bytes;
}

std::string tileName(std::uint32_t tile) {
  return "tile " + std::to_string(tile);
}

}  // namespace

unsigned attributeFlags(const PointAttributes& a) {
  return (a.hasColours() ? kColours : 0) | (a.hasIntensities() ? kIntensities : 0) |
         (a.hasNormals() ? kNormals : 0);
}

// Copies point i with its attributes. Attribute arrays are matched to points by index, so all
// sources appended to one object need the same attributes. The cloud's width and height are not
// updated here.
void TilePoints::append(const TilePoints& from, std::size_t i) {
  points.points.push_back(from.points.points[i]);
  ids.push_back(from.ids[i]);
  coreTile.push_back(from.coreTile[i]);
  const PointAttributes& a = from.attributes;
  if (a.hasColours()) attributes.colours.push_back(a.colours[i]);
  if (a.hasIntensities()) attributes.intensities.push_back(a.intensities[i]);
  if (a.hasNormals()) {
    if (!attributes.normals) attributes.normals.reset(new NormalCloud);
    attributes.normals->points.push_back(a.normals->points[i]);
  }
}

TileFileWriter::TileFileWriter(std::string path, std::uint32_t tile, unsigned flags,
                               std::size_t bufferBytes)
    : path_(std::move(path)), tile_(tile), flags_(flags), record_(recordSize(flags)) {
  // Room for at least 16 records, so one always fits once the buffer has been flushed.
  buffer_.resize(std::max(bufferBytes, record_ * 16));
  Header header{};
  std::memcpy(header.magic, kTileMagic, 8);
  header.tile = tile_;
  header.flags = flags_;
  // Creates or empties the file and writes a header with zero counts. No descriptor is kept open
  // between calls; each flush opens the file again.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, &header, sizeof header) != sizeof header) {
    if (fd >= 0) ::close(fd);
    throw Error(Error::Kind::Output, "Cannot write \"" + path_ + "\": " + std::strerror(errno));
  }
  ::close(fd);
}

void TileFileWriter::add(std::uint64_t id, const pcl::PointXYZ& p, std::uint32_t coreTile,
                         const PointAttributes& attributes, std::size_t index) {
  // With a 1000-byte buffer and 24-byte records, 41 records fill 984 bytes; the next would reach
  // 1008, so the buffer is written out first.
  if (used_ + record_ > buffer_.size()) flush();
  encode(buffer_.data() + used_, flags_, id, p, coreTile, attributes, index);
  used_ += record_;
  ++count_;
}

void TileFileWriter::flush() {
  if (used_ == 0) return;
  // Appending puts the records after the header and earlier flushes. Without O_CREAT, a file that
  // has vanished is an error rather than a new file lacking its header.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped.
  while (fd >= 0 && done < used_) {
    const ssize_t n = ::write(fd, buffer_.data() + done, used_ - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Saved before close, which may overwrite errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (done < used_)
    throw Error(Error::Kind::Output, "Cannot write \"" + path_ + "\": " + std::strerror(error));
  used_ = 0;
}

// Writes what is still buffered, then the real count. Until then the header says zero records, so
// a file with flushed points fails the reader's size check. No add() may follow, since the buffer
// is gone.
void TileFileWriter::finish() {
  flush();
  // Assigning a new vector releases the memory; clear() would keep the capacity.
  buffer_ = std::vector<char>();
  Header header{};
  std::memcpy(header.magic, kTileMagic, 8);
  header.tile = tile_;
  header.flags = flags_;
  header.records = count_;
  const int fd = ::open(path_.c_str(), O_WRONLY);
  // Overwrites just the 32 header bytes at offset 0; the file is opened without O_TRUNC so the
  // records stay.
  const bool ok = fd >= 0 && ::pwrite(fd, &header, sizeof header, 0) == sizeof header;
  if (fd >= 0) ::close(fd);
  if (!ok) throw Error(Error::Kind::Output, "Cannot write \"" + path_ + "\"");
}

TilePoints readTileFile(const std::string& path, std::uint32_t tile) {
  const std::string bytes = readWhole(path, tileName(tile));
  auto broken = [&](const std::string& why) {
    return Error(Error::Kind::Input, tileName(tile) + ": " + path + " is broken: " + why);
  };
  Header header;
  if (bytes.size() < sizeof header) throw broken("no header");
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kTileMagic, 8) != 0) throw broken("not a tile's points");
  if (header.tile != tile) throw broken("it holds tile " + std::to_string(header.tile));
  const std::size_t record = recordSize(header.flags);
  // Dividing the size, rather than multiplying the count, cannot overflow on a corrupt header.
  // Three 24-byte records make a 104-byte file: 72 / 24 = 3, remainder 0.
  if ((bytes.size() - sizeof header) / record != header.records ||
      (bytes.size() - sizeof header) % record != 0)
    throw broken("its size does not match its " + std::to_string(header.records) + " points");
  TilePoints t;
  prepare(t, header.flags, static_cast<std::size_t>(header.records));
  const char* p = bytes.data() + sizeof header;
  for (std::size_t i = 0; i < header.records; ++i) p = decode(p, header.flags, t, i);
  finishCloud(t);
  return t;
}

void writePart(const std::string& path, const Part& part, const Progress& progress) {
  const unsigned flags = attributeFlags(part.vertices.attributes);
  io::replaceFile(
      path,
      [&](io::BlockWriter& out) {
        Header header{};
        std::memcpy(header.magic, kPartMagic, 8);
        header.tile = part.tile;
        header.flags = flags;
        header.records = part.vertices.size();
        header.triangles = part.triangles.size();
        out.bytes(&header, sizeof header);
        const std::size_t record = recordSize(flags);
        const TilePoints& v = part.vertices;
        for (std::size_t i = 0; i < v.size(); ++i) {
          // The record is encoded straight into the reserved space, and the end pointer from
          // encode tells commit where it stops.
          char* at = out.reserve(record);
          out.commit(
              encode(at, flags, v.ids[i], v.points.points[i], v.coreTile[i], v.attributes, i));
        }
        if (!part.triangles.empty())
          out.bytes(part.triangles.data(), part.triangles.size() * sizeof(TriangleIds));
      },
      {}, progress);
}

Part readPart(const std::string& path, std::uint32_t tile) {
  const std::string bytes = readWhole(path, tileName(tile) + " has no part (was it run?)");
  auto broken = [&](const std::string& why) {
    return Error(Error::Kind::Input, tileName(tile) + ": its part " + path + " is broken: " + why);
  };
  Header header;
  if (bytes.size() < sizeof header) throw broken("no header");
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kPartMagic, 8) != 0) throw broken("not a part of a surface");
  if (header.tile != tile) throw broken("it holds tile " + std::to_string(header.tile));
  const std::size_t record = recordSize(header.flags);
  // In 128 bits the products of 64-bit counts cannot wrap round to a plausible size. Three plain
  // vertices and one triangle give 32 + 72 + 12 = 116.
  const unsigned __int128 expected = sizeof header +
                                     static_cast<unsigned __int128>(header.records) * record +
                                     static_cast<unsigned __int128>(header.triangles) * 12;
  if (expected != bytes.size()) throw broken("its size does not match its counts");
  Part part;
  part.tile = tile;
  prepare(part.vertices, header.flags, static_cast<std::size_t>(header.records));
  const char* p = bytes.data() + sizeof header;
  for (std::size_t i = 0; i < header.records; ++i) p = decode(p, header.flags, part.vertices, i);
  finishCloud(part.vertices);
  part.triangles.resize(static_cast<std::size_t>(header.triangles));
  // After the last vertex p stands at the first triangle.
  if (!part.triangles.empty()) std::memcpy(part.triangles.data(), p, part.triangles.size() * 12);
  // Corners index this part's own vertices, so valid values run from 0 to records - 1; checking
  // here lets later code index without a test.
  for (const TriangleIds& t : part.triangles)
    for (std::uint32_t c : t)
      if (c >= header.records) throw broken("a triangle uses a vertex it does not have");
  return part;
}

}  // namespace core::tiles
