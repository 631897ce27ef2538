// The model file: a versioned, checksummed little-endian blob that a loaded
// pipeline judges from exactly as the fitted one did.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <zlib.h>

#include "internal.hpp"

namespace iforest {

using detail::height_for;
using detail::k_features;
using detail::k_max_height;
using detail::k_max_inputs;

namespace {

// Turns a fitted Pipeline into bytes and back, and reads one from disk. Serializing builds the
// payload in one Writer, then wraps it in a second one with magic, version, payload size and a
// CRC-32 behind it. Deserializing checks that envelope first, then walks the payload with a Reader
// and rejects values the trees could not be scored with. The fields carry no tags, so the order of
// writes and the order of reads must change together, under a new version number.
constexpr char k_magic[8] = {'V', 'I', 'R', 'N', 'I', 'F', 'O', 'R'};
// Version 1 files lack the training range of y; they still load and judge
// by the forest alone, and such a model writes version 1 again.
constexpr std::uint32_t k_version_without_range = 1;
constexpr std::uint32_t k_version = 2;
// 8 + 4 + 8 = 20 bytes: magic, version and payload size. The payload starts right after them, so
// this must match what serialize writes.
constexpr std::size_t k_header_size = sizeof(k_magic) + 4 + 8;

// CRC-32 (IEEE, as in zip and PNG). zlib's is several times faster than a
// byte table, and a model file is checked on every load.
std::uint32_t crc32(std::string_view bytes) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // zlib takes the length as a uInt, which can be narrower than size_t, so large input goes in
    // pieces of at most 1 GiB with the running value carried over. 2.5 GiB takes three calls;
    // empty input takes none.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1U << 30));
    c = ::crc32(c, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

// Appends to one growing string. Integers go out lowest byte first whatever the host's order, and
// floats go out as their bit patterns, so a value comes back bit for bit, not rounded through
// text.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    // The value 20 becomes the bytes 20, 0, 0, 0.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_ += s;
  }
  void f64s(const std::vector<double>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (double d : v) f64(d);
  }
  // Gives the string itself, so that serialize can append a finished payload without a length
  // prefix and move the result out.
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// A cursor over bytes it does not own. Every read checks the remaining length before it advances,
// so short input ends in an Error naming the field, not in a read past the end.
class Reader {
 public:
  Reader(std::string_view bytes, const std::string& label) : in_(bytes), label_(label) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw Error("iforest model '" + label_ + "': " + what);
  }
  void need(std::size_t n, const char* what) const {
    // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (in_.size() - pos_ < n) fail(std::string("truncated while reading ") + what);
  }
  std::uint8_t u8(const char* what) {
    need(1, what);
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * i);
    return v;
  }
  std::uint64_t u64(const char* what) {
    need(8, what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * i);
    return v;
  }
  float f32(const char* what) {
    std::uint32_t bits = u32(what);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  double f64(const char* what) {
    std::uint64_t bits = u64(what);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  std::string text(const char* what) {
    std::uint32_t n = u32(what);
    need(n, what);
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::vector<double> f64s(const char* what) {
    std::uint32_t n = u32(what);
    // Checked before the vector is allocated: a corrupt count near 2^32 would otherwise ask for
    // about 32 GiB.
    need(std::size_t{n} * 8, what);
    std::vector<double> v(n);
    for (auto& d : v) d = f64(what);
    return v;
  }
  // Fills `out` from the next bytes; bulk copies where the host order is
  // already the file's.
  void u8s(std::vector<std::uint8_t>& out, const char* what) {
    // The caller sizes the vector beforehand; its size is the number of bytes taken.
    need(out.size(), what);
    if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
    pos_ += out.size();
  }
  void f32s(std::vector<float>& out, const char* what) {
    need(out.size() * 4, what);
    if constexpr (std::endian::native == std::endian::little) {
      if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size() * 4);
      pos_ += out.size() * 4;
    } else {
      // f32 moves the cursor itself, so this branch does not add to pos_ as the bulk copy does.
      for (auto& v : out) v = f32(what);
    }
  }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  // A reference, like the view above: the label and the bytes must both outlive the Reader.
  const std::string& label_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string Pipeline::serialize() const {
  Writer w;
  w.u32(static_cast<std::uint32_t>(_features.size()));
  for (Feature f : _features) w.u8(static_cast<std::uint8_t>(f));
  w.u32(static_cast<std::uint32_t>(_extra_names.size()));
  for (std::size_t e = 0; e < _extra_names.size(); ++e) {
    w.text(_extra_names[e]);
    w.f64(_extra_fill[e]);
  }
  w.f64s(_day_profile);
  w.f64s(_week_profile);
  w.f64s(_mean);
  w.f64s(_scale);
  w.f64(_contamination);
  w.u64(_psi);
  w.u32(static_cast<std::uint32_t>(_height));
  w.f64(_threshold);
  // The payload holds no flag for the range. Only the version in the header tells the reader
  // whether these two values are there.
  if (_has_y_range) {
    w.f64(_y_min);
    w.f64(_y_max);
  }
  w.u32(static_cast<std::uint32_t>(_trees.size()));
  for (const auto& tree : _trees) {
    // Each array is written whole before the next one, which lets the reader copy it in bulk.
    for (std::uint8_t i : tree.input) w.u8(i);
    for (float s : tree.split) w.f32(s);
    for (float l : tree.leaf_path) w.f32(l);
  }
  const std::string payload = std::move(w.bytes());

  Writer out;
  for (char c : k_magic) out.u8(static_cast<std::uint8_t>(c));
  out.u32(_has_y_range ? k_version : k_version_without_range);
  out.u64(payload.size());
  out.bytes() += payload;
  // Covers the payload only; the magic, version and size are checked by value when read.
  out.u32(crc32(payload));
  // bytes() returns a reference, so without the move the whole model would be copied.
  return std::move(out.bytes());
}

Pipeline Pipeline::deserialize(std::string_view bytes, const std::string& label) {
  Reader head(bytes, label);
  // Compared before any read, so input shorter than the magic is reported as a foreign file, not
  // as a truncated one.
  if (bytes.size() < sizeof(k_magic) || std::memcmp(bytes.data(), k_magic, sizeof(k_magic)) != 0) {
    head.fail("not an isolation-forest model (bad magic)");
  }
  for (std::size_t i = 0; i < sizeof(k_magic); ++i) head.u8("magic");
  const std::uint32_t version = head.u32("version");
  if (version != k_version && version != k_version_without_range) head.fail("unsupported format version " + std::to_string(version));
  const std::uint64_t size = head.u64("payload size");
  // The test for 4 bytes comes first because the subtraction would wrap without it. A payload of
  // 100 bytes needs exactly 104 here: fewer is truncated, more is trailing data.
  if (head.remaining() < 4 || size > head.remaining() - 4) head.fail("truncated (payload shorter than announced)");
  if (size != head.remaining() - 4) head.fail("trailing bytes after the checksum");
  const std::string_view payload = bytes.substr(k_header_size, size);
  Reader tail(bytes.substr(k_header_size + size), label);
  if (tail.u32("checksum") != crc32(payload)) head.fail("checksum mismatch (file is corrupt)");

  // Limited to the payload, so a wrong count inside it cannot run on into the checksum.
  Reader r(payload, label);
  Pipeline p;
  const std::uint32_t n_features = r.u32("feature count");
  if (n_features > k_features.size()) r.fail("bad feature count");
  std::size_t n_inputs = 0;
  for (std::uint32_t i = 0; i < n_features; ++i) {
    std::uint8_t code = r.u8("feature");
    if (code >= k_features.size()) r.fail("bad feature code " + std::to_string(code));
    p._features.push_back(static_cast<Feature>(code));
    // A feature may fill more than one input: y and time_of_day give 1 + 2 = 3, and two extra
    // columns make it 5. The normaliser sizes and the tree inputs are checked against this total.
    n_inputs += static_cast<std::size_t>(k_features[code].width);
  }
  const std::uint32_t n_extra = r.u32("extra column count");
  if (n_extra > k_max_inputs) r.fail("bad extra column count");
  for (std::uint32_t e = 0; e < n_extra; ++e) {
    p._extra_names.push_back(r.text("extra column name"));
    p._extra_fill.push_back(r.f64("extra column fill"));
  }
  n_inputs += n_extra;
  if (n_inputs == 0 || n_inputs > k_max_inputs) r.fail("bad input count");
  auto uses = [&](Feature f) { return std::find(p._features.begin(), p._features.end(), f) != p._features.end(); };
  p._day_profile = r.f64s("day profile");
  p._week_profile = r.f64s("week profile");
  auto all_finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
  };
  if (!all_finite(p._extra_fill) || !all_finite(p._day_profile) || !all_finite(p._week_profile)) {
    r.fail("non-finite fill or profile value");
  }
  // A profile is present exactly when its feature is used: 24 values for the day, 7 * 24 = 168 for
  // the week, otherwise none.
  if (p._day_profile.size() != (uses(Feature::day_residual) ? 24U : 0U)) r.fail("bad day profile");
  if (p._week_profile.size() != (uses(Feature::week_residual) ? 168U : 0U)) r.fail("bad week profile");
  p._mean = r.f64s("means");
  p._scale = r.f64s("scales");
  if (p._mean.size() != n_inputs || p._scale.size() != n_inputs) r.fail("normaliser does not match the inputs");
  for (std::size_t i = 0; i < n_inputs; ++i) {
    // Written as !(scale > 0) so that NaN is refused along with zero and negative scales.
    if (!std::isfinite(p._mean[i]) || !(p._scale[i] > 0.0) || !std::isfinite(p._scale[i])) {
      r.fail("bad normaliser values");
    }
  }
  p._contamination = r.f64("contamination");
  const std::uint64_t psi = r.u64("subsample size");
  const std::uint32_t height = r.u32("height");
  p._threshold = r.f64("threshold");
  // The height follows from the subsample size, so the stored one must agree with it. The cap also
  // bounds the shift and the tree sizes computed below.
  if (psi == 0 || height > static_cast<std::uint32_t>(k_max_height) ||
      height != static_cast<std::uint32_t>(height_for(static_cast<std::size_t>(std::min<std::uint64_t>(psi, 1ULL << 40))))) {
    r.fail("bad subsample size or height");
  }
  // A negative contamination passes because it stands for "auto". The negated comparisons make NaN
  // fail.
  if (!(p._contamination <= 1.0) || !(p._threshold >= 0.0 && p._threshold <= 1.0)) r.fail("bad threshold");
  p._psi = static_cast<std::size_t>(psi);
  p._height = static_cast<int>(height);
  if (version == k_version) {
    const double y_min = r.f64("minimum of y");
    const double y_max = r.f64("maximum of y");
    // Equal ends are accepted, as when y was constant in training.
    if (!std::isfinite(y_min) || !std::isfinite(y_max) || !(y_min <= y_max)) r.fail("bad range of y");
    p._set_y_range(y_min, y_max);
  }
  const std::uint32_t n_trees = r.u32("tree count");
  // A complete tree of height 8 has 255 inner nodes and 256 leaves. An inner node takes 5 bytes
  // (input and split) and a leaf 4, so the tree takes 1275 + 1024 = 2299 bytes.
  const std::size_t internal = (std::size_t{1} << height) - 1;
  const std::size_t tree_bytes = internal * 5 + (internal + 1) * 4;
  // Dividing avoids an overflowing product, and the test comes before the resize so that a corrupt
  // count cannot force a large allocation.
  if (n_trees == 0 || r.remaining() / tree_bytes < n_trees) r.fail("truncated while reading trees");
  if (r.remaining() != std::size_t{n_trees} * tree_bytes) r.fail("tree data does not match the tree count");
  p._trees.resize(n_trees);
  for (auto& tree : p._trees) {
    tree.input.resize(internal);
    tree.split.resize(internal);
    tree.leaf_path.resize(internal + 1);
    r.u8s(tree.input, "tree inputs");
    r.f32s(tree.split, "tree splits");
    r.f32s(tree.leaf_path, "tree leaves");
    // The inputs index a row of n_inputs values, so a larger one would point past the row's end.
    if (std::any_of(tree.input.begin(), tree.input.end(), [&](std::uint8_t i) { return i >= n_inputs; })) {
      r.fail("tree refers to a missing input");
    }
    // Only NaN is refused; an infinite split still orders every input.
    if (std::any_of(tree.split.begin(), tree.split.end(), [](float v) { return std::isnan(v); })) {
      r.fail("bad split value");
    }
    if (!std::all_of(tree.leaf_path.begin(), tree.leaf_path.end(),
                     [](float v) { return v >= 0.0F && std::isfinite(v); })) {
      r.fail("bad leaf value");
    }
  }
  return p;
}

Pipeline Pipeline::load(const std::string& path) {
  // Opened at the end so that tellg gives the size; the position is set back to the start before
  // reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Error("iforest model '" + path + "': cannot open for reading");
  // One read of the whole file: a detection loads a model for every sample.
  const std::streamoff size = in.tellg();
  if (size < 0) throw Error("iforest model '" + path + "': cannot tell its size");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  // A file that yields fewer bytes than its size said also fails here, so no partly filled buffer
  // is parsed.
  if (!in.read(bytes.data(), size)) throw Error("iforest model '" + path + "': read failed");
  return deserialize(bytes, path);
}

}  // namespace iforest
