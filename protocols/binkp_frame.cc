/*
 * Turns binkp commands and file data into bytes and back, working on memory alone. The encoders
 * append to a vector of the caller, so several frames can be queued in one buffer. Received bytes
 * enter a Decoder through feed() and leave through next() as frames whose spans point into the
 * decoder's own buffer. The text from Frame::args() then goes to parse_file_args() or
 * parse_options(), which cut it at blanks; this is why file names travel escaped.
 */
#include "protocols/binkp_frame.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstring>

namespace korvex::binkp {

// The table is indexed by command id, so its order must match enum Command, and a new command
// needs both an entry here and a new kLastCommand.
const char* command_name(uint8_t id) {
  static const char* const kNames[] = {"M_NUL", "M_ADR", "M_PWD", "M_FILE", "M_OK",  "M_EOB",
                                       "M_GOT", "M_ERR", "M_BSY", "M_GET",  "M_SKIP"};
  return id <= kLastCommand ? kNames[id] : "M_?";
}

// The length counts the id byte as well, hence the cut at kMaxFrame - 1. With 300 bytes of
// arguments n is 301 (0x12D) and the header is 0x81 0x2D, the top bit marking a command.
void encode_command(uint8_t id, std::string_view args, std::vector<uint8_t>& out) {
  if (args.size() > kMaxFrame - 1) args = args.substr(0, kMaxFrame - 1);
  const size_t n = args.size() + 1;
  out.push_back(static_cast<uint8_t>(0x80 | (n >> 8)));
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(id);
  out.insert(out.end(), args.begin(), args.end());
}

// 40000 bytes become two frames, of 32767 (header 0x7F 0xFF) and 7233 (0x1C 0x41). Empty data
// appends nothing, not even an empty frame.
void encode_data(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  while (!data.empty()) {
    const size_t n = data.size() < kMaxFrame ? data.size() : kMaxFrame;
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

// The view points into the same bytes as data and lives no longer than they do.
std::string_view Frame::args() const {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// Taken frames are only skipped by start_; their bytes are dropped here, at once when all are
// used, else after more than 64 KiB, so that the tail is not moved for each small read. Both this
// and the insert can move the buffer, which invalidates the spans of earlier frames.
void Decoder::feed(std::span<const uint8_t> bytes) {
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Consumes nothing on kMore, so the call can be repeated after feed(). A data frame of length 0 is
// a normal kFrame with empty data.
Status Decoder::next(Frame* frame) {
  const size_t have = buf_.size() - start_;
  if (have < 2) return Status::kMore;
  const uint8_t* p = buf_.data() + start_;
  const bool command = (p[0] & 0x80) != 0;
  const size_t n = static_cast<size_t>((p[0] & 0x7F) << 8 | p[1]);
  if (command && n == 0) {
    // Skips the bare header, so the caller may carry on with the next frame.
    start_ += 2;
    return Status::kEmptyCommand;
  }
  // Checked before the body has arrived, so an overlong command is not buffered first. start_
  // stays put: further calls return kOverlong again.
  if (command && n > kMaxCommand) return Status::kOverlong;
  if (have < 2 + n) return Status::kMore;
  frame->command = command;
  if (command) {
    frame->id = p[2];
    frame->data = std::span<const uint8_t>(p + 3, n - 1);
  } else {
    frame->id = 0;
    frame->data = std::span<const uint8_t>(p + 2, n);
  }
  start_ += 2 + n;
  return Status::kFrame;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 19 characters hold the largest int64_t; from_chars reports values beyond the range. It takes a
// leading minus but no plus, and the pointer check refuses trailing text such as "12x".
bool parse_number(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

// The next blank-separated word of s, advancing s.
std::string_view next_word(std::string_view* s) {
  size_t i = 0;
  while (i < s->size() && (*s)[i] == ' ') ++i;
  size_t j = i;
  while (j < s->size() && (*s)[j] != ' ') ++j;
  std::string_view w = s->substr(i, j - i);
  *s = s->substr(j);
  return w;
}

}  // namespace

// "a\x20b" gives "a b". A \x with fewer than two characters after it, or with a non-hex digit,
// fails the whole name.
std::optional<std::string> unescape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == 'x' || name[i + 1] == 'X')) {
      if (i + 3 >= name.size()) return std::nullopt;
      const int hi = hex_digit(name[i + 2]);
      const int lo = hex_digit(name[i + 3]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Together with the loop's own step this passes the four characters of the escape.
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

std::string escape_name(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : name) {
    // Without the cast, bytes from 0x80 up could be negative and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Words after the expected fields are ignored; a missing one comes back empty and fails its check.
std::optional<FileArgs> parse_file_args(std::string_view text, bool with_offset) {
  FileArgs a;
  std::string_view rest = text;
  const std::string_view name = next_word(&rest);
  const std::string_view size = next_word(&rest);
  const std::string_view time = next_word(&rest);
  const std::string_view offset = with_offset ? next_word(&rest) : std::string_view();
  // Each byte of a name takes at most four characters when escaped, so anything longer than 4 *
  // 255 = 1020 cannot fit kMaxName.
  if (name.empty() || name.size() > 4 * kMaxName) return std::nullopt;
  std::optional<std::string> plain = unescape_name(name);
  if (!plain || plain->empty() || plain->size() > kMaxName) return std::nullopt;
  // Tested on the unescaped name, because "a\x2Fb" shows its slash only after decoding.
  for (char c : *plain) {
    if (c == '\0' || c == '/' || c == '\\') return std::nullopt;
  }
  a.name = std::move(*plain);
  if (!parse_number(size, &a.size) || a.size < 0) return std::nullopt;
  if (!parse_number(time, &a.time)) return std::nullopt;
  if (with_offset) {
    // An offset equal to the size is accepted, as is -1; -2 is not.
    if (!parse_number(offset, &a.offset) || a.offset < -1 || a.offset > a.size) return std::nullopt;
  }
  return a;
}

std::string format_file_args(const FileArgs& a, bool with_offset) {
  std::string s = escape_name(a.name) + " " + std::to_string(a.size) + " " + std::to_string(a.time);
  if (with_offset) s += " " + std::to_string(a.offset);
  return s;
}

std::string printable(std::string_view text, size_t max) {
  std::string out;
  for (char ch : text.substr(0, max)) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || c == 0x7F ? '.' : ch);
  }
  if (text.size() > max) out += "...";
  return out;
}

// Options are only ever added, so several OPT lines build up in *out. A challenge that is not
// valid hex, is empty or exceeds 64 bytes leaves the earlier one in place.
void parse_options(std::string_view nul_args, Options* out) {
  if (nul_args.substr(0, 4) != "OPT ") return;
  std::string_view rest = nul_args.substr(4);
  for (std::string_view w = next_word(&rest); !w.empty(); w = next_word(&rest)) {
    if (w == "NR") {
      out->nr = true;
    } else if (w == "ND") {
      out->nd = true;
    } else if (w.substr(0, 9) == "CRAM-MD5-") {
      if (std::optional<std::string> c = from_hex(w.substr(9)); c && !c->empty() && c->size() <= 64)
        out->cram_challenge = *c;
    } else if (w.substr(0, 5) == "CRAM-") {
      // Other digests (CRAM-SHA1-...) are not offered by us; passed over.
    }
  }
}

std::string to_hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The password is the HMAC key and the challenge is the decoded bytes from parse_options(), not
// their hex text. MD5 gives 16 bytes, so the reply is 9 + 32 = 41 characters long.
std::string cram_md5_reply(std::string_view password, std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  return "CRAM-MD5-" + to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace korvex::binkp
