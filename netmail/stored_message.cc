/*
 * Converts netmail messages between their file bytes and MessageHeader plus text. Encoding and
 * decoding are mirror images over one fixed little-endian layout, so a change to field order or
 * width must be made in both. Reading loads the whole file, decodes the header and then cuts the
 * text; writing puts the encoded header in front of the text. The last two functions map between
 * message numbers and file names.
 */
#include "netmail/stored_message.h"

#include <cstdio>

#include "common/binary_io.h"
#include "common/text.h"

namespace korvex {
namespace {

// The caller must make sure that offset + width lies inside bytes; decode_message_header does so
// with its size check.
std::string field_text(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) {
    const uint8_t c = bytes[offset + i];
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

int16_t s16(std::span<const uint8_t> b, size_t offset) {
  return static_cast<int16_t>(get_le16(b.data() + offset));
}

}  // namespace

// The order of the writes is the file layout: texts of 36 + 36 + 72 + 20 bytes fill 0-163, and
// thirteen 16-bit fields follow, 164 + 26 = 190.
std::vector<uint8_t> encode_message_header(const MessageHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(kMessageHeaderSize);
  ByteWriter w(&out);
  w.fixed_text(h.from, 36);
  w.fixed_text(h.to, 36);
  w.fixed_text(h.subject, 72);
  w.fixed_text(h.date, 20);
  w.le16(h.times_read);
  w.i16(h.dest_node);
  w.i16(h.orig_node);
  w.i16(h.cost);
  w.i16(h.orig_net);
  w.i16(h.dest_net);
  w.i16(h.dest_zone);
  w.i16(h.orig_zone);
  w.i16(h.dest_point);
  w.i16(h.orig_point);
  w.le16(h.reply_to);
  w.le16(h.attributes);
  w.le16(h.next_reply);
  return out;
}

// Fills a local header first, so *out stays untouched when the input is too short.
bool decode_message_header(std::span<const uint8_t> b, MessageHeader* out) {
  if (b.size() < kMessageHeaderSize) return false;
  MessageHeader h;
  h.from = field_text(b, 0, 36);
  h.to = field_text(b, 36, 36);
  h.subject = field_text(b, 72, 72);
  h.date = field_text(b, 144, 20);
  h.times_read = get_le16(b.data() + 164);
  h.dest_node = s16(b, 166);
  h.orig_node = s16(b, 168);
  h.cost = s16(b, 170);
  h.orig_net = s16(b, 172);
  h.dest_net = s16(b, 174);
  h.dest_zone = s16(b, 176);
  h.orig_zone = s16(b, 178);
  h.dest_point = s16(b, 180);
  h.orig_point = s16(b, 182);
  h.reply_to = get_le16(b.data() + 184);
  h.attributes = get_le16(b.data() + 186);
  h.next_reply = get_le16(b.data() + 188);
  *out = std::move(h);
  return true;
}

Status read_stored_message(std::string_view path, StoredMessage* out) {
  std::string bytes;
  Status st = read_file(path, &bytes);
  if (!st.ok()) return st;
  StoredMessage m;
  if (!decode_message_header(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &m.header)) {
    // The read itself succeeded, so st is reused here to carry the failure.
    st.code = StatusCode::kInvalid;
    st.message = std::string(path) + ": " + std::to_string(bytes.size()) +
                 " bytes, shorter than a message header";
    return st;
  }
  // The search starts behind the header, whose own NULs would otherwise end the text. A NUL at
  // offset 200 gives 10 characters; a file of exactly 190 bytes gives an empty text.
  const size_t end = bytes.find('\0', kMessageHeaderSize);
  m.text = bytes.substr(kMessageHeaderSize,
                        end == std::string::npos ? std::string::npos : end - kMessageHeaderSize);
  m.mtime = file_mtime(path);
  *out = std::move(m);
  return {};
}

Status write_stored_message(std::string_view path, const MessageHeader& h, std::string_view text) {
  std::vector<uint8_t> bytes = encode_message_header(h);
  std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  data.append(text);
  File f;
  Status st = f.open(path, File::Mode::kCreate);
  if (!st.ok()) return st;
  st = f.write(data.data(), static_cast<int64_t>(data.size()));
  // The file is closed even after a failed write. The write error is reported first, and a close
  // error only when the write went well.
  Status closed = f.close();
  return st.ok() ? closed : st;
}

Status rewrite_message_header(std::string_view path, const MessageHeader& h) {
  std::vector<uint8_t> bytes = encode_message_header(h);
  File f;
  Status st = f.open(path, File::Mode::kReadWrite);
  if (!st.ok()) return st;
  // Just the header's bytes at offset 0 are written, so the text from offset 190 on keeps its
  // place.
  st = f.write_at(0, bytes.data(), static_cast<int64_t>(bytes.size()));
  Status closed = f.close();
  return st.ok() ? closed : st;
}

std::string message_path(std::string_view folder, int number) {
  // Sixteen bytes hold even the longest int: 11 characters for -2147483648, 4 for the extension
  // and the NUL.
  char name[16];
  std::snprintf(name, sizeof name, "%d.MSG", number);
  return path_join(folder, name);
}

int message_number_of(std::string_view name, std::string_view ext) {
  const size_t dot = name.find('.');
  // The first dot splits the name and needs one to five characters before it. This limit also
  // keeps n at 99999 or less, so the sum below cannot overflow.
  if (dot == 0 || dot == std::string_view::npos || dot > 5) return -1;
  if (!names_equal(name.substr(dot + 1), ext)) return -1;
  int n = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    // Leading zeros are accepted: 12.MSG gives 1, then 1 * 10 + 2 = 12, and 007.MSG gives 7.
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace korvex
