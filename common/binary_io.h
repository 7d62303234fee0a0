// Explicit little-endian reading and writing of binary records (index files,
// packets, queue files, protocol frames). Header-only; no shared state.
// ByteReader never reads past its span: a short read sets failed() instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Reads from p[0..1]; the caller guarantees the bytes exist.
inline uint16_t get_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Span forms with a bounds check: false (and nothing read/written) when the
// span holds fewer than offset + size bytes.
[[nodiscard]] inline bool get_le16(std::span<const uint8_t> s, size_t offset, uint16_t* v) {
  if (offset > s.size() || s.size() - offset < 2) return false;
  *v = get_le16(s.data() + offset);
  return true;
}
[[nodiscard]] inline bool get_le32(std::span<const uint8_t> s, size_t offset, uint32_t* v) {
  if (offset > s.size() || s.size() - offset < 4) return false;
  *v = get_le32(s.data() + offset);
  return true;
}
[[nodiscard]] inline bool put_le16(std::span<uint8_t> s, size_t offset, uint16_t v) {
  if (offset > s.size() || s.size() - offset < 2) return false;
  put_le16(s.data() + offset, v);
  return true;
}
[[nodiscard]] inline bool put_le32(std::span<uint8_t> s, size_t offset, uint32_t v) {
  if (offset > s.size() || s.size() - offset < 4) return false;
  put_le32(s.data() + offset, v);
  return true;
}

// Appends little-endian fields to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}
  void u8(uint8_t v) { out_->push_back(v); }
  void le16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void le32(uint32_t v) {
    le16(static_cast<uint16_t>(v));
    le16(static_cast<uint16_t>(v >> 16));
  }
  void i16(int16_t v) { le16(static_cast<uint16_t>(v)); }
  void i32(int32_t v) { le32(static_cast<uint32_t>(v)); }
  void bytes(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  // Writes text into a fixed field of width bytes: cut to width (or width-1
  // when nul_terminated), the rest filled with zero bytes.
  void fixed_text(std::string_view text, size_t width, bool nul_terminated = true) {
    size_t limit = nul_terminated && width > 0 ? width - 1 : width;
    size_t n = text.size() < limit ? text.size() : limit;
    for (size_t i = 0; i < n; ++i) u8(static_cast<uint8_t>(text[i]));
    for (size_t i = n; i < width; ++i) u8(0);
  }
  void zeros(size_t n) { out_->insert(out_->end(), n, 0); }
  size_t size() const { return out_->size(); }

 private:
  std::vector<uint8_t>* out_;
};

// Reads little-endian fields from a span. A read past the end returns zero,
// consumes nothing and sets failed(), which stays set.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  uint8_t u8() { return have(1) ? in_[pos_++] : 0; }
  uint16_t le16() {
    if (!have(2)) return 0;
    uint16_t v = get_le16(in_.data() + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t le32() {
    if (!have(4)) return 0;
    uint32_t v = get_le32(in_.data() + pos_);
    pos_ += 4;
    return v;
  }
  int16_t i16() { return static_cast<int16_t>(le16()); }
  int32_t i32() { return static_cast<int32_t>(le32()); }
  // Copies n bytes into out; false (and failed()) when fewer remain.
  bool bytes(std::span<uint8_t> out) {
    if (!have(out.size())) return false;
    for (size_t i = 0; i < out.size(); ++i) out[i] = in_[pos_ + i];
    pos_ += out.size();
    return true;
  }
  // A fixed text field of width bytes: the text up to the first zero byte.
  std::string fixed_text(size_t width) {
    if (!have(width)) return {};
    std::string s;
    for (size_t i = 0; i < width && in_[pos_ + i] != 0; ++i) s.push_back(static_cast<char>(in_[pos_ + i]));
    pos_ += width;
    return s;
  }
  // A zero-terminated text (as in FTS-0001 packed messages), at most max_len
  // characters; fails when no terminator comes within max_len + 1 bytes.
  std::string c_text(size_t max_len) {
    std::string s;
    size_t i = pos_;
    while (i < in_.size() && in_[i] != 0) {
      if (s.size() >= max_len) {
        failed_ = true;
        return {};
      }
      s.push_back(static_cast<char>(in_[i++]));
    }
    if (i >= in_.size()) {
      failed_ = true;
      return {};
    }
    pos_ = i + 1;
    return s;
  }
  bool skip(size_t n) {
    if (!have(n)) return false;
    pos_ += n;
    return true;
  }
  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool failed() const { return failed_; }

 private:
  bool have(size_t n) {
    if (failed_ || in_.size() - pos_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace korvex
