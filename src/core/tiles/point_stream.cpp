/*
 * Reads a point cloud file as a run of batches, so that a format that can be cut need not be held
 * in memory whole. PointStream picks a Source by the file's extension and, for PLY and PCD, by its
 * header. A cutting Source takes the next records, puts them behind a header made for their number
 * and has the ordinary reader parse the result as a small file; other files are read whole and
 * handed out in slices. PointStream::next() then brings later batches to the attributes and the
 * offset of the first.
 */
#include "core/tiles/point_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/io/block_input.h"
#include "core/io/pcd_header.h"
#include "core/io/ply_header.h"
#include "core/io/text_cloud_reader.h"

namespace core::tiles {
namespace {

constexpr std::size_t kTextBytesAPoint = 32;  // a text batch: this many bytes a point
// The most that is read in search of a PLY or PCD header; a smaller file is read whole.
constexpr std::size_t kLongestPlyHeader = 1 << 20;

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw Error(Error::Kind::Input, "Cannot read \"" + path + "\": " + why);
}

std::string lowerExtension(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a folder: "scans.v2/points" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string e = path.substr(dot);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// Owns the open file, hence no copies, which would close it twice. The position is counted along,
// so that progress can be told without asking the system.
class File {
 public:
  explicit File(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    struct stat info;
    if (!file_ || ::fstat(fileno(file_), &info) != 0) fail(path, std::strerror(errno));
    // The sources need a size known beforehand, and some of them seek.
    if (!S_ISREG(info.st_mode)) fail(path, "it is no regular file");
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~File() {
    if (file_) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Returns fewer than n bytes only at the end of the file; a read error throws. Callers that need
  // all n compare the result.
  std::size_t read(char* into, std::size_t n) {
    const std::size_t got = std::fread(into, 1, n, file_);
    if (got < n && std::ferror(file_)) fail(path_, std::strerror(errno));
    position_ += got;
    return got;
  }
  // Appends up to n bytes to `out`.
  std::size_t append(std::string& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    const std::size_t got = read(out.data() + at, n);
    // Cut back to what was read, so that a short read leaves no zero bytes behind.
    out.resize(at + got);
    return got;
  }
  void seek(std::uint64_t offset) {
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
      fail(path_, std::strerror(errno));
    position_ = offset;
  }
  std::uint64_t size() const { return size_; }
  std::uint64_t position() const { return position_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* file_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

struct PlyStart {
  io::ply::Header header;
  bool blocks = false;  // the vertices come first, as the reader of pieces needs
};

// Leaves the file wherever the header search ended; who wants the body has to seek to bodyOffset.
PlyStart readPlyStart(File& file) {
  std::string text;
  file.append(text,
              static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kLongestPlyHeader)));
  std::optional<io::ply::Header> header;
  try {
    header = io::ply::parseHeader(text, text.size() == file.size());
  } catch (const std::string& why) {
    // The parser throws its reason as a bare string; here it gets the path and becomes an Error.
    fail(file.path(), why);
  }
  if (!header) fail(file.path(), "no end_header line within its first MiB");
  PlyStart start;
  start.header = *header;
  const auto& elements = header->elements;
  start.blocks = !elements.empty() && elements[0].name == "vertex";
  // A list makes binary records differ in length, so the nth could not be found by counting bytes.
  // In ASCII each vertex is a line, and lists do no harm.
  if (start.blocks && header->format != io::ply::Format::Ascii)
    for (const auto& p : elements[0].properties)
      if (p.isList) start.blocks = false;
  return start;
}

const char* scalarName(io::ply::Scalar s) {
  using io::ply::Scalar;
  switch (s) {
    case Scalar::Int8:
      return "char";
    case Scalar::UInt8:
      return "uchar";
    case Scalar::Int16:
      return "short";
    case Scalar::UInt16:
      return "ushort";
    case Scalar::Int32:
      return "int";
    case Scalar::UInt32:
      return "uint";
    case Scalar::Float32:
      return "float";
    case Scalar::Float64:
      return "double";
  }
  // Reached only by a value outside the cases above.
  return "float";
}

// A header for `count` vertices of the file's vertex layout and nothing else.
std::string plyHeaderFor(const io::ply::Header& header, std::uint64_t count) {
  using io::ply::Format;
  std::string text = "ply\nformat ";
  text += header.format == Format::Ascii          ? "ascii"
          : header.format == Format::BinaryLittle ? "binary_little_endian"
                                                  : "binary_big_endian";
  text += " 1.0\nelement vertex " + std::to_string(count) + "\n";
  // elements[0] is the vertex element only where readPlyStart has set blocks, which the caller
  // must have checked.
  for (const auto& p : header.elements[0].properties) {
    text += "property ";
    if (p.isList) text += std::string("list ") + scalarName(p.countType) + " ";
    text += std::string(scalarName(p.type)) + " " + p.name + "\n";
  }
  return text + "end_header\n";
}

// An empty range counts as blank.
bool blank(const char* b, const char* e) {
  for (; b < e; ++b)
    if (!std::isspace(static_cast<unsigned char>(*b))) return false;
  return true;
}

const char* skipBlank(const char* b, const char* e) {
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  return b;
}

// Takes whole lines of text from a file, a few MiB at a time, for a body
// whose records are lines (ASCII PLY, ascii PCD, PTX).
class TextLines {
 public:
  // Reads ahead, so the file's position runs past the lines taken; nothing else may read from the
  // file in between. The first read starts where the file stands at the first take().
  explicit TextLines(File& file) : file_(file) {}

  // Appends the lines up to the nth that is not blank to `body`, each with
  // its line end (the readers skip the blank ones); false when the file
  // ends first.
  bool take(std::uint64_t n, std::string& body) {
    std::uint64_t lines = 0;
    while (lines < n) {
      if (at_ >= text_.size()) {
        text_.clear();
        at_ = 0;
        // The lines found before the end stay in body, though the answer is false.
        if (file_.append(text_, kTextRead) == 0) return false;
      }
      const char* const begin = text_.data() + at_;
      const char* const end = text_.data() + text_.size();
      const char* whole = begin;  // the end of the last whole line taken
      while (lines < n) {
        const char* nl = static_cast<const char*>(std::memchr(whole, '\n', end - whole));
        if (!nl) break;
        // Blank lines are copied but not counted: asking for 2 lines of "a", "" and "b" takes all
        // three.
        if (!blank(whole, nl)) ++lines;
        whole = nl + 1;
      }
      body.append(begin, static_cast<std::size_t>(whole - begin));
      // Text after the nth line stays in the buffer, and the next call goes on from here.
      at_ = static_cast<std::size_t>(whole - text_.data());
      if (lines < n && at_ < text_.size()) {
        // Part of a line: keep it and read on; the last line may lack its end.
        text_.erase(0, at_);
        // A read that ends in "1.5 2" keeps these bytes at the front, and the next read completes
        // the line. At the end of the file the missing line end is added, so that the last line
        // counts too.
        at_ = 0;
        if (file_.append(text_, kTextRead) == 0) text_ += '\n';
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kTextRead = 4 << 20;
  File& file_;
  std::string text_;  // read ahead
  std::size_t at_ = 0;
};

// The row of column names a text file may begin with, which every later
// piece needs too.
std::string columnNames(const std::string& text) {
  std::size_t at = 0;
  // A UTF-8 byte order mark would otherwise be taken for part of the first name.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const char* b = text.data() + at;
    const char* e = text.data() + nl;
    // The first line that is neither blank nor a comment decides: "x y z" is returned as names,
    // while "1.0 2.0 3.0" has digits and gives an empty string.
    if (!blank(b, e) && *b != '#') {
      if (std::any_of(b, e, [](char c) { return c >= '0' && c <= '9'; })) return {};
      return std::string(b, e) + "\n";
    }
    at = nl + 1;
  }
  return {};
}

// A line of digits alone, blanks around them: a count (PTS, PTX).
std::optional<std::uint64_t> countOn(const char* b, const char* e) {
  b = skipBlank(b, e);
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  std::uint64_t count = 0;
  const auto [ptr, ec] = std::from_chars(b, e, count);
  // The number must fill the trimmed line: "1200" is a count, but "1200 3", "1.5" and "-5" are
  // not, nor is a number too large for 64 bits.
  if (b == e || ec != std::errc() || ptr != e) return std::nullopt;
  return count;
}
std::optional<std::uint64_t> countOn(const std::string& line) {
  return countOn(line.data(), line.data() + line.size());
}

}  // namespace

// Hands out pieces of the file, each read by the format's reader as a file
// of its own.
class PointStream::Source {
 public:
  virtual ~Source() = default;
  // The next piece read; false at the end.
  virtual bool next(io::OpenedFile& out) = 0;
  virtual double fraction() const = 0;
  // Set by PointStream after construction, to at least 1, so a constructor must not rely on it.
  std::size_t batch = PointStream::kBatchPoints;  // points a piece
};

namespace {

// Reads the file at once on construction and hands out copies of slices of it, for kinds and
// layouts that cannot be cut.
class WholeSource : public PointStream::Source {
 public:
  WholeSource(const std::string& path, const Progress& progress)
      : file_(io::readCloudFile(path, progress)) {}
  bool next(io::OpenedFile& out) override {
    const std::size_t n = file_.cloud->size();
    // A cloud without points is still handed out once, as an empty piece. Otherwise 5 points in
    // batches of 2 come as 2, 2 and 1.
    if (at_ >= n && !(n == 0 && !done_)) return false;
    done_ = true;
    const std::size_t end = std::min(n, at_ + batch);
    std::vector<int> indices;
    for (std::size_t i = at_; i < end; ++i) indices.push_back(static_cast<int>(i));
    out = io::OpenedFile();
    out.cloud.reset(new Cloud);
    out.cloud->points.assign(file_.cloud->points.begin() + at_, file_.cloud->points.begin() + end);
    out.attributes = file_.attributes.select(indices);
    out.attributes.scanners.clear();
    out.attributes.scanOfPoint.clear();
    at_ = end;
    return true;
  }
  double fraction() const override {
    return file_.cloud->empty() ? 1 : static_cast<double>(at_) / file_.cloud->size();
  }

 private:
  io::OpenedFile file_;
  std::size_t at_ = 0;
  bool done_ = false;
};

class PlySource : public PointStream::Source {
 public:
  // The header was parsed through another File; this one goes straight to the body.
  PlySource(const std::string& path, PlyStart start)
      : file_(path), header_(std::move(start.header)) {
    left_ = header_.elements[0].count;
    file_.seek(header_.bodyOffset);
    ascii_ = header_.format == io::ply::Format::Ascii;
    // The bytes of one binary vertex: three floats and three uchars make 15. It stays 0 for ASCII,
    // which is cut by lines.
    if (!ascii_)
      for (const auto& p : header_.elements[0].properties) record_ += io::ply::scalarSize(p.type);
  }
  bool next(io::OpenedFile& out) override {
    // A file without vertices gives one empty piece, read from the header alone, and then ends.
    if (left_ == 0) {
      if (started_) return false;
      started_ = true;
      return read(plyHeaderFor(header_, 0), out);
    }
    started_ = true;
    const std::uint64_t n = std::min<std::uint64_t>(left_, batch);
    std::string body;
    if (!ascii_) {
      // A short read means that the file holds fewer vertices than its header says.
      if (file_.append(body, static_cast<std::size_t>(n * record_)) < n * record_)
        fail(file_.path(), "the vertex data is cut short");
    } else if (!lines_.take(n, body)) {
      fail(file_.path(),
           "the file ends before its " + std::to_string(header_.elements[0].count) + " vertices");
    }
    left_ -= n;
    return read(plyHeaderFor(header_, n) + body, out);
  }
  double fraction() const override {
    const std::uint64_t count = header_.elements[0].count;
    return count == 0 ? 1 : 1.0 - static_cast<double>(left_) / count;
  }

 private:
  bool read(const std::string& bytes, io::OpenedFile& out) {
    out = io::readCloudData(bytes.data(), bytes.size(), io::OpenKind::Ply, file_.path());
    return true;
  }
  File file_;
  // Must come after file_, to which it is bound. It reads nothing before the first take(), by
  // which time the constructor has moved to the body.
  TextLines lines_{file_};
  io::ply::Header header_;
  bool ascii_ = false;
  std::size_t record_ = 0;
  std::uint64_t left_ = 0;
  bool started_ = false;
};

// A PTS file: rows "x y z [intensity] [r g b]", each run of them after a
// line that counts it. The counts are checked here, as a whole read checks
// them, and blanked in the piece; each piece is a block of whole lines
// under a count of its own, after the column names if the file has them.
class PtsSource : public PointStream::Source {
 public:
  explicit PtsSource(const std::string& path) : file_(path) {}
  bool next(io::OpenedFile& out) override {
    while (!done_) {
      std::string rows;
      const std::size_t rowCount = takeRows(rows);
      // A block of nothing but blank lines, comments or counts gives no piece; the next block is
      // tried.
      if (rowCount == 0 && !done_) continue;
      // At the end, an empty block is passed to the reader only if no piece came before it, so
      // that a file without rows is still judged by the reader.
      if (rowCount == 0 && started_) return false;
      started_ = true;
      out = io::readCloudData(rows.data(), rows.size(), io::OpenKind::Pts, file_.path());
      return true;
    }
    return false;
  }
  double fraction() const override {
    return file_.size() == 0 ? 1 : static_cast<double>(file_.position()) / file_.size();
  }

 private:
  // Makes `block` the next block of whole lines, after the column names;
  // returns how many point rows it holds.
  std::size_t takeRows(std::string& block) {
    // Room for the piece's count line first, so that it need not be moved in.
    block = prefix_ + std::string(kCountRoom, ' ') + "\n" + carry_;
    // Where the text from the file begins, behind the names, the room for the count and its line
    // end. With no names this is byte 25.
    const std::size_t start = prefix_.size() + kCountRoom + 1;
    carry_.clear();
    std::size_t nl = std::string::npos;
    while (!done_) {
      // Repeated until the block holds a line end of its own, for a line may be longer than one
      // read.
      if (file_.append(block, batch * kTextBytesAPoint) == 0) done_ = true;
      nl = block.find_last_of('\n');
      if (nl != std::string::npos && nl >= start) break;
    }
    if (!done_) {
      // The begun line after the last line end waits for the next block.
      carry_ = block.substr(nl + 1);
      block.resize(nl + 1);
    } else if (block.size() > start && block.back() != '\n') {
      // The loop below looks for the end of each line and relies on finding it, also on the last.
      block += '\n';
    }
    std::size_t count = 0, countAt = start;
    char* const last = block.data() + block.size();
    for (char* p = block.data() + start; p < last;) {
      char* end = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(last - p)));
      const char* first = skipBlank(p, end);
      // Done once for the whole file, at the first line that is neither blank nor a comment.
      if (first_ && first != end && *first != '#') {
        first_ = false;
        // A byte order mark no longer begins the piece: blanked.
        if (end - first >= 3 && std::memcmp(first, "\xEF\xBB\xBF", 3) == 0)
          std::memset(p + (first - p), ' ', 3);
        first = skipBlank(p, end);
        // Later pieces get the names from prefix_. This piece has them in its own text, so its
        // count has to go in after them, at countAt.
        prefix_ = columnNames(std::string(first, static_cast<const char*>(end)));
        if (!prefix_.empty()) {
          p = end + 1;
          countAt = static_cast<std::size_t>(p - block.data());
          continue;
        }
      }
      if (const auto announced = countOn(p, end)) {
        // Rows still due from the last count line mean that the file broke its promise.
        if (announced_ > 0)
          fail(file_.path(), "a new count line, but " + std::to_string(announced_) +
                                 " of the points it follows have not come yet");
        announced_ = *announced;
        // Overwritten rather than removed, so that positions in the block, countAt among them,
        // stay right.
        std::memset(p, ' ', static_cast<std::size_t>(end - p));  // read as a blank line
      } else if (first != end && *first != '#') {
        ++count;
        // Counts down over the pieces: after a line "3", the rows bring it to 2, 1 and 0. Rows
        // without a count line leave it at 0 and are accepted.
        if (announced_ > 0) --announced_;
      }
      p = end + 1;
    }
    // Can be judged only at the end of the file, as a run of rows may go on in the next piece.
    if (done_ && announced_ > 0)
      fail(file_.path(), "the file ends " + std::to_string(announced_) +
                             " points short of what its count line announces");
    // The piece's own count, after the column names: the reader makes room
    // for that many points at once and checks them.
    const std::string counted = std::to_string(count);
    // Written right against the line end of the reserved room: with start at 25, the count 1500
    // takes bytes 20 to 23, and the blanks before it remain.
    if (countAt == start)
      block.replace(start - 1 - counted.size(), counted.size(), counted);
    else  // after the column names the first piece holds
      block.insert(countAt, counted + "\n");
    return count;
  }

  // Enough for any 64-bit count, which has at most 20 digits.
  static constexpr std::size_t kCountRoom = 24;
  File file_;
  std::string prefix_, carry_;
  // The rows still to come under the last count line.
  std::uint64_t announced_ = 0;
  bool first_ = true, done_ = false, started_ = false;
};

// A PTX file scan by scan: each scan's header (columns, rows, the scanner
// and the transform), then its points in pieces, each piece read as a scan
// of one row under the same header.
class PtxSource : public PointStream::Source {
 public:
  explicit PtxSource(const std::string& path) : file_(path) {}
  bool next(io::OpenedFile& out) override {
    // A loop, as a scan may announce no points at all; such scans are passed over.
    while (left_ == 0) {
      if (!nextScan()) {
        if (started_) return false;
        // No scan at all: the reader says what is wrong with the file.
        started_ = true;
        out = io::readCloudData(nullptr, 0, io::OpenKind::Ptx, file_.path());
        return true;
      }
    }
    started_ = true;
    const std::uint64_t n = std::min<std::uint64_t>(left_, batch);
    // A scan of 1000 by 500 points, read in batches of 200000, becomes scans of 200000, 200000 and
    // 100000 columns by one row, all with the same placement.
    std::string bytes = std::to_string(n) + "\n1\n" + placement_;
    if (!lines_.take(n, bytes))
      fail(file_.path(), "the file ends before the " + std::to_string(scanPoints_) +
                             " points of its scan " + std::to_string(scans_));
    left_ -= n;
    out = io::readCloudData(bytes.data(), bytes.size(), io::OpenKind::Ptx, file_.path());
    return true;
  }
  double fraction() const override {
    // Counts the bytes read ahead as well, so it runs a little before the points handed out.
    return file_.size() == 0 ? 1 : static_cast<double>(file_.position()) / file_.size();
  }

 private:
  // Reads the next scan's header; false at the end of the file.
  bool nextScan() {
    std::string columns, rows;
    // Blank lines between scans are skipped, so those at the end of the file do not pass for
    // another scan. They come along in the string, where countOn trims them off.
    if (!lines_.take(1, columns)) return false;
    ++scans_;
    const auto across = countOn(columns);
    if (!across || !lines_.take(1, rows) || !countOn(rows))
      fail(file_.path(), "scan " + std::to_string(scans_) +
                             " does not begin with its counts of columns and rows");
    placement_.clear();
    // One line for the scanner's position, three for its axes and four for the transform.
    if (!lines_.take(8, placement_))
      fail(file_.path(), "the file ends within the header of scan " + std::to_string(scans_));
    scanPoints_ = left_ = *across * *countOn(rows);
    return true;
  }

  File file_;
  TextLines lines_{file_};
  std::string placement_;  // the scanner's position and axes, and the transform
  std::uint64_t left_ = 0, scanPoints_ = 0, scans_ = 0;
  bool started_ = false;
};

// The header of a PCD file, and its text with room for another count.
struct PcdStart {
  io::pcd::Header header;
  std::uint64_t bodyOffset = 0;
  std::vector<std::string> lines;  // the header's lines, each with its end
  bool blocks = false;             // records one after another (ascii, binary)
};

// Parses the header from memory and keeps its lines too, so that pcdHeaderFor can write it again
// with another count.
PcdStart readPcdStart(File& file) {
  std::string text;
  file.append(text,
              static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kLongestPlyHeader)));
  PcdStart start;
  io::MemorySource source(text.data(), text.size(), file.path());
  io::BlockInput in(source, {});
  io::LineInput lines(in);
  start.header = io::pcd::readHeader(lines, file.path());
  // What the header parser has consumed ends where the points begin.
  start.bodyOffset = in.consumed();
  for (std::size_t at = 0; at < start.bodyOffset;) {
    // A last header line without a line end gives npos; the bound then ends it with the header.
    const std::size_t nl = std::min<std::size_t>(text.find('\n', at), start.bodyOffset - 1);
    start.lines.push_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  // Compressed data is packed as one block over all points, so no run of records can be taken out
  // of it.
  start.blocks = start.header.data != io::pcd::Data::BinaryCompressed;
  return start;
}

// A header for `count` points in one row, of the file's fields and data kind.
std::string pcdHeaderFor(const PcdStart& start, std::uint64_t count) {
  std::string text;
  for (const std::string& line : start.lines) {
    const std::size_t first = line.find_first_not_of(" \t");
    // Six characters are enough to tell the three keys that change; the other lines are copied as
    // they are.
    const std::string key = first == std::string::npos ? "" : line.substr(first, 6);
    // For a count of 1000, "WIDTH 640", "HEIGHT 480" and "POINTS 307200" become "WIDTH 1000",
    // "HEIGHT 1" and "POINTS 1000", so that width times height still gives the points.
    if (key.rfind("WIDTH", 0) == 0 || key.rfind("POINTS", 0) == 0)
      text += key.substr(0, key[0] == 'W' ? 5 : 6) + " " + std::to_string(count) + "\n";
    else if (key.rfind("HEIGHT", 0) == 0)
      text += "HEIGHT 1\n";
    else
      text += line;
  }
  return text;
}

class PcdSource : public PointStream::Source {
 public:
  PcdSource(const std::string& path, PcdStart start) : file_(path), start_(std::move(start)) {
    left_ = start_.header.points;
    file_.seek(start_.bodyOffset);
  }
  bool next(io::OpenedFile& out) override {
    // As with PLY, a file without points gives one empty piece first.
    if (left_ == 0 && started_) return false;
    started_ = true;
    const std::uint64_t n = std::min<std::uint64_t>(left_, batch);
    std::string bytes = pcdHeaderFor(start_, n);
    // Binary records have a fixed length and are cut by bytes, ascii ones by lines.
    if (start_.header.data == io::pcd::Data::Binary) {
      const std::uint64_t record = start_.header.recordBytes();
      if (file_.append(bytes, static_cast<std::size_t>(n * record)) < n * record)
        fail(file_.path(), "the point data is cut short");
    } else if (!lines_.take(n, bytes)) {
      fail(file_.path(),
           "the file ends before its " + std::to_string(start_.header.points) + " points");
    }
    left_ -= n;
    out = io::readCloudData(bytes.data(), bytes.size(), io::OpenKind::Pcd, file_.path());
    return true;
  }
  double fraction() const override {
    const std::uint64_t count = start_.header.points;
    return count == 0 ? 1 : 1.0 - static_cast<double>(left_) / count;
  }

 private:
  File file_;
  TextLines lines_{file_};
  PcdStart start_;
  std::uint64_t left_ = 0;
  bool started_ = false;
};

class TextSource : public PointStream::Source {
 public:
  explicit TextSource(const std::string& path) : file_(path) {}
  bool next(io::OpenedFile& out) override {
    if (done_) return false;
    std::string chunk = prefix_;
    // The names put in front are not the file's text at this place, so the tests below start
    // behind them.
    const std::size_t prefixSize = chunk.size();
    chunk += carry_;
    carry_.clear();
    // The batch is a number of bytes here, not an exact number of points: 1000 points ask for
    // 32000 bytes, which hold 800 rows of 40 bytes.
    const std::size_t got = file_.append(chunk, batch * kTextBytesAPoint);
    if (got == 0) {
      done_ = true;
      // At the end of the file the carried text may still be a last line without a line end, which
      // is read. A first chunk goes to the reader even when blank, so that the reader judges an
      // empty file.
      if (blank(chunk.data() + prefixSize, chunk.data() + chunk.size()) && !first_) return false;
    } else {
      const std::size_t nl = chunk.find_last_of('\n');
      // The line end of the names in front does not count as one of the chunk's own.
      if (nl != std::string::npos && nl >= prefixSize) {
        carry_ = chunk.substr(nl + 1);
        chunk.resize(nl + 1);
      }
    }
    // The first chunk has the names in its own text; from the second on they are put in front.
    if (first_) {
      first_ = false;
      prefix_ = columnNames(chunk);
    }
    out = io::readCloudData(chunk.data(), chunk.size(), io::OpenKind::Xyz, file_.path());
    return true;
  }
  double fraction() const override {
    return file_.size() == 0 ? 1 : static_cast<double>(file_.position()) / file_.size();
  }

 private:
  File file_;
  std::string prefix_, carry_;
  bool first_ = true, done_ = false;
};

// Copies the bytes, because fields of the header lie at odd offsets such as 105 and 107, where a
// pointer to the wider type would be misaligned.
template <typename T>
T load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
template <typename T>
void store(char* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Where the fields of LAS's public header lie.
constexpr std::size_t kLasMinor = 25, kLasHeaderSize = 94, kLasPointOffset = 96,
                      kLasRecordLength = 105, kLasLegacyCount = 107, kLasEvlrCount = 243,
                      kLasCount64 = 247, kLasHeader14 = 375, kLasSmallest = 227;

struct LasStart {
  std::string prefix;  // every byte before the points
  std::size_t record = 0;
  std::uint64_t count = 0;
};

LasStart readLasStart(File& file) {
  std::string h;
  // Asks for the longest header known here; a file with a shorter one may end before that, which
  // is why the sizes are checked before fields further back are read.
  file.append(h, kLasHeader14);
  if (h.size() < kLasSmallest || h.compare(0, 4, "LASF") != 0)
    fail(file.path(), "not a LAS file, or its header is cut short");
  LasStart start;
  const std::uint64_t headerSize = load<std::uint16_t>(h.data() + kLasHeaderSize);
  const std::uint64_t pointOffset = load<std::uint32_t>(h.data() + kLasPointOffset);
  start.record = load<std::uint16_t>(h.data() + kLasRecordLength);
  start.count = load<std::uint32_t>(h.data() + kLasLegacyCount);
  const int minor = static_cast<unsigned char>(h[kLasMinor]);
  // LAS 1.4 leaves the old 32-bit count at 0 when it cannot hold the number, and gives it in 64
  // bits.
  if (start.count == 0 && minor >= 4 && headerSize >= kLasHeader14 && h.size() >= kLasHeader14)
    start.count = load<std::uint64_t>(h.data() + kLasCount64);
  if (pointOffset < headerSize || pointOffset > file.size() || start.record == 0)
    fail(file.path(), "its header does not say where its points are");
  // Read again from the start, since the first read may have stopped short of the points or gone
  // past their beginning. Afterwards the file stands at the first point, where LasSource reads on.
  file.seek(0);
  file.append(start.prefix, static_cast<std::size_t>(pointOffset));
  if (start.prefix.size() >= kLasHeader14 && minor >= 4) {
    // Extended records lie behind the points and are not part of a piece, so none may be
    // announced. The 64-bit count is cleared as well, because each piece states its number in the
    // old field.
    store<std::uint32_t>(start.prefix.data() + kLasEvlrCount, 0);
    store<std::uint64_t>(start.prefix.data() + kLasCount64, 0);
  }
  return start;
}

class LasSource : public PointStream::Source {
 public:
  // start_ is filled by reading from file_, so file_ has to be declared before it.
  LasSource(const std::string& path) : file_(path), start_(readLasStart(file_)) {
    left_ = start_.count;
  }
  bool next(io::OpenedFile& out) override {
    if (left_ == 0 && started_) return false;
    started_ = true;
    const std::uint64_t n = std::min<std::uint64_t>(left_, batch);
    // Each piece repeats everything before the points, as the header holds the point format and
    // the scales the records need.
    std::string bytes = start_.prefix;
    // The field has 32 bits, so a batch must stay below 2^32 points.
    store<std::uint32_t>(bytes.data() + kLasLegacyCount, static_cast<std::uint32_t>(n));
    if (file_.append(bytes, static_cast<std::size_t>(n * start_.record)) < n * start_.record)
      fail(file_.path(), "the point data is cut short");
    left_ -= n;
    out = io::readCloudData(bytes.data(), bytes.size(), io::OpenKind::Las, file_.path());
    return true;
  }
  double fraction() const override {
    return start_.count == 0 ? 1 : 1.0 - static_cast<double>(left_) / start_.count;
  }

 private:
  File file_;
  LasStart start_;
  std::uint64_t left_ = 0;
  bool started_ = false;
};

bool isText(const std::string& e) {
  return e == ".xyz" || e == ".txt" || e == ".csv";
}

}  // namespace

// Reads no more than the header. Known kinds other than PLY, LAS and PCD give nothing, since their
// number is not looked for; an unknown kind throws.
std::optional<std::uint64_t> declaredPoints(const std::string& path) {
  const std::string e = lowerExtension(path);
  if (e == ".ply") {
    File file(path);
    // The vertices need not come first here, as they must for cutting; a PLY file without any
    // counts as 0.
    for (const auto& element : readPlyStart(file).header.elements)
      if (element.name == "vertex") return element.count;
    return 0;
  }
  if (e == ".las") {
    File file(path);
    return readLasStart(file).count;
  }
  if (e == ".pcd") {
    File file(path);
    return readPcdStart(file).header.points;
  }
  if (!io::openKindForPath(path))
    throw Error(Error::Kind::Input,
                "Cannot read \"" + path + "\": its kind is not known by its name");
  return std::nullopt;
}

// Has to agree with the choice of source in PointStream's constructor: true means that the file is
// not read whole there.
bool readsInBlocks(const std::string& path) {
  const std::string e = lowerExtension(path);
  if (e == ".ply") {
    File file(path);
    return readPlyStart(file).blocks;
  }
  if (e == ".pcd") {
    File file(path);
    return readPcdStart(file).blocks;
  }
  return e == ".las" || e == ".pts" || e == ".ptx" || isText(e);
}

PointStream::PointStream(const std::string& path, const Progress& progress, std::size_t batchPoints)
    : progress_(progress) {
  const std::string e = lowerExtension(path);
  if (!io::openKindForPath(path))
    throw Error(Error::Kind::Input,
                "Cannot read \"" + path + "\": its kind is not known by its name");
  if (e == ".ply") {
    // Used for the header only and closed at the end of this branch; the source opens the file for
    // itself.
    File file(path);
    PlyStart start = readPlyStart(file);
    if (start.blocks) source_ = std::make_unique<PlySource>(path, std::move(start));
  } else if (e == ".pcd") {
    File file(path);
    PcdStart start = readPcdStart(file);
    if (start.blocks) source_ = std::make_unique<PcdSource>(path, std::move(start));
  } else if (e == ".las") {
    source_ = std::make_unique<LasSource>(path);
  } else if (isText(e)) {
    source_ = std::make_unique<TextSource>(path);
  } else if (e == ".pts") {
    source_ = std::make_unique<PtsSource>(path);
  } else if (e == ".ptx") {
    source_ = std::make_unique<PtxSource>(path);
  }
  // Left for PLY and PCD files that cannot be cut and for the kinds without a source of their own.
  if (!source_) source_ = std::make_unique<WholeSource>(path, progress);
  // A batch of 0 would take no points from the file, and the stream would never come to its end.
  source_->batch = std::max<std::size_t>(batchPoints, 1);
}

// Defined here, where Source is a complete type and can be deleted.
PointStream::~PointStream() = default;

bool PointStream::next(PointBatch& batch) {
  progress_.throwIfCancelled();
  io::OpenedFile piece;
  if (!source_->next(piece)) return false;
  progress_.report(source_->fraction(), "Reading");
  PointAttributes& a = piece.attributes;
  // The first batch settles the offset and the attributes for the whole stream, even if it is
  // empty.
  if (first_) {
    first_ = false;
    offset_ = a.offset;
    colours_ = a.hasColours();
    intensities_ = a.hasIntensities();
    normals_ = a.hasNormals();
  } else if (!piece.cloud->empty()) {
    // A later batch may carry more than the first but not less; empty ones are not held to it,
    // having no points to describe.
    if ((colours_ && !a.hasColours()) || (intensities_ && !a.hasIntensities()) ||
        (normals_ && !a.hasNormals()))
      throw Error(Error::Kind::Input,
                  "Cannot read in blocks: the points of the file do not all "
                  "carry the same attributes");
  }
  // Whatever the first batch did not have is dropped, so that all batches carry the same lists.
  if (!colours_) a.colours.clear();
  if (!intensities_) a.intensities.clear();
  if (!normals_) a.normals.reset();
  if (a.offset != offset_) {
    // The reader may choose another offset for each piece. Position plus offset must stay the
    // same: with offsets 1200 here and 1000 in the first batch, x = 5 becomes 205. The sum is made
    // in double and rounded once.
    const Eigen::Vector3d by = a.offset - offset_;
    for (auto& p : piece.cloud->points) {
      p.x = static_cast<float>(p.x + by.x());
      p.y = static_cast<float>(p.y + by.y());
      p.z = static_cast<float>(p.z + by.z());
    }
    a.offset = offset_;
  }
  // The scans were numbered within this piece alone and would not fit those of other batches.
  a.scanners.clear();
  a.scanOfPoint.clear();
  // Hands the points over without copying them; the caller's old list goes with the piece.
  batch.points.points.swap(piece.cloud->points);
  batch.attributes = std::move(a);
  return true;
}

}  // namespace core::tiles
