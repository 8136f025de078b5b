/*
 * Loads the x, y and z of a PLY file's vertices into a cloud and notes how many points were
 * dropped and whether a face line was seen. readPlyCloud drives the work: it checks and opens the
 * file, parses the header from a growing buffer, then passes the elements to a binary or an ASCII
 * body reader. They go in header order, because an element's start is known only once those before
 * it are consumed. Both body readers pull bytes from one shared BlockInput and push points into
 * one PointSink. Failures go through ReadFailure, which throws an Error naming the file.
 */
#include "core/ply_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/memory.h"
#include "core/ply_header.h"

namespace core {
namespace {

using namespace ply;

// Holds the path so that helpers can fail with a reason alone. The call never returns, which is
// why code after a failed check needs no return of its own. BlockInput and the body readers keep a
// reference to it, so it must outlive them.
class ReadFailure {
 public:
  explicit ReadFailure(std::string path) : path_(std::move(path)) {}
  [[noreturn]] void operator()(const std::string& why) const {
    throw Error(Error::Kind::Input, "Cannot read \"" + path_ + "\": " + why);
  }

 private:
  std::string path_;
};

// Watches every byte of the file for a line that begins with "element face ".
class FaceLineScanner {
 public:
  // matched_ carries over between calls, so a line split across two blocks is still recognised:
  // with "element fa" at the end of one block it stands at 10, and the next block goes on from the
  // "c".
  void feed(const char* data, std::size_t size) {
    const char* p = data;
    const char* end = data + size;
    while (p < end && !found_) {
      if (matched_ < 0) {  // the rest of this line cannot match
        p = static_cast<const char*>(std::memchr(p, '\n', end - p));
        // The newline is not in this block; matched_ stays -1, so the next block goes on looking
        // for it.
        if (!p) return;
        ++p;
        matched_ = 0;
        continue;
      }
      if (*p == kPattern[matched_]) {
        if (++matched_ == kLength) found_ = true;
      } else {
        // The pattern counts only from the start of a line, so a mismatch rules out the whole
        // line, unless the mismatching character is the newline that starts the next one.
        matched_ = *p == '\n' ? 0 : -1;
      }
      ++p;
    }
  }
  bool found() const { return found_; }

 private:
  static constexpr const char* kPattern = "element face ";
  // Must equal the length of kPattern with its trailing space, which keeps "element facet" from
  // matching.
  static constexpr int kLength = 13;
  // Characters matched so far on this line, or -1 once the line is ruled out. Starts at 0 because
  // the file's first byte also begins a line.
  int matched_ = 0;
  bool found_ = false;
};

// Reads the file in small blocks, so that only the points themselves take
// fresh memory, and hands every block to the face-line scanner.
class BlockInput {
 public:
  BlockInput(FILE* file, const ReadFailure& fail) : file_(file), fail_(fail), buffer_(kBlock) {}

  // Makes at least n bytes available (fewer only at the end of the file).
  std::size_t fill(std::size_t n) {
    if (end_ - begin_ >= n || eof_) return end_ - begin_;
    // Slides the unread bytes to the front to make the free room one piece. This and the resize
    // below invalidate pointers from data(), so callers must take data() again after a fill.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (n > buffer_.size()) buffer_.resize(n);
    // Reads until the buffer is full, not just until n bytes are there, so the result is often
    // larger than n and callers must cap it themselves.
    while (end_ < buffer_.size() && !eof_) {
      std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
      if (got == 0) {
        // fread returns 0 for an error as well as at the end of the file; ferror tells the two
        // apart.
        if (std::ferror(file_)) fail_(std::strerror(errno));
        eof_ = true;
      }
      scanner_.feed(buffer_.data() + end_, got);
      end_ += got;
    }
    return end_ - begin_;
  }
  std::size_t available() const { return end_ - begin_; }
  const char* data() const { return buffer_.data() + begin_; }
  // n must not exceed available(), or begin_ would pass end_ and their unsigned difference would
  // wrap.
  void consume(std::size_t n) { begin_ += n; }
  bool atEnd() { return fill(1) == 0; }

  // Reads the rest of the file for the face-line scan alone.
  void drain() {
    while (!eof_ && !scanner_.found()) {
      // The scanner saw these bytes when they were read, so they can be dropped to free the whole
      // buffer.
      begin_ = end_;
      fill(buffer_.size());
    }
  }
  bool sawFaceLine() const { return scanner_.found(); }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  FILE* file_;
  const ReadFailure& fail_;
  std::vector<char> buffer_;
  // The unread bytes are those from begin_ up to, but not including, end_.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  FaceLineScanner scanner_;
};

// Goes through memcpy because a value in a packed record may sit at an address not aligned for T.
// With swap on a little-endian host, the bytes 01 00 are turned to 00 01 and read as 256.
template <typename T>
T loadRaw(const char* p, bool swap) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// A double holds every value of these types exactly, 32-bit integers included, so nothing is
// rounded here.
double loadScalar(Scalar type, const char* p, bool swap) {
  switch (type) {
    case Scalar::Int8:
      return loadRaw<std::int8_t>(p, swap);
    case Scalar::UInt8:
      return loadRaw<std::uint8_t>(p, swap);
    case Scalar::Int16:
      return loadRaw<std::int16_t>(p, swap);
    case Scalar::UInt16:
      return loadRaw<std::uint16_t>(p, swap);
    case Scalar::Int32:
      return loadRaw<std::int32_t>(p, swap);
    case Scalar::UInt32:
      return loadRaw<std::uint32_t>(p, swap);
    case Scalar::Float32:
      return loadRaw<float>(p, swap);
    case Scalar::Float64:
      return loadRaw<double>(p, swap);
  }
  return 0;
}

// Coordinates stored as float are taken bit for bit; wider types are
// rounded to float once.
float loadCoordinate(Scalar type, const char* p, bool swap) {
  if (type == Scalar::Float32) return loadRaw<float>(p, swap);
  return static_cast<float>(loadScalar(type, p, swap));
}

// With a list among the properties, binary records differ in length, so hasList decides how they
// are read.
struct VertexLayout {
  int xyz[3] = {-1, -1, -1};  // property indices of x, y and z
  bool hasList = false;
};

// On return all three indices are set and point at scalar properties; the body readers index with
// them unchecked. When a name occurs twice, the first one wins.
VertexLayout vertexLayout(const Element& vertex, const ReadFailure& fail) {
  VertexLayout layout;
  static const char* names[3] = {"x", "y", "z"};
  for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
    const Property& p = vertex.properties[i];
    layout.hasList |= p.isList;
    for (int axis = 0; axis < 3; ++axis) {
      if (p.name == names[axis]) {
        if (p.isList) fail(std::string("the vertex property ") + names[axis] + " is a list");
        if (layout.xyz[axis] < 0) layout.xyz[axis] = static_cast<int>(i);
      }
    }
  }
  for (int axis = 0; axis < 3; ++axis)
    if (layout.xyz[axis] < 0)
      fail(std::string("the vertices have no ") + names[axis] + " coordinate");
  return layout;
}

// expected is the declared vertex count, an upper bound because a vertex adds at most one point.
// Points go straight into the vector, so the cloud's width and height are left for readPlyCloud to
// set.
class PointSink {
 public:
  PointSink(Cloud& cloud, std::size_t expected) : cloud_(cloud) {
    reserveBacked(cloud_.points, expected);
  }
  void add(float x, float y, float z) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z))
      cloud_.points.emplace_back(x, y, z);
    else
      ++dropped_;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  Cloud& cloud_;
  std::size_t dropped_ = 0;
};

// ---- binary bodies ----

class BinaryBody {
 public:
  BinaryBody(BlockInput& in, bool swap, const ReadFailure& fail)
      : in_(in), swap_(swap), fail_(fail) {}

  void skipElement(const Element& element) {
    for (std::uint64_t r = 0; r < element.count; ++r)
      for (const Property& p : element.properties) skipProperty(p, element.name);
  }

  void readVertices(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    const auto& props = vertex.properties;
    if (layout.hasList) {
      readVerticesOneByOne(vertex, layout, sink);
      return;
    }
    // Without lists every record has the same size. Float x, y and z followed by three uint8
    // properties give the offsets 0, 4, 8, 12, 13, 14 and a stride of 15.
    std::vector<std::size_t> offsets(props.size());
    std::size_t stride = 0;
    for (std::size_t i = 0; i < props.size(); ++i) {
      offsets[i] = stride;
      stride += scalarSize(props[i].type);
    }
    const Scalar tx = props[layout.xyz[0]].type, ty = props[layout.xyz[1]].type,
                 tz = props[layout.xyz[2]].type;
    const std::size_t ox = offsets[layout.xyz[0]], oy = offsets[layout.xyz[1]],
                      oz = offsets[layout.xyz[2]];
    std::uint64_t left = vertex.count;
    while (left > 0) {
      // Bounds how much is asked of the buffer at once: at a stride of 15 a full batch is 8192 *
      // 15 = 122880 bytes, which fits the 256 KiB block.
      std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(left, 8192));
      // The division leaves out a record that is only partly buffered. If the file ends 40 bytes
      // on at a stride of 15, two points are read, then the last 10 bytes give zero records and
      // the read fails.
      std::size_t got = in_.fill(batch * stride) / stride;
      if (got == 0) fail_("the " + vertex.name + " data is truncated");
      // fill may return more than was asked for, which can include bytes of the next element.
      got = std::min(got, batch);
      const char* record = in_.data();
      for (std::size_t r = 0; r < got; ++r, record += stride)
        sink.add(loadCoordinate(tx, record + ox, swap_), loadCoordinate(ty, record + oy, swap_),
                 loadCoordinate(tz, record + oz, swap_));
      in_.consume(got * stride);
      left -= got;
    }
  }

 private:
  // List lengths are known only once read, so no stride exists and each property is fetched and
  // consumed in turn.
  void readVerticesOneByOne(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      float xyz[3] = {0, 0, 0};
      for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
        const Property& p = vertex.properties[i];
        if (p.isList) {
          skipProperty(p, vertex.name);
          continue;
        }
        need(scalarSize(p.type), vertex.name);
        for (int axis = 0; axis < 3; ++axis)
          if (layout.xyz[axis] == static_cast<int>(i))
            xyz[axis] = loadCoordinate(p.type, in_.data(), swap_);
        in_.consume(scalarSize(p.type));
      }
      sink.add(xyz[0], xyz[1], xyz[2]);
    }
  }
  void need(std::size_t bytes, const std::string& element) {
    if (in_.fill(bytes) < bytes) fail_("the " + element + " data is truncated");
  }
  // Steps of at most 64 KiB let a long list pass without growing the buffer to its size.
  void skipBytes(std::uint64_t bytes, const std::string& element) {
    while (bytes > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1 << 16));
      std::size_t got = std::min(in_.fill(step), step);
      if (got == 0) fail_("the " + element + " data is truncated");
      in_.consume(got);
      bytes -= got;
    }
  }
  // A list is its count followed by that many items: a uint8 count of 3 with int32 items consumes
  // 1 byte, then skips 3 * 4 = 12.
  void skipProperty(const Property& p, const std::string& element) {
    if (!p.isList) {
      skipBytes(scalarSize(p.type), element);
      return;
    }
    need(scalarSize(p.countType), element);
    double count = loadScalar(p.countType, in_.data(), swap_);
    if (count < 0) fail_("a negative list length in the " + element + " data");
    in_.consume(scalarSize(p.countType));
    skipBytes(static_cast<std::uint64_t>(count) * scalarSize(p.type), element);
  }

  BlockInput& in_;
  bool swap_;
  const ReadFailure& fail_;
};

// ---- ASCII bodies ----

class AsciiBody {
 public:
  AsciiBody(BlockInput& in, const ReadFailure& fail) : in_(in), fail_(fail) {}

  // Elements other than the vertices are skipped a line per record.
  void skipElement(const Element& element) {
    for (std::uint64_t r = 0; r < element.count; ++r) {
      // Blank lines are passed over here, so they do not count as records.
      if (!skipSpace()) fail_("the " + element.name + " data is truncated");
      skipLine();
    }
  }

  // Values are split by whitespace, not by line, so one vertex may span several lines. axisOf is
  // the layout turned around: for the properties nx, x, y, z it holds -1, 0, 1, 2.
  void readVertices(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    const auto& props = vertex.properties;
    std::vector<int> axisOf(props.size(), -1);
    for (int a = 0; a < 3; ++a) axisOf[layout.xyz[a]] = a;
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      float xyz[3] = {0, 0, 0};
      for (std::size_t i = 0; i < props.size(); ++i) {
        const Property& p = props[i];
        if (p.isList) {
          double count = number<double>(vertex, r);
          // NaN fails the first test and a fraction the second: 2.5 is cut to 2, which no longer
          // equals it.
          if (!(count >= 0) || count != static_cast<double>(static_cast<std::uint64_t>(count)))
            fail_("a bad list length in vertex " + std::to_string(r));
          for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(count); ++k)
            number<double>(vertex, r);
        } else if (axisOf[i] < 0) {
          // The value is unused, but parsing it moves past it and refuses text that is not a
          // number.
          number<double>(vertex, r);
        } else if (p.type == Scalar::Float32) {
          // Rounds the text once, straight to float; a detour through double could round twice and
          // land on a neighbouring float.
          xyz[axisOf[i]] = number<float>(vertex, r);
        } else {
          xyz[axisOf[i]] = static_cast<float>(number<double>(vertex, r));
        }
      }
      sink.add(xyz[0], xyz[1], xyz[2]);
    }
    // Ends the last vertex's line, because other elements are skipped by line and extra values
    // left on it would pass for a record. With no vertices there is no such line, and this would
    // eat the next element's first record.
    if (vertex.count > 0) skipLine();
  }

 private:
  static constexpr std::size_t kLongestNumber = 512;
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // On true, at least one byte is buffered and it is not a space; false means the file has ended.
  bool skipSpace() {
    for (;;) {
      if (in_.available() == 0 && in_.atEnd()) return false;
      const char* p = in_.data();
      const char* end = p + in_.available();
      const char* q = p;
      while (q < end && isSpace(*q)) ++q;
      in_.consume(q - p);
      if (q < end) return true;
    }
  }
  void skipLine() {
    for (;;) {
      if (in_.available() == 0 && in_.atEnd()) return;
      const char* p = in_.data();
      const void* nl = std::memchr(p, '\n', in_.available());
      if (nl) {
        in_.consume(static_cast<const char*>(nl) - p + 1);
        return;
      }
      in_.consume(in_.available());
    }
  }
  template <typename T>
  T number(const Element& element, std::uint64_t record) {
    if (!skipSpace())
      fail_("the " + element.name + " data is truncated at entry " + std::to_string(record));
    // Makes a number split between two blocks whole. Fewer than 512 bytes means the file ends
    // here, so a last number with nothing after it is accepted.
    const std::size_t have = in_.fill(kLongestNumber);
    const char* first = in_.data();
    const char* last = first;
    const char* end = first + have;
    while (last < end && !isSpace(*last)) ++last;
    if (last == end && have >= kLongestNumber)
      fail_("an overlong number in the " + element.name + " data");
    // Measured before a plus sign is stepped over, so that the message and the consume below cover
    // the sign too.
    const std::size_t length = last - first;
    // from_chars does not accept a leading plus.
    if (*first == '+') ++first;
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole token must be used up, so "12abc" fails. "nan" and "inf" do parse, and the sink
    // drops their points later.
    if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
      fail_("\"" + std::string(in_.data(), length) + "\" in " + element.name + " " +
            std::to_string(record) + " is not a number");
    // from_chars leaves the value alone when it overflows or underflows;
    // strtod rounds such values to infinity or zero.
    if (ec == std::errc::result_out_of_range)
      value = static_cast<T>(std::strtod(std::string(first, last).c_str(), nullptr));
    in_.consume(length);
    return value;
  }

  BlockInput& in_;
  const ReadFailure& fail_;
};

// The size is the bound the header's counts are checked against, so folders and pipes, which give
// no such size, are refused before the file is opened.
std::uint64_t fileSize(const std::string& path, const ReadFailure& fail) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) fail("it is not a regular file");
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

bool hasPlyExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // The cast matters because tolower is undefined for the negative values a plain char can hold.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ply";
}

PlyCloud readPlyCloud(const std::string& path, const Progress& progress) {
  ReadFailure fail(path);
  const std::uint64_t size = fileSize(path, fail);
  if (size == 0) fail("the file is empty");
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) fail(std::strerror(errno));
  BlockInput in(file.get(), fail);

  std::optional<Header> parsed;
  // Parses from the file's first byte again with twice the bytes each time, from 64 KiB up to 64
  // MiB; nothing is consumed until the header is complete.
  for (std::size_t want = 64 * 1024;; want *= 2) {
    const std::size_t have = in.fill(want);
    try {
      // A bad header comes back as a thrown string with just the reason; the catch adds the path.
      parsed = parseHeader(std::string_view(in.data(), have));
    } catch (const std::string& why) {
      fail(why);
    }
    if (parsed) break;
    if (have < want || want >= (64u << 20)) fail("the header has no end_header line");
  }
  const Header& header = *parsed;
  try {
    // Must come before the sink reserves room, since until then the vertex count is only the
    // header's claim.
    checkCountsAgainstSize(header, size - header.bodyOffset);
  } catch (const std::string& why) {
    fail(why);
  }
  in.consume(header.bodyOffset);

  auto vertex = std::find_if(header.elements.begin(), header.elements.end(),
                             [](const Element& e) { return e.name == "vertex"; });
  if (vertex == header.elements.end()) fail("the file has no vertex element");
  const VertexLayout layout = vertexLayout(*vertex, fail);

  PlyCloud result;
  result.cloud.reset(new Cloud);
  result.verticesInFile = static_cast<std::size_t>(vertex->count);
  PointSink sink(*result.cloud, result.verticesInFile);

  if (header.format == Format::Ascii) {
    AsciiBody body(in, fail);
    for (const Element& element : header.elements) {
      // Compared by address, so a second element also named "vertex" is skipped, not appended.
      if (&element == &*vertex)
        body.readVertices(element, layout, sink);
      else
        body.skipElement(element);
    }
  } else {
    // The first byte in memory of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian
    // one. Bytes are swapped only when the file's order differs from the host's.
    const bool hostLittle = [] {
      const std::uint16_t probe = 1;
      unsigned char first;
      std::memcpy(&first, &probe, 1);
      return first == 1;
    }();
    BinaryBody body(in, (header.format == Format::BinaryLittle) != hostLittle, fail);
    for (const Element& element : header.elements) {
      if (&element == &*vertex)
        body.readVertices(element, layout, sink);
      else
        body.skipElement(element);
    }
  }
  // The body readers stop after the last element, so what follows must still pass the scanner
  // before sawFaceLine is final.
  in.drain();

  Cloud& cloud = *result.cloud;
  // The sink filled the points vector directly, so the cloud's size fields are set here; is_dense
  // holds because only finite points were kept.
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;
  result.droppedPoints = sink.dropped();
  result.declaresFaces = in.sawFaceLine();
  return result;
}

}  // namespace core
