// ZModem framing as this mailer speaks it: headers (hex, binary CRC-16,
// binary CRC-32), ZDLE escaping with the ZedZap/ZModem and DirZap sets, data
// subpackets, and byte-at-a-time decoders. Pure code; used by the engine and
// its tests. No shared state: every object belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvex::zmodem {

// Framing bytes (Forsberg, "The ZMODEM Inter Application File Transfer
// Protocol", 1988).
inline constexpr uint8_t ZPAD = '*';
inline constexpr uint8_t ZDLE = 0x18;  // also CAN
inline constexpr uint8_t ZDLEE = ZDLE ^ 0x40;
inline constexpr uint8_t ZBIN = 'A';
inline constexpr uint8_t ZHEX = 'B';
inline constexpr uint8_t ZBIN32 = 'C';
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;

// Header types.
inline constexpr uint8_t ZRQINIT = 0;
inline constexpr uint8_t ZRINIT = 1;
inline constexpr uint8_t ZSINIT = 2;
inline constexpr uint8_t ZACK = 3;
inline constexpr uint8_t ZFILE = 4;
inline constexpr uint8_t ZSKIP = 5;
inline constexpr uint8_t ZNAK = 6;
inline constexpr uint8_t ZABORT = 7;
inline constexpr uint8_t ZFIN = 8;
inline constexpr uint8_t ZRPOS = 9;
inline constexpr uint8_t ZDATA = 10;
inline constexpr uint8_t ZEOF = 11;
inline constexpr uint8_t ZFERR = 12;
inline constexpr uint8_t ZCRC = 13;
inline constexpr uint8_t ZCHALLENGE = 14;
inline constexpr uint8_t ZCOMPL = 15;
inline constexpr uint8_t ZCAN = 16;
inline constexpr uint8_t ZFREECNT = 17;
inline constexpr uint8_t ZCOMMAND = 18;
// Our own end-of-batch header: the position field carries a pause in seconds.
inline constexpr uint8_t ZFIN_PAUSE = 34;

// Frame ends of data subpackets.
inline constexpr uint8_t ZCRCE = 'h';  // end of frame, header follows
inline constexpr uint8_t ZCRCG = 'i';  // frame continues, no answer
inline constexpr uint8_t ZCRCQ = 'j';  // frame continues, ZACK expected
inline constexpr uint8_t ZCRCW = 'k';  // end of frame, ZACK expected
inline constexpr uint8_t ZRUB0 = 'l';  // escaped 0x7F
inline constexpr uint8_t ZRUB1 = 'm';  // escaped 0xFF

// ZRINIT capability bits (ZF0).
inline constexpr uint8_t CANFDX = 0x01;
inline constexpr uint8_t CANOVIO = 0x02;
inline constexpr uint8_t CANBRK = 0x04;
inline constexpr uint8_t CANFC32 = 0x20;
inline constexpr uint8_t ESCCTL = 0x40;

// Chat bytes inside subpackets (own extension).
inline constexpr uint8_t kChatEnq = 0x05;

// Largest data subpacket this side accepts.
inline constexpr size_t kMaxSubpacket = 8192;

// Index of the flag bytes in the four header data bytes.
inline constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
inline constexpr int ZF3 = 0, ZF2 = 1, ZF1 = 2, ZF0 = 3;

struct Header {
  uint8_t type = 0;
  std::array<uint8_t, 4> data{};  // ZP0..ZP3: a little-endian position

  uint32_t position() const;
  static Header at(uint8_t type, uint32_t position);
  // A header whose data bytes are the flags ZF0..ZF3.
  static Header flags(uint8_t type, uint8_t f0, uint8_t f1 = 0, uint8_t f2 = 0,
                      uint8_t f3 = 0);
  friend bool operator==(const Header&, const Header&) = default;
};

enum class HeaderFormat : uint8_t {
  kHex,    // "**" ZDLE 'B', lower-case hex, CRC-16
  kBin16,  // "*" ZDLE 'A', escaped binary, CRC-16
  kBin32,  // "*" ZDLE 'C', escaped binary, CRC-32
};

enum class EscapeSet : uint8_t {
  kStandard,  // ZedZap and ZModem: ZDLE, XON, XOFF (both parities), CR after '@'
  kZdleOnly,  // DirZap: ZDLE alone
};

// Escapes bytes into an output buffer, remembering the last byte written for
// the CR-after-'@' rule (Telenet command escape).
class Escaper {
 public:
  explicit Escaper(EscapeSet set = EscapeSet::kStandard) : set_(set) {}
  void set_escape_set(EscapeSet set) { set_ = set; }
  // Appends b, escaped when the set asks for it.
  void put(uint8_t b, std::vector<uint8_t>& out);
  // Appends every byte of data as put() would, in one pass.
  void put_block(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Appends b unescaped (hex headers, chat bytes).
  void put_raw(uint8_t b, std::vector<uint8_t>& out);
  // True when b would be escaped after the current last byte.
  bool needs_escape(uint8_t b) const;

 private:
  EscapeSet set_;
  uint8_t last_ = 0;
};

// Appends a complete header in the given format. Hex headers end in CR LF and
// an XON, except after ZACK, ZFIN and ZFIN_PAUSE.
void encode_header(HeaderFormat format, const Header& header, Escaper& escaper,
                   std::vector<uint8_t>& out);

// Appends a data subpacket: escaped data, ZDLE, the frame end, the chat bytes
// when with_chat (raw, the caller ends them with NUL), the escaped CRC over
// data and frame end, and an XON after ZCRCW.
void encode_subpacket(std::span<const uint8_t> data, uint8_t frame_end, bool crc32,
                      Escaper& escaper, std::vector<uint8_t>& out,
                      bool with_chat = false, std::span<const uint8_t> chat = {});

// Outcome of feeding one byte to a decoder.
enum class DecodeStatus : uint8_t {
  kMore,        // keep feeding
  kDone,        // a header or subpacket is complete
  kCrcError,    // complete but its CRC is wrong
  kBadFormat,   // a header with a bad hex digit or escape
  kOverlength,  // a subpacket longer than the limit
  kCancelled,   // five CAN bytes in a row
};

// Finds and decodes headers in a byte stream; garbage between headers is
// skipped. Reads exactly the bytes it is given.
class HeaderDecoder {
 public:
  // Bare XON and XOFF inside a binary header are dropped (see
  // SubpacketDecoder::set_drop_flow_control).
  void set_drop_flow_control(bool drop) { drop_flow_ = drop; }
  DecodeStatus feed(uint8_t b);
  // True once "*", ZDLE and a format letter have been seen: a header is coming.
  bool in_header() const { return state_ >= State::kBinary; }
  // True once a ZPAD was seen (the sender may be starting a header).
  bool started() const { return state_ != State::kSeek; }
  const Header& header() const { return header_; }
  HeaderFormat format() const { return format_; }
  void reset();

 private:
  enum class State : uint8_t {
    kSeek,       // looking for ZPAD
    kPad,        // ZPAD seen, waiting for more ZPAD or ZDLE
    kFormat,     // ZDLE seen, waiting for 'A', 'B' or 'C'
    kBinary,     // collecting escaped binary bytes
    kBinaryEsc,  // ZDLE seen inside a binary header
    kHex,        // collecting hex digits
  };
  DecodeStatus finish();

  State state_ = State::kSeek;
  HeaderFormat format_ = HeaderFormat::kHex;
  std::array<uint8_t, 9> raw_{};
  size_t count_ = 0;
  size_t need_ = 0;
  int hex_high_ = -1;
  int can_run_ = 0;
  bool drop_flow_ = false;
  Header header_;
};

// Decodes one data subpacket after its header. Start it for each subpacket.
class SubpacketDecoder {
 public:
  explicit SubpacketDecoder(size_t max_length = kMaxSubpacket) : max_length_(max_length) {}
  // Prepares for a subpacket checked with CRC-32 or CRC-16, with or without
  // chat bytes after the frame end.
  void start(bool crc32, bool with_chat = false);
  // With the standard escape set every XON and XOFF (either parity) of the
  // sender is escaped, so a bare one was put in by the line's flow control
  // and is dropped, as the ZModem document asks; DirZap sends them bare.
  void set_drop_flow_control(bool drop) { drop_flow_ = drop; }
  DecodeStatus feed(uint8_t b);
  // Feeds bytes from the front of `bytes` until a result other than kMore
  // (or the end); *used gets the count taken. The same results as feeding
  // them one at a time, with runs of plain data copied whole.
  DecodeStatus feed(std::span<const uint8_t> bytes, size_t* used);
  std::span<const uint8_t> data() const { return data_; }
  uint8_t frame_end() const { return frame_end_; }
  // Chat bytes read after the frame end of the last subpacket (without NUL).
  const std::vector<uint8_t>& chat() const { return chat_; }
  bool crc32() const { return crc32_; }

 private:
  enum class State : uint8_t {
    kData,     // collecting data
    kDataEsc,  // ZDLE seen in the data
    kChat,     // raw chat bytes until NUL
    kCrc,      // collecting CRC bytes
    kCrcEsc,   // ZDLE seen in the CRC
    kFinished, // a result was returned; start() again
  };
  DecodeStatus check();

  size_t max_length_;
  State state_ = State::kFinished;
  bool crc32_ = false;
  bool with_chat_ = false;
  bool drop_flow_ = false;
  uint8_t frame_end_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> chat_;
  std::array<uint8_t, 4> crc_{};
  size_t crc_count_ = 0;
  int can_run_ = 0;
};

// True for XON and XOFF of either parity.
inline bool is_flow_control(uint8_t b) { return (b & 0x7F) == XON || (b & 0x7F) == XOFF; }

// Name of a header type for debug lines ("ZRINIT", "type 40" for unknown).
const char* header_name(uint8_t type);

}  // namespace korvex::zmodem
