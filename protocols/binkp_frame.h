// binkp frames and commands (FTS-1026): the two-byte frame header, command
// and data frames, a stream decoder, the arguments of M_FILE / M_GET /
// M_GOT / M_SKIP with the \xHH escaping of file names, the M_NUL "OPT"
// options and the CRAM-MD5 response (FTS-1027). Pure code without I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::binkp {

inline constexpr int kDefaultPort = 24554;
// The 15 length bits of the header.
inline constexpr size_t kMaxFrame = 0x7FFF;
// The longest command we take (FTS-1026 has no limit; no real peer comes near).
inline constexpr size_t kMaxCommand = 4096;
// The longest file name we take after unescaping.
inline constexpr size_t kMaxName = 255;

enum Command : uint8_t {
  kNul = 0,
  kAdr = 1,
  kPwd = 2,
  kFile = 3,
  kOk = 4,
  kEob = 5,
  kGot = 6,
  kErr = 7,
  kBsy = 8,
  kGet = 9,
  kSkip = 10,
};
inline constexpr uint8_t kLastCommand = kSkip;
// "M_FILE" and so on; "M_?" for an unknown one.
const char* command_name(uint8_t id);

// Appends one command frame (id and arguments) to out; arguments longer
// than a frame holds are cut.
void encode_command(uint8_t id, std::string_view args, std::vector<uint8_t>& out);
// Appends data as data frames of at most kMaxFrame bytes each.
void encode_data(std::span<const uint8_t> data, std::vector<uint8_t>& out);

struct Frame {
  bool command = false;
  uint8_t id = 0;                 // command frames
  std::span<const uint8_t> data;  // command: the arguments; data frame: the bytes
  // Command arguments as text, a trailing NUL (some mailers send one) dropped.
  std::string_view args() const;
};

enum class Status {
  kMore,          // feed more bytes
  kFrame,         // a frame is ready
  kEmptyCommand,  // a command frame of length 0
  kOverlong,      // a command frame longer than kMaxCommand
};

// Frames out of a byte stream: feed what arrived, then take frames until
// kMore. The bytes of a frame stay valid until the next call.
class Decoder {
 public:
  void feed(std::span<const uint8_t> bytes);
  Status next(Frame* frame);
  size_t buffered() const { return buf_.size() - start_; }

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

// Arguments of M_FILE and M_GET ("name size time offset") and of M_GOT and
// M_SKIP ("name size time"), the name unescaped.
struct FileArgs {
  std::string name;
  int64_t size = 0;
  int64_t time = 0;
  int64_t offset = 0;  // M_FILE / M_GET: -1 asks the receiver (NR mode)
};
// nullopt when a field is missing, not a number, out of range, or the name
// is empty, too long or holds a NUL, '/' or '\\' after unescaping.
std::optional<FileArgs> parse_file_args(std::string_view text, bool with_offset);
// "name size time offset" or "name size time", the name escaped.
std::string format_file_args(const FileArgs& a, bool with_offset);
// Blanks, control characters, '\\' and bytes above 0x7E as \xHH.
std::string escape_name(std::string_view name);
// \xHH back to bytes (other backslashes stay); nullopt on a bad escape.
std::optional<std::string> unescape_name(std::string_view name);

// Text a peer sent, fit for a log line: control characters as '.', at most
// max characters.
std::string printable(std::string_view text, size_t max = 200);

// The options of M_NUL "OPT a b c".
struct Options {
  bool nr = false;             // NR: non-reliable mode (FTS-1028)
  bool nd = false;             // ND
  std::string cram_challenge;  // the bytes of "CRAM-MD5-<hex>", empty when none
};
// Adds the words of one "OPT ..." argument (other M_NUL lines are ignored).
void parse_options(std::string_view nul_args, Options* out);

// The CRAM-MD5 reply to a challenge: "CRAM-MD5-" and HMAC-MD5(password,
// challenge) in lower-case hex.
std::string cram_md5_reply(std::string_view password, std::string_view challenge);
// Hex text of bytes (lower case), and back (nullopt on an odd length or a non-hex digit).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace korvex::binkp
