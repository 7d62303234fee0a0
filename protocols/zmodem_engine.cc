/*
 * Runs either side of a ZModem session over a port, with files, decisions and reports going
 * through a TransferHost. Sending takes each file through wait_init, offer, and then data_loop and
 * end_of_file in turn until one of them settles it; end_batch closes the session. Receiving reads
 * one header at a time and lets on_header choose the handler, while rx_ and in_file_ carry the
 * open file from header to header. Both directions share the header decoder, out_ and the last
 * header's type and format, so one engine runs one direction at a time. Times are in hundredths of
 * a second.
 */
#include "protocols/zmodem_engine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log_sink.h"
#include "lang/message_names.h"
#include "protocols/transfer_log.h"

namespace korvex {

using namespace zmodem;

namespace {

constexpr uint16_t kColour = kDefaultLogColour;
// Floor for every shrink of the block size, and for a receiver buffer that claims to be smaller.
constexpr int kSmallestBlock = 64;
// Twelve errors are put up with and the thirteenth ends the session; on_data() clears the count of
// the open file at every good subpacket.
constexpr int kMaxErrors = 12;

// The ZFrameType setting stores the frame-end byte itself.
static_assert(kZFrameCrcG == ZCRCG && kZFrameCrcQ == ZCRCQ && kZFrameCrcW == ZCRCW);

// A peer gives up in two ways: with a ZABORT header, or with a run of cancel bytes that the header
// readers report as ZCAN.
bool is_abort(int type) { return type == ZABORT || type == ZCAN; }

// Longest offered name taken (NAME_MAX of the usual file systems).
constexpr size_t kMaxOfferedName = 255;

// An offered name as a log line may show it: control bytes as '?', cut.
std::string printable(const std::string& name) {
  // Cut before the bytes are replaced: a 70-byte name shows 60 characters and then "...".
  std::string s = name.substr(0, 60);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (name.size() > s.size()) s += "...";
  return s;
}

std::string base_name(const std::string& path) {
  // Either slash ends a directory, whatever the platform; a path that ends in one gives an empty
  // name.
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ZModemOptions::normalize() {
  // Zero, negative and oversized limits all become 8192, which is also the size of the buffer
  // data_loop() reads into.
  if (max_block <= 0 || max_block > 8192) max_block = 8192;
  if (start_block <= 0) start_block = 512;
  start_block = std::clamp(start_block, kSmallestBlock, 8192);
  if (max_block < kSmallestBlock) max_block = kSmallestBlock;
  // Nothing below 5 seconds is kept: 0 and 3 become 5, while 6 stays 6.
  if (timeout_seconds < 6) timeout_seconds = 5;
  if (fixed_wait_percent <= 0) fixed_wait_percent = 100;
}

ZModemEngine::ZModemEngine(PortVector& port, Clock& clock, TransferHost& host,
                           ZModemOptions options)
    : port_(port), clock_(clock), host_(host), options_(options) {
  // Must run before the values below are derived from the options, as a zero time-out would
  // otherwise give a wait of zero.
  options_.normalize();
  bool ec = options_.link == LinkClass::kErrorCorrected;
  // Five seconds become 500 units, or 1500 on an error-corrected link, where the modems may stall
  // while they repeat data.
  timeout_ = options_.timeout_seconds * 100 * (ec ? 3 : 1);
  inter_char_ = ec ? timeout_ : 500;
  escaper_.set_escape_set(options_.variant == kProtocolDirZap ? EscapeSet::kZdleOnly
                                                              : EscapeSet::kStandard);
  const bool flow_bytes_escaped = options_.variant != kProtocolDirZap;
  // XON and XOFF may be dropped on input only if the peer escapes the ones in its data. DirZap
  // sends them bare, and dropping them there would damage the file.
  header_decoder_.set_drop_flow_control(flow_bytes_escaped);
  subpacket_decoder_.set_drop_flow_control(flow_bytes_escaped);
  tx_frame_end_ = options_.frame_end;
}

int64_t ZModemEngine::fixed_wait(int seconds) const {
  // Seconds times percent already gives hundredths of a second: 10 seconds at 100 percent are 1000
  // units, at 50 percent 500.
  return int64_t{seconds} * options_.fixed_wait_percent;
}

void ZModemEngine::debug(const char* format, ...) {
  if (!options_.debug) return;
  va_list args;
  va_start(args, format);
  log_line_v(kColour, format, args);
  va_end(args);
}

// ---------------------------------------------------------------- line glue

bool ZModemEngine::line_up() {
  if (host_.abort_requested()) return false;
  return port_.carrier() != kNoCarrier;
}

// Waits until a byte is there to read: 0, or kErrCarrier / kErrTimeout. A
// port that can block is waited on in slices of at most 100 ms, so that the
// carrier and the operator are still looked at; with any other port the
// first few idle rounds sleep 1 ms, later ones 10 ms so that a settable
// clock moves.
int ZModemEngine::await_input(int64_t deadline) {
  int idle = 0;
  for (;;) {
    // Looked at before the carrier, so bytes that arrived just before the line dropped are still
    // read.
    if (port_.ready()) return 0;
    if (!line_up()) return kErrCarrier;
    int64_t left = deadline - now();
    if (left <= 0) return kErrTimeout;
    // 3 units left wait 30 ms, 250 left wait 100 ms. Any result other than kPortFailed goes round
    // again, and the checks above decide what happened.
    if (port_.wait_input(static_cast<int>(std::min<int64_t>(left, 10)) * 10) != kPortFailed) {
      continue;
    }
    clock_.sleep_ms(idle < 5 ? 1 : 10);
    ++idle;
  }
}

// The next byte, or kErrCarrier / kErrTimeout.
int ZModemEngine::wait_byte(int64_t deadline) {
  int rc = await_input(deadline);
  return rc < 0 ? rc : port_.get() & 0xFF;
}

// Skips noise until a header is complete. Returns its type, ZCAN for a cancel sequence, or a
// negative error; `header` is filled only when a header was decoded.
int ZModemEngine::get_header(Header* header, int64_t wait) {
  debug("Waiting for header");
  int64_t deadline = now() + wait;
  // Garbage full of ZPAD must not stretch the wait for ever.
  const int64_t hard_deadline = deadline + 2 * int64_t{inter_char_};
  for (;;) {
    int c = wait_byte(deadline);
    if (c < 0) {
      // A half-read header is dropped here, or its bytes would be joined to whatever the next call
      // reads.
      header_decoder_.reset();
      return c;
    }
    DecodeStatus status = header_decoder_.feed(static_cast<uint8_t>(c));
    if (header_decoder_.started()) {
      // Once a header has begun it gets inter_char_ more for each byte. With a wait of 500 and
      // inter_char_ of 500, a start at 490 moves the deadline to 990, and no byte moves it past
      // 1500.
      deadline = std::min(hard_deadline, std::max(deadline, now() + inter_char_));
    }
    switch (status) {
      case DecodeStatus::kMore:
        continue;
      case DecodeStatus::kDone: {
        *header = header_decoder_.header();
        rx_format_ = header_decoder_.format();
        last_rx_type_ = header->type;
        if (header->type == ZRINIT) {
          // Low byte first, so bytes 0x00 0x04 mean 1024. Zero sets no limit in send_file(). These
          // two fields must be stored before send_file() picks the CRC and the block size.
          remote_rxbuf_ = header->data[ZP0] | header->data[ZP1] << 8;
          remote_flags_ = header->data[ZF0];
        }
        static const char* const kFormat[] = {"hex", "16", "32"};
        debug("Recd hdr (%s) %d", kFormat[static_cast<int>(rx_format_)], header->type);
        return header->type;
      }
      case DecodeStatus::kCancelled:
        debug("Cancelled by remote");
        last_rx_type_ = ZCAN;
        return ZCAN;
      default:
        debug("Hdr CRC error");
        return kErrCrc;
    }
  }
}

// Reads what has arrived without waiting; when a header is on its way, reads
// it to the end (at most 3 seconds). Returns its type, kNone, or an error.
int ZModemEngine::poll_header(Header* header) {
  // Zero means not set yet. It is fixed at the first wait inside a header and then kept, so the
  // rest of the header has 3 seconds altogether.
  int64_t deadline = 0;
  for (;;) {
    int c;
    if (port_.ready()) {
      c = port_.get() & 0xFF;
    } else if (!header_decoder_.in_header()) {
      // Nothing to read and no header begun: the data loop gets control back at once and the
      // stream does not pause.
      return line_up() ? kNone : kErrCarrier;
    } else {
      if (deadline == 0) deadline = now() + 300;
      c = wait_byte(deadline);
      if (c < 0) {
        header_decoder_.reset();
        return c;
      }
    }
    bool was_seeking = !header_decoder_.started();
    DecodeStatus status = header_decoder_.feed(static_cast<uint8_t>(c));
    if (status == DecodeStatus::kMore) {
      // A byte that neither belongs to a header nor starts one is chat text, passed on only when
      // both sides agreed to chat.
      if (was_seeking && !header_decoder_.started() && options_.chat_agreed) {
        uint8_t b = static_cast<uint8_t>(c);
        host_.chat_input({&b, 1});
      }
      continue;
    }
    if (status == DecodeStatus::kDone) {
      *header = header_decoder_.header();
      rx_format_ = header_decoder_.format();
      last_rx_type_ = header->type;
      if (header->type == ZRINIT) {
        remote_rxbuf_ = header->data[ZP0] | header->data[ZP1] << 8;
        remote_flags_ = header->data[ZF0];
      }
      debug("Recd hdr %d", header->type);
      return header->type;
    }
    if (status == DecodeStatus::kCancelled) return ZCAN;
    debug("Hdr CRC error");
    return kErrCrc;
  }
}

// Reads one data subpacket and returns its frame-end byte, or a negative error. `crc32` must match
// the format of the header before it, since the subpacket itself does not tell which check it
// carries.
int ZModemEngine::get_subpacket(bool crc32, int64_t first_wait) {
  debug("Waiting for data");
  subpacket_decoder_.start(crc32, options_.chat_agreed);
  // The first byte may take `first_wait`; after that each arrival restarts the shorter inter_char_
  // limit.
  int64_t deadline = now() + first_wait;
  if (in_block_.empty()) in_block_.resize(kMaxSubpacket);
  for (;;) {
    int rc = await_input(deadline);
    if (rc < 0) return rc;
    // Whole runs of what has arrived go to the decoder; only the bytes it
    // took are taken from the port, so what follows the subpacket stays
    // there for the next reader.
    DecodeStatus status;
    size_t n = port_.peek_block(in_block_.data(), in_block_.size());
    if (n > 0) {
      size_t used = 0;
      status = subpacket_decoder_.feed({in_block_.data(), n}, &used);
      port_.consume(used);
    } else {
      // The port had no block to lend although a byte is ready, so it is taken singly.
      status = subpacket_decoder_.feed(static_cast<uint8_t>(port_.get()));
    }
    deadline = now() + inter_char_;
    switch (status) {
      case DecodeStatus::kMore:
        continue;
      case DecodeStatus::kDone:
        // Chat is handed on only from a subpacket that passed its check, so a repeated damaged
        // block does not show its text twice.
        if (!subpacket_decoder_.chat().empty()) host_.chat_input(subpacket_decoder_.chat());
        return subpacket_decoder_.frame_end();
      case DecodeStatus::kCancelled:
        // A cancel is reported like a lost line, because callers treat both alike: stop without
        // asking for a repeat.
        return kErrCarrier;
      case DecodeStatus::kOverlength:
        // Too much data without a frame end means the end was lost; callers handle it as a
        // time-out and ask again.
        return kErrTimeout;
      default:
        debug("CRC error");
        return kErrCrc;
    }
  }
}

bool ZModemEngine::send_bytes() {
  int rc = port_.put_block(out_.data(), out_.size());
  // Cleared on failure too, so bytes that were not sent cannot end up in front of the next header.
  out_.clear();
  return rc == kPortOk;
}

void ZModemEngine::wait_sent() {
  // The port's own queue goes first, since emptying it is what fills the system's.
  port_.drain_tx(true);
  port_.drain_os(true);
}

// Encodes into out_ and sends at once. Returns whether the port took the bytes, not whether the
// peer got them.
bool ZModemEngine::send_header(HeaderFormat format, const Header& header) {
  encode_header(format, header, escaper_, out_);
  bool ok = send_bytes();
  if (format == HeaderFormat::kHex) {
    debug("Snd hdr (HEX) type %d", header.type);
  } else {
    debug(format == HeaderFormat::kBin32 ? "Snd hdr  (32) type %d" : "Snd hdr (16) type %d",
          header.type);
  }
  // Data follows a ZDATA header directly, and waiting here would open a gap in the stream. After
  // the other types the sender wants the header on the line before it starts to time an answer.
  if (header.type != ZDATA) wait_sent();
  return ok;
}

bool ZModemEngine::send_hex(uint8_t type, uint32_t position) {
  return send_header(HeaderFormat::kHex, Header::at(type, position));
}

// crc32_tx_ must have been settled by send_file() before this is used.
bool ZModemEngine::send_bin(uint8_t type, uint32_t position) {
  return send_header(crc32_tx_ ? HeaderFormat::kBin32 : HeaderFormat::kBin16,
                     Header::at(type, position));
}

bool ZModemEngine::send_subpacket(std::span<const uint8_t> data, uint8_t frame_end) {
  std::vector<uint8_t> chat;
  if (options_.chat_agreed) {
    std::string pending = host_.take_chat_output();
    for (char ch : pending) {
      uint8_t b = static_cast<uint8_t>(ch);
      // A vertical tab and the flow-control bytes become blanks, so that chat text cannot carry
      // line control to the peer.
      if (b == 0x0B || b == XON || b == XOFF) b = ' ';
      else if (b == '\r') b = '\n';
      else if (b == '*') b = 0xF8;
      // Zero ends the chat part, so a zero inside the text is dropped.
      if (b != 0) chat.push_back(b);
    }
    // The terminator goes out even without any text, as the peer expects a chat part in each
    // subpacket once chat is agreed.
    chat.push_back(0);
  }
  encode_subpacket(data, frame_end, crc32_tx_, escaper_, out_, options_.chat_agreed, chat);
  debug("Snd data blk (%s) %c, %d bytes from %ld", crc32_tx_ ? "crc32" : "crc16", frame_end,
        static_cast<int>(data.size()), static_cast<long>(tx_pos_));
  bool ok = send_bytes();
  // Only the port's queue is drained, not the system's: the queue stays short for a later purge
  // while the line is kept busy.
  port_.drain_tx(true);
  return ok;
}

// Drops what is queued both ways and tells the peer to stop. The caller still has to leave its own
// state.
void ZModemEngine::cancel() {
  debug("Cancelling transfer");
  port_.purge_out();
  port_.purge_in();
  if (port_.carrier() == kNoCarrier) return;
  // ZDLE is the CAN byte, and a run of it cancels a peer in the middle of data, where a header
  // alone would be read as part of a subpacket.
  for (int i = 0; i < 10; ++i) out_.push_back(ZDLE);
  send_bytes();
  send_hex(ZABORT);
}

// Builds the tag of the log lines: 8192 with CRC-32 under ZedZap gives "32,Zap,8k"; 512 with
// CRC-16 under plain ZModem gives "16,512".
std::string ZModemEngine::make_label(int limit, bool crc32) const {
  const char* kind = options_.variant == kProtocolZedZap   ? "Zap,"
                     : options_.variant == kProtocolDirZap ? "Dir,"
                                                           : "";
  char text[40];
  if (limit >= 1024) {
    std::snprintf(text, sizeof text, "%s,%s%d%s", crc32 ? "32" : "16", kind, limit / 1024,
                  "k");
  } else {
    std::snprintf(text, sizeof text, "%s,%s%d%s", crc32 ? "32" : "16", kind, limit, "");
  }
  return text;
}

// ---------------------------------------------------------------- sending

SendFileResult ZModemEngine::send_file(const std::string& path, const std::string& send_as,
                                       SendReport* report_out) {
  SendReport report;
  ++file_number_;
  int64_t started = clock_.now_seconds();
  // Each return below goes through here, so the report is filled in and the file closed on every
  // path. At least one second is reported.
  auto finish = [&](SendFileResult result) {
    report.result = result;
    report.seconds = std::max<int64_t>(1, clock_.now_seconds() - started);
    if (report_out) *report_out = report;
    out_file_.reset();
    return result;
  };
  if (port_.carrier() == kNoCarrier) return finish(kSendFailed);

  std::string name = send_as.empty() ? base_name(path) : send_as;
  int64_t length = 0, mtime = 0;
  if (!host_.stat_outgoing(path, &length, &mtime)) {
    log_message(kColour, kMsgSendFileNotFound, "File not found: %s", path.c_str());
    // A file that is gone counts as delivered so that the batch goes on; `missing` keeps
    // send_batch() from taking it for a file that was offered.
    report.missing = true;
    return finish(kSendDelivered);
  }
  // The length offered is the length of the file we hold open, so a file
  // still being written is never offered with a length it no longer has.
  out_file_ = host_.open_outgoing_file(path, send_as);
  if (!out_file_) {
    // Asked again to tell a file that vanished since the first look from one that is there but
    // will not open. The second case fails and ends the batch.
    if (!host_.stat_outgoing(path, &length, &mtime)) {
      log_message(kColour, kMsgSendFileNotFound, "File not found: %s", path.c_str());
      report.missing = true;
      return finish(kSendDelivered);
    }
    return finish(kSendFailed);
  }
  length = out_file_->size();
  mtime = out_file_->mtime();
  if (length < 0 || length > 0xFFFFFFFFll) {
    // ZModem positions are 32 bits: this one file cannot go, the rest can.
    log_line(kColour, "ZS %s %lld: longer than 4 GiB, not sent", name.c_str(),
             static_cast<long long>(length));
    report.length = length;
    return finish(kSendRefused);
  }
  report.length = length;
  tx_length_ = length;
  tx_sent_ = 0;

  SendState state = wait_init();
  if (state == SendState::kFailed) {
    cancel();
    return finish(kSendFailed);
  }

  // CRC-32 needs the receiver's consent, which wait_init() has just read. kSmart settles for
  // CRC-16 on an error-corrected link, unless in terminal mode.
  crc32_tx_ = (remote_flags_ & CANFC32) != 0 && options_.crc32 != Crc32Mode::kNever &&
              !(options_.crc32 == Crc32Mode::kSmart &&
                options_.link == LinkClass::kErrorCorrected && !options_.terminal_mode);
  int max_block = options_.variant == kProtocolZModem ? 1024 : options_.max_block;
  if (options_.variant == kProtocolZModem) options_.max_block = 1024;
  block_limit_ = max_block;
  // The receiver's buffer size is an upper bound; 0 means it named none.
  if (remote_rxbuf_ != 0) block_limit_ = std::min(block_limit_, remote_rxbuf_);
  block_limit_ = std::max(block_limit_, kSmallestBlock);
  // Good blocks needed before the size grows: a limit of 8192 from a start of 512 asks for 16, a
  // limit of 1024 asks for 2.
  growth_step_ = std::max(1, block_limit_ / options_.start_block);
  // The size reached by one file carries over to the next, so only the first file of a batch grows
  // from start_block; terminal mode starts afresh each time.
  if (block_size_ == 0 || options_.terminal_mode) {
    block_size_ = std::min(options_.start_block, block_limit_);
  } else {
    block_size_ = std::min(block_size_, block_limit_);
  }
  label_ = make_label(block_limit_, crc32_tx_);

  state = offer(length, mtime, name);
  char resume[80] = "";
  if (state == SendState::kSkipped || state == SendState::kRefused) {
    if (state == SendState::kSkipped) {
      log_message(kColour, kMsgZsSkipped, "ZS-%s %s %ld skipped by remote", label_.c_str(),
                  name.c_str(), static_cast<long>(length));
    } else {
      log_message(kColour, kMsgZsRefusedByRemote, "ZS-%s %s %ld refused by remote", label_.c_str(),
                  name.c_str(), static_cast<long>(length));
    }
    report.skipped = state == SendState::kSkipped;
    return finish(state == SendState::kSkipped ? kSendDelivered : kSendRefused);
  }
  if (state == SendState::kData) {
    // A receiver may name a position past the end. Clamped to the length, it makes data_loop()
    // send nothing and go straight to ZEOF.
    tx_start_ = std::min(tx_pos_, length);
    tx_pos_ = tx_start_;
    report.start = tx_start_;
    if (tx_start_ != 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(tx_start_));
    }
  }
  // The two states alternate: a ZRPOS that answers ZEOF leads back to the data, and data sent to
  // the end leads to ZEOF again. Any other state ends the file.
  while (state == SendState::kData || state == SendState::kEof) {
    state = state == SendState::kData ? data_loop() : end_of_file();
  }
  report.bytes = tx_sent_;
  if (state == SendState::kDelivered && !out_file_->unchanged()) {
    // Written to after the receiver had it all: what it has is not what
    // is here now, so the file stays for a later session.
    log_line(kColour, "ZS %s: %s", name.c_str(), "changed while it was sent, kept");
    report.changed = true;
  }
  if (state == SendState::kDelivered) {
    int64_t secs = std::max<int64_t>(1, clock_.now_seconds() - started);
    // Repeats are not counted: 1000 bytes resumed at 400 give 600, even if some blocks went twice,
    // while tx_sent_ includes them.
    int64_t bytes = length - tx_start_;
    report.bytes = bytes;
    int64_t cps = bytes / secs;
    // Taken at ten line bits per byte, in percent: 3360 cps at a connect speed of 33600 is 3360 *
    // 1000 / 33600 = 100.
    int eff = options_.connect_speed > 0
                  ? static_cast<int>(cps * 1000 / options_.connect_speed)
                  : 0;
    log_line(kColour, "ZS-%s %s %ld%s OK: %ld:%02ld, %ld cps, %d%%", label_.c_str(),
             base_name(name).c_str(), static_cast<long>(length), resume,
             static_cast<long>(secs / 60), static_cast<long>(secs % 60), static_cast<long>(cps),
             eff);
    return finish(kSendDelivered);
  }
  if (state == SendState::kRefused) {
    log_message(kColour, kMsgZsRefused, "ZS-%s %s %ld%s refused", label_.c_str(), name.c_str(),
                static_cast<long>(length), resume);
    return finish(kSendRefused);
  }
  log_message(kColour, kMsgZsFailed, "ZS-%s %s %ld%s failed at %ld", label_.c_str(), name.c_str(),
              static_cast<long>(length), resume, static_cast<long>(tx_pos_));
  if (port_.carrier() != kNoCarrier) cancel();
  return finish(kSendFailed);
}

ZModemEngine::SendState ZModemEngine::wait_init() {
  // After a previous file the receiver has already shown that it is ready, by the ZRINIT that
  // answered ZEOF or by passing over the offer. Waiting for one more ZRINIT could only time out.
  if (last_rx_type_ == ZRINIT || last_rx_type_ == ZSKIP || last_rx_type_ == ZFERR) {
    return SendState::kOffer;
  }
  for (int tries = 0; tries < 10; ++tries) {
    Header h;
    int type = get_header(&h, timeout_);
    if (type == ZRINIT) return SendState::kOffer;
    if (type == kErrCarrier || is_abort(type)) return SendState::kFailed;
    // A time-out, a damaged header or an unexpected type each cost one of the ten tries and repeat
    // the request.
    send_hex(ZRQINIT);
  }
  return SendState::kFailed;
}

ZModemEngine::SendState ZModemEngine::offer(int64_t length, int64_t mtime,
                                            const std::string& name) {
  // Name, zero, then length in decimal, time in octal, a zero mode and our file number in octal,
  // and a final zero. A 1000-byte ninth file with no time reads "1000 0 0 11".
  std::vector<uint8_t> info(name.begin(), name.end());
  info.push_back(0);
  char fields[80];
  int n = std::snprintf(fields, sizeof fields, "%lu %lo 0 %lo",
                        static_cast<unsigned long>(length),
                        static_cast<unsigned long>(std::max<int64_t>(mtime, 0)),
                        static_cast<unsigned long>(file_number_));
  info.insert(info.end(), fields, fields + n);
  info.push_back(0);

  bool send = true;
  int offers = 0;
  // Counts headers waited for, not offers. A time-out or a damaged header only uses up a turn; the
  // offer is repeated on ZRINIT, ZNAK or a late answer.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (send) {
      ++offers;
      send_header(crc32_tx_ ? HeaderFormat::kBin32 : HeaderFormat::kBin16, Header::at(ZFILE, 0));
      send_subpacket(info, ZCRCW);
      wait_sent();
      send = false;
    }
    Header h;
    int type = get_header(&h, fixed_wait(10));
    if (type == kErrCarrier || is_abort(type)) return SendState::kFailed;
    if (type == ZRINIT || type == ZNAK) {
      send = true;
    } else if (type == ZSKIP || type == ZFERR) {
      long number = static_cast<long>(h.position());
      debug("ZSKIP/ZFERR for file number %ld (saved %ld)", number,
            static_cast<long>(file_number_));
      // The receiver returns the number from the offer it passes over. With file 5 on offer, a 4
      // belongs to the file before; 0 means no number was given and is taken for this file.
      if (number != 0 && number == file_number_ - 1) {
        send = true;  // a late answer to the previous file
        continue;
      }
      return type == ZSKIP ? SendState::kSkipped : SendState::kRefused;
    } else if (type == ZRPOS) {
      tx_pos_ = h.position();
      // Our ZFILE and the receiver's ZRINIT can cross (it greets us and also
      // answers our ZRQINIT): each extra offer brings one more ZRPOS for the
      // same start, which must not rewind a file already sent.
      dup_rpos_ = offers - 1;
      return SendState::kData;
    }
  }
  return SendState::kFailed;
}

void ZModemEngine::on_rpos_shrink() {
  bool ec = options_.link == LinkClass::kErrorCorrected;
  // 8192 drops to 2048 on a plain line and to 4096 on an error-corrected one, never below 64.
  block_size_ = std::max(kSmallestBlock, block_size_ / (ec ? 2 : 4));
  // Each error doubles the run of good blocks needed to grow, up to 16, so a bad line is not
  // pushed back to large blocks at once.
  growth_step_ = std::min(16, growth_step_ * 2);
  good_blocks_ = 0;
  ack_count_ = 0;
}

// A header during the data loop. kData goes on, other states end it.
ZModemEngine::SendState ZModemEngine::data_header(const Header& h, int type) {
  bool ec = options_.link == LinkClass::kErrorCorrected;
  if (type == kErrCarrier || is_abort(type)) return SendState::kFailed;
  if (type == ZACK) {
    // With frames that ask for a ZACK, headers keep coming and the growth in data_loop() rests, so
    // every fifth ZACK doubles the block instead.
    if (++ack_count_ % 5 == 0 && block_size_ < block_limit_) {
      block_size_ = std::min(block_limit_, block_size_ * 2);
    }
    // A ZACK shows the line works again and ends the block-by-block mode set after a ZRPOS.
    tx_frame_end_ = options_.frame_end;
    return SendState::kData;
  }
  if (type == ZFERR) return SendState::kRefused;
  // Other types, damaged headers and time-outs do not stop the stream; if data was lost, a ZRPOS
  // will say where.
  if (type != ZRPOS) return SendState::kData;
  // An expected duplicate from the offer phase: it is used up here and does not move the position
  // back.
  if (dup_rpos_ > 0 && h.position() == tx_start_) {
    --dup_rpos_;
    return SendState::kData;
  }
  on_rpos_shrink();
  int64_t pos = std::min<int64_t>(h.position(), tx_length_);
  // A jump to the end from far behind it is how a receiver drops the rest, as on_data() does for a
  // skip. At length 100000 with the last block at 20000, the gap of 80000 ends the data and ZEOF
  // follows.
  if (pos == tx_length_ && tx_length_ - last_block_pos_ > 8192) {
    log_message(kColour, kMsgRemoteHasRest, "%s", "Remote has the file already");
    tx_pos_ = pos;
    return SendState::kEof;
  }
  tx_pos_ = pos;
  // Queued data lies after the point of the error and the receiver would throw it away, so it is
  // dropped before the new frame.
  port_.purge_out();
  port_.purge_in();
  need_zdata_ = true;
  // On a plain line every block now waits for its ZACK until one arrives, so that another error
  // costs a single block.
  tx_frame_end_ = ec ? options_.frame_end : ZCRCW;
  log_message(kColour, kMsgResendingFrom, "ZRPOS %ld", static_cast<long>(pos));
  return SendState::kData;
}

ZModemEngine::SendState ZModemEngine::data_loop() {
  need_zdata_ = true;
  good_blocks_ = 0;
  ack_count_ = 0;
  last_block_pos_ = tx_pos_;
  bool ec = options_.link == LinkClass::kErrorCorrected;
  block_.resize(8192);
  while (tx_pos_ < tx_length_) {
    Header h;
    // Looks for a header between blocks without waiting, so a ZRPOS is acted on one block later at
    // most while the stream goes on.
    int type = poll_header(&h);
    bool header_came = type != kNone;
    if (header_came) {
      SendState next = data_header(h, type);
      if (next != SendState::kData) return next;
      // A ZRPOS may have moved the position to the end, which leaves nothing to read.
      if (tx_pos_ >= tx_length_) break;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(block_size_, tx_length_ - tx_pos_));
    // Read by position, so a step back after ZRPOS needs no seek.
    int64_t got = out_file_->read_at(tx_pos_, block_.data(), want);
    if (got < 0) return SendState::kFailed;
    if (got == 0) break;  // the file shrank under us: end_of_file says so
    uint8_t frame_end = tx_frame_end_;
    // The last block closes the frame without asking for an answer, because ZEOF follows; a short
    // read does the same.
    if (tx_pos_ + got >= tx_length_ || got < block_size_) frame_end = ZCRCE;
    // ZDATA carries the position. It is needed at the start, after a move, and after each ZCRCE or
    // ZCRCW, since both end the frame.
    if (frame_end == ZCRCW || need_zdata_) {
      send_bin(ZDATA, static_cast<uint32_t>(tx_pos_));
      need_zdata_ = false;
    }
    if (!send_subpacket({block_.data(), static_cast<size_t>(got)}, frame_end)) {
      if (port_.carrier() == kNoCarrier) return SendState::kFailed;
      log_message(kColour, kMsgCannotSendBlock, "%s", "Error sending data");
      // The line is up but the block did not go out whole. The sender moves on, and the receiver
      // is left to notice the gap and ask with ZRPOS.
      port_.purge_out();
    }
    last_block_pos_ = tx_pos_;
    tx_pos_ += got;
    tx_sent_ += got;
    host_.progress(true, tx_pos_, tx_length_);
    if (frame_end == ZCRCE) need_zdata_ = true;
    if (frame_end == ZCRCW) {
      need_zdata_ = true;
      wait_sent();
      int tries = 0;
      // After ZCRCW the receiver owes an answer. Up to eight headers or time-outs are allowed for
      // it; ZACK goes on, and ZRPOS goes on from the position set in data_header().
      for (; tries < 8; ++tries) {
        int t = get_header(&h, timeout_);
        if (t == kErrCarrier || is_abort(t)) return SendState::kFailed;
        if (t < 0) continue;
        SendState next = data_header(h, t);
        if (next != SendState::kData) return next;
        if (t == ZACK || t == ZRPOS) break;
      }
      if (tries == 8) return SendState::kFailed;
    } else if (!header_came && block_size_ < block_limit_) {
      // Only blocks sent while no header came count as good. From 512 with a step of 16, sixteen
      // of them lead to 1024, or to 2048 on an error-corrected link.
      if (++good_blocks_ >= growth_step_) {
        block_size_ *= ec ? 4 : 2;
        if (block_size_ >= block_limit_) {
          block_size_ = block_limit_;
          // Having reached the limit once, the line has earned a quick return: the next error
          // doubles 1 to 2, not 16.
          growth_step_ = 1;
        }
        good_blocks_ = 0;
      }
    }
  }
  return SendState::kEof;
}

ZModemEngine::SendState ZModemEngine::end_of_file() {
  if (out_file_ && !out_file_->unchanged()) {
    // A file that grew, shrank or was replaced while it went out: the
    // receiver never gets an end of file for it, so nothing there takes
    // the bytes it has for the whole file; ours stays for a later session.
    log_line(kColour, "ZS-%s %s: %s", label_.c_str(), base_name(out_file_->path()).c_str(),
             "changed while it was sent, not ended");
    return SendState::kFailed;
  }
  // Headers that arrived before ZEOF answer earlier data and must not be taken for the answer to
  // it.
  port_.purge_in();
  wait_sent();
  bool ec = options_.link == LinkClass::kErrorCorrected;
  for (int tries = 0; tries < 8; ++tries) {
    send_hex(ZEOF, static_cast<uint32_t>(tx_length_));
    // Each ZEOF gets 8 seconds in all. Stray ZACKs and duplicate ZRPOS use up that time but do not
    // renew it.
    int64_t deadline = now() + fixed_wait(8);
    for (;;) {
      Header h;
      int64_t left = deadline - now();
      if (left <= 0) break;
      int type = get_header(&h, left);
      if (type == kErrCarrier || is_abort(type)) return SendState::kFailed;
      if (type == ZACK) continue;
      // The receiver greets for the next file only after it has closed this one, so ZRINIT is the
      // proof of delivery.
      if (type == ZRINIT) return SendState::kDelivered;
      if (type == ZFERR) return SendState::kRefused;
      if (type == ZRPOS && dup_rpos_ > 0 && h.position() == tx_start_) {
        --dup_rpos_;
        continue;
      }
      // Data is missing, so data_loop() takes over again from there. A position at or past the end
      // asks for nothing, and ZEOF is sent again.
      if (type == ZRPOS && h.position() < tx_length_) {
        block_size_ = std::max(kSmallestBlock, block_size_ / 2);
        tx_pos_ = h.position();
        tx_frame_end_ = ec ? options_.frame_end : ZCRCW;
        log_message(kColour, kMsgResendingFrom, "ZRPOS %ld", static_cast<long>(tx_pos_));
        return SendState::kData;
      }
      break;  // time-out or another header: send ZEOF again
    }
  }
  return SendState::kFailed;
}

// Closes the session from the sending side. Returns the pause the peer named, 0 for none, or -1
// when it never confirmed the end.
int ZModemEngine::end_batch(bool file_sent, bool use_pause) {
  uint8_t end_type = use_pause ? ZFIN_PAUSE : ZFIN;
  uint32_t value = use_pause ? 3600 : 0;
  bool sent_end = false;
  // After a file the receiver is known to listen, so the end header goes at once. Otherwise its
  // ZRINIT, or a time-out of 3 seconds, is waited for first.
  if (file_sent) {
    send_hex(end_type, value);
    sent_end = true;
  }
  int pause = 0;
  int64_t limit = now() + fixed_wait(60);
  for (int tries = 0; tries < 10 && now() < limit; ++tries) {
    Header h;
    int type = get_header(&h, sent_end ? timeout_ : 300);
    if (type == kErrCarrier || is_abort(type)) return -1;
    // Cut to the range of an int, so a huge value cannot turn negative and read as a failure.
    if (type == ZFIN_PAUSE) pause = static_cast<int>(std::min<uint32_t>(h.position(), 0x7FFFFFFF));
    if (sent_end && (type == ZFIN || type == ZFIN_PAUSE)) {
      // The receiver answered our end header. (No third end header here:
      // rz purges its input and waits for "OO" after each ZFIN it sends.)
      if (!options_.calling) {
        if (port_.modem_pauses()) clock_.sleep_ms(200);
        send_hex(ZFIN);
        send_hex(ZFIN);
      }
      out_ = {'O', 'O'};
      send_bytes();
      wait_sent();
      remote_pause_ = pause;
      return pause;
    }
    // Once the end header is out, any answer but an end header, a time-out or a damaged header
    // included, makes it go again.
    if (sent_end || type == ZRINIT || type == kErrTimeout) {
      send_hex(end_type, value);
      sent_end = true;
    }
  }
  return -1;
}

BatchResult ZModemEngine::send_batch(bool use_pause) {
  ++batch_count_;
  send_hex(ZRQINIT);
  bool any = false;
  OutgoingEntry entry;
  while (host_.next_file_to_send(&entry)) {
    SendReport report;
    SendFileResult result = send_file(entry.path, entry.send_as, &report);
    // The host hears of the result before it is judged, so a failed file is reported as well.
    host_.file_sent(entry, report);
    if (!report.missing) any = true;
    // Only a failure stops the batch. A refused file leaves the session usable, and the next one
    // is offered.
    if (result == kSendFailed) {
      log_message(kColour, kMsgTransferAborted, "%s", "Transfer failed");
      return kBatchFailed;
    }
  }
  int pause = end_batch(any, use_pause);
  if (pause < 0) return kBatchFailed;
  if (pause > 0) {
    // The pause is in seconds and held to 20 minutes: 3600 becomes 1200, or 120000 units.
    int64_t until = now() + std::min(pause, 1200) * int64_t{100};
    header_decoder_.reset();
    while (now() < until) {
      if (port_.ready()) {
        header_decoder_.feed(static_cast<uint8_t>(port_.get()));
        // The start of any header means that the peer is back, and ends the pause early; other
        // bytes are read and dropped.
        if (header_decoder_.in_header()) {
          debug("(* Done *)");
          break;
        }
        continue;
      }
      if (!line_up()) break;
      clock_.sleep_ms(10);
    }
    header_decoder_.reset();
  }
  return kBatchOk;
}

// ---------------------------------------------------------------- receiving

void ZModemEngine::send_zrinit() {
  // Offers CRC-32 under the same rule by which send_file() picks it: kSmart leaves it out on an
  // error-corrected link outside terminal mode.
  bool crc32 = options_.crc32 == Crc32Mode::kAlways ||
               (options_.crc32 == Crc32Mode::kSmart &&
                (options_.link != LinkClass::kErrorCorrected || options_.terminal_mode));
  send_header(HeaderFormat::kHex,
              Header::flags(ZRINIT, CANFDX | CANOVIO | (crc32 ? CANFC32 : 0)));
}

BatchResult ZModemEngine::receive_batch() {
  ++batch_count_;
  if (options_.variant == kProtocolZModem) options_.max_block = 1024;
  debug("Session reversed, begin to receive");
  rx_rqinit_run_ = 0;
  rx_rqinit_seen_ = false;
  rx_fin_run_ = 0;
  rx_errors_ = 0;
  rx_file_errors_ = 0;
  prev_type_ = -1;
  rx_skip_ = false;
  label_ = make_label(8192, options_.crc32 != Crc32Mode::kNever);
  // Sent without being asked, so a sender that is already waiting can offer its first file right
  // away.
  send_zrinit();
  RecvState state = RecvState::kHeaders;
  int64_t last_good = now();
  while (state == RecvState::kHeaders) {
    // Errors and time-outs do not renew this limit: two minutes without a good header end the
    // batch, however many retries are left.
    if (now() - last_good > fixed_wait(120)) {
      state = RecvState::kFailed;
      break;
    }
    Header h;
    int wait = next_header_wait_ > 0 ? next_header_wait_ : timeout_;
    // The special wait set by rx_error() or on_eof() holds for one header only.
    next_header_wait_ = 0;
    int type = get_header(&h, wait);
    state = on_header(type, h);
    // Counted from the end of a good header's handling: the subpackets of a
    // ZDATA frame are progress, however long the frame streams.
    if (type >= 0) last_good = now();
    // Stored after on_header(), so the handlers see the type of the header before. Errors leave it
    // as it was.
    if (type >= 0) prev_type_ = type;
  }
  bool ok = state == RecvState::kEnded;
  close_incoming(ok);
  if (!ok) log_message(kColour, kMsgTransferAborted, "%s", "Transfer failed");
  return ok ? kBatchOk : kBatchFailed;
}

// Chooses the handler for one header or error. kHeaders keeps the loop going, while kEnded and
// kFailed leave it.
ZModemEngine::RecvState ZModemEngine::on_header(int type, const Header& h) {
  if (type != ZRQINIT) rx_rqinit_run_ = 0;
  switch (type) {
    case kErrCarrier:
      return RecvState::kFailed;
    case kErrCrc:
    case kErrTimeout:
      return rx_error(type);
    case ZRQINIT:
      rx_rqinit_seen_ = true;
      // Only requests in a row count, as any other type clears the run; the thirteenth gives up on
      // a sender that does not hear our ZRINIT.
      if (++rx_rqinit_run_ > 12) return RecvState::kFailed;
      send_zrinit();
      return RecvState::kHeaders;
    case ZRINIT:
      if (!in_file_) {
        bool first = batch_count_ == 1;
        // ZRINIT is what a receiver says, so the peer has nothing to send. One may be a leftover
        // and two in a row end the batch; in a later batch one right after an end header is
        // enough.
        if ((first && prev_type_ == ZRINIT) ||
            (!first && (prev_type_ == ZRINIT || prev_type_ == ZFIN || prev_type_ == ZFIN_PAUSE))) {
          return RecvState::kEnded;
        }
      }
      return RecvState::kHeaders;
    case ZSINIT: {
      // The data is read to clear it off the line and check it; its content is not used.
      int r = get_subpacket(rx_format_ == HeaderFormat::kBin32, timeout_);
      if (r == kErrCarrier) return RecvState::kFailed;
      send_hex(r >= 0 ? ZACK : ZNAK);
      return RecvState::kHeaders;
    }
    case ZFREECNT:
      send_hex(ZACK);
      return RecvState::kHeaders;
    case ZFILE:
      return on_file(h);
    case ZDATA:
      return on_data(h);
    case ZEOF:
      return on_eof(h);
    case ZFIN:
    case ZFIN_PAUSE:
      return on_fin(type, h);
    case ZABORT:
    case ZCAN:
      return RecvState::kFailed;
    case ZNAK:
      // With a file open the peer has lost our last request, so the position is sent again as
      // after a damaged block.
      return in_file_ ? rx_error(kErrCrc) : RecvState::kHeaders;
    default:
      return RecvState::kHeaders;  // ZSKIP, ZRPOS, 12..16 and unknown types
  }
}

ZModemEngine::RecvState ZModemEngine::on_file(const Header& h) {
  int r = get_subpacket(rx_format_ == HeaderFormat::kBin32, timeout_);
  if (r == kErrCarrier) return RecvState::kFailed;
  if (r < 0) {
    // Not cleared by a good offer, so this limit of twelve damaged offers covers the whole batch.
    if (++rx_file_errors_ > kMaxErrors) return RecvState::kFailed;
    send_hex(ZNAK);
    return RecvState::kHeaders;
  }
  std::span<const uint8_t> info = subpacket_decoder_.data();
  // Without a zero the whole subpacket is taken as the name and no fields remain, which is refused
  // below for lack of a length.
  auto nul = std::find(info.begin(), info.end(), uint8_t{0});
  std::string name(info.begin(), nul);
  if (in_file_) {
    // The same offer again (our ZRPOS crossed a repeated ZFILE): tell the
    // position again. Another file: the sender gave up on the open one.
    if (name == rx_.name) {
      // The number is what is on disk so far, so the sender starts or goes on from the right
      // place.
      send_hex(ZRPOS, static_cast<uint32_t>(rx_.position));
      return RecvState::kHeaders;
    }
    // Must come before rx_ is filled for the new file, since the report of the old one is made
    // from it.
    close_incoming(false);
  }
  std::string fields;
  if (nul != info.end()) fields.assign(nul + 1, std::find(nul + 1, info.end(), uint8_t{0}));
  // "length mtime(octal) mode serial(our file number, octal) ..."
  std::vector<std::string> words;
  size_t at = 0;
  // Several blanks in a row count as one, and blanks at the end add no empty word.
  while (at < fields.size()) {
    size_t start = fields.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t stop = fields.find(' ', start);
    if (stop == std::string::npos) stop = fields.size();
    words.push_back(fields.substr(start, stop - start));
    at = stop;
  }
  char* end = nullptr;
  // `end` is set only if there is a word, which is why the check below tests for an empty list
  // first. "12x" stops at the x and is refused.
  long long length = words.empty() ? -1 : std::strtoll(words[0].c_str(), &end, 10);
  // Octal, as offer() writes it: "11" is file 9. A sender that gives no number counts as 0.
  long number = words.size() > 3 ? std::strtol(words[3].c_str(), nullptr, 8) : 0;
  debug("Zfile number %ld", number);
  // An offer we cannot take is passed over and the batch goes on: one odd
  // file must not cost the files behind it. A nameless offer is skipped; a
  // name no file system here holds, or a length no 32-bit position reaches,
  // is refused, so that the sender keeps the file.
  const char* unusable = nullptr;
  uint8_t answer = ZFERR;
  if (name.empty()) {
    unusable = "has no name";
    answer = ZSKIP;
  } else if (name.size() > kMaxOfferedName) {
    unusable = "has a name longer than 255 bytes";
  } else if (words.empty() || *end != '\0' || length < 0) {
    unusable = "has no length";
  } else if (length > 0xFFFFFFFFll) {
    unusable = "is longer than 4 GiB";
  }
  if (unusable) {
    log_line(kColour, "ZR-%s offer \"%s\" %s \"%.40s\": %s", label_.c_str(),
             printable(name).c_str(), unusable, fields.c_str(),
             answer == ZSKIP ? "skipped" : "refused");
    port_.purge_in();
    // The number goes back so that the sender can tell a late answer from one to its next offer.
    send_hex(answer, static_cast<uint32_t>(number));
    send_zrinit();
    return RecvState::kHeaders;
  }
  rx_mtime_ = words.size() > 1 ? std::strtoll(words[1].c_str(), nullptr, 8) : 0;

  if (name == rx_skipped_name_ && number == rx_skipped_number_) {
    // The same offer again after our ZSKIP crossed it: skip it again, quietly.
    send_hex(ZSKIP, static_cast<uint32_t>(number));
    return RecvState::kHeaders;
  }
  rx_skipped_name_.clear();
  rx_ = ReceiveReport{};
  rx_.name = name;
  rx_.length = length;
  rx_skip_ = false;
  rx_errors_ = 0;
  rx_eof_ignored_ = 0;
  rx_started_ = clock_.now_seconds();
  IncomingDecision decision = host_.decide_incoming(name, length, rx_mtime_);
  if (decision.action == IncomingDecision::kRefuse) {
    // A refusal by the host ends the whole session, unlike an unusable offer or a skip, which
    // costs just the one file.
    cancel();
    return RecvState::kFailed;
  }
  rx_.path = decision.path;
  // An empty file is received, so that it is created, unless it is here.
  if (decision.action == IncomingDecision::kSkip ||
      (decision.offset >= length && (length > 0 || decision.complete))) {
    // A host that wanted the file gets here only if it already holds all of it: 1000 bytes on disk
    // against a length of 1000.
    if (decision.action == IncomingDecision::kReceive) {
      log_message(kColour, kMsgZrCompleteSkipped, "ZR-%s %s complete already at %ld",
                  label_.c_str(), name.c_str(), static_cast<long>(decision.offset));
      rx_.already_complete = true;
      rx_.end = IncomingEnd::kComplete;
    } else {
      log_message(kColour, kMsgZrSkipped, "ZR-%s %s skipped", label_.c_str(), name.c_str());
      rx_.end = IncomingEnd::kSkipped;
    }
    rx_.position = rx_.start = std::min<int64_t>(decision.offset, length);
    port_.purge_out();
    port_.purge_in();
    send_hex(ZSKIP, static_cast<uint32_t>(number));
    send_zrinit();
    // Remembered so that a repeat of this offer is answered without a second report to the host.
    rx_skipped_name_ = name;
    rx_skipped_number_ = number;
    host_.file_received(rx_);
    return RecvState::kHeaders;
  }
  rx_.start = rx_.position = std::max<int64_t>(0, decision.offset);
  in_file_ = host_.open_incoming_file(decision);
  if (!in_file_) {
    cancel();
    return RecvState::kFailed;
  }
  // Grants the offer and names the first byte wanted, which is above 0 when a partial file is
  // resumed.
  send_hex(ZRPOS, static_cast<uint32_t>(rx_.position));
  return RecvState::kHeaders;
}

ZModemEngine::RecvState ZModemEngine::on_data(const Header& h) {
  // Data without an open file: rx_error() then answers with ZRINIT and the sender starts over with
  // its offer.
  if (!in_file_) return rx_error(kErrCrc);
  // A frame from another position would leave a hole or write bytes twice, so it is never
  // accepted; the position we need is sent instead.
  if (h.position() != rx_.position) return rx_error(kErrCrc);
  bool crc32 = rx_format_ == HeaderFormat::kBin32;
  label_ = make_label(options_.variant == kProtocolZModem ? 1024 : 8192, crc32);
  for (;;) {
    // A fast line always has the next subpacket waiting, so the operator's
    // keys are looked at here as well as in the waits.
    if (host_.abort_requested()) return RecvState::kFailed;
    if (host_.take_skip_request() && !rx_skip_) {
      rx_skip_ = true;
      // Claiming to have the whole file makes the sender stop: at 20000 of 100000 the ZRPOS says
      // 100000, ZEOF follows, and on_eof() finds the positions equal and closes the file as
      // skipped.
      rx_.position = rx_.length;
      return rx_error(kErrCrc);
    }
    int r = get_subpacket(crc32, timeout_);
    if (r == kErrCarrier) return RecvState::kFailed;
    if (r == kErrTimeout) {
      debug("Data timeout error");
      return rx_error(kErrTimeout);
    }
    // Subpackets before the damaged one stay written, so only data from rx_.position on is asked
    // for again.
    if (r == kErrCrc) return rx_error(kErrCrc);
    std::span<const uint8_t> data = subpacket_decoder_.data();
    // With block_check on, a CRC-16 subpacket inside a frame must be a multiple of 16 long: 1024
    // passes, 1000 is treated as damaged. The last one of a frame may have any length.
    if ((r == ZCRCG || r == ZCRCQ) && !crc32 && options_.block_check && data.size() % 16 != 0) {
      log_message(kColour, kMsgCrc16Block, "Bad block length %d", static_cast<int>(data.size()));
      return rx_error(kErrCrc);
    }
    debug("Recd data %s frame %c %d bytes pos %ld", crc32 ? "CRC-32" : "CRC-16", r,
          static_cast<int>(data.size()), static_cast<long>(rx_.position));
    // More data than offered, as with 128 bytes at 900 of 1000, cannot belong to this file, and
    // asking again would bring the same; the session ends before anything is written.
    if (rx_.position + static_cast<int64_t>(data.size()) > rx_.length) {
      log_message(kColour, kMsgDataBeyondLength, "ZR-%s %s: data beyond the end of the file at %ld",
                  label_.c_str(), rx_.name.c_str(), static_cast<long>(rx_.position));
      cancel();
      return RecvState::kFailed;
    }
    if (!rx_skip_ && !in_file_->write(data)) {
      cancel();
      return RecvState::kFailed;
    }
    // Moved only after the write succeeded, so a ZRPOS never claims bytes that were not stored,
    // except in a skip.
    rx_.position += static_cast<int64_t>(data.size());
    rx_.bytes += static_cast<int64_t>(data.size());
    rx_errors_ = 0;
    host_.progress(false, rx_.position, rx_.length);
    switch (r) {
      case ZCRCE:
        return RecvState::kHeaders;
      // ZCRCQ wants a ZACK while the frame runs on and ZCRCW wants one and ends the frame. ZCRCE
      // ends it silently, and ZCRCG just goes on.
      case ZCRCQ:
        send_hex(ZACK, static_cast<uint32_t>(rx_.position));
        break;
      case ZCRCW:
        send_hex(ZACK, static_cast<uint32_t>(rx_.position));
        return RecvState::kHeaders;
      default:
        break;
    }
  }
}

ZModemEngine::RecvState ZModemEngine::on_eof(const Header& h) {
  if (!in_file_) {
    // Our ZRINIT to the last ZEOF got lost: say it again.
    if (prev_type_ == ZEOF || prev_type_ == kErrTimeout) send_zrinit();
    return RecvState::kHeaders;
  }
  // An end at the wrong place was sent before the sender saw our ZRPOS, or follows lost data. It
  // is not answered; the next time-out asks for the position again.
  if (h.position() != rx_.position || rx_.position != rx_.length) {
    // From the second such ZEOF on, the wait is cut to 3 seconds so that the new ZRPOS goes out
    // sooner.
    if (++rx_eof_ignored_ >= 2) next_header_wait_ = static_cast<int>(fixed_wait(3));
    return RecvState::kHeaders;
  }
  IncomingEnd end = rx_skip_ ? IncomingEnd::kSkipped : IncomingEnd::kComplete;
  // Closing comes before ZRINIT, because the sender takes ZRINIT as delivery and may then let go
  // of its own copy.
  bool closed = in_file_->close(end, rx_mtime_);
  // The host may have stored the file under another path than the one it decided on; the report
  // names the real one.
  if (closed && !in_file_->stored_path().empty()) rx_.path = in_file_->stored_path();
  in_file_.reset();
  if (!closed) {
    cancel();
    return RecvState::kFailed;
  }
  send_zrinit();
  int64_t secs = std::max<int64_t>(1, clock_.now_seconds() - rx_started_);
  rx_.seconds = secs;
  rx_.end = end;
  if (end == IncomingEnd::kComplete) {
    // Speed is worked out from the bytes of this session only: 1000 bytes resumed at 400 count as
    // 600.
    int64_t bytes = rx_.length - rx_.start;
    int64_t cps = bytes / secs;
    int eff = options_.connect_speed > 0
                  ? static_cast<int>(cps * 1000 / options_.connect_speed)
                  : 0;
    char resume[80] = "";
    if (rx_.start != 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(rx_.start));
    }
    log_line(kColour, "ZR-%s %s %ld%s OK: %ld:%02ld, %ld cps, %d%%.", label_.c_str(),
             rx_.name.c_str(), static_cast<long>(rx_.length), resume,
             static_cast<long>(secs / 60), static_cast<long>(secs % 60), static_cast<long>(cps),
             eff);
  } else {
    log_message(kColour, kMsgZrSkipped, "ZR-%s %s skipped", label_.c_str(), rx_.name.c_str());
  }
  host_.file_received(rx_);
  return RecvState::kHeaders;
}

ZModemEngine::RecvState ZModemEngine::on_fin(int type, const Header& h) {
  int32_t value = type == ZFIN_PAUSE ? static_cast<int32_t>(std::min<uint32_t>(h.position(),
                                                                               0x7FFFFFFF))
                                     : 0;
  // An end header is believed after a finished file, once the sender has asked with ZRQINIT, or in
  // the first batch. In a later batch it may be a leftover of the session just turned round.
  bool proper = (!in_file_ && prev_type_ == ZEOF) || rx_rqinit_seen_ || batch_count_ == 1;
  if (!proper && (prev_type_ == ZFIN || prev_type_ == ZNAK || prev_type_ == ZFIN_PAUSE)) {
    if (rx_fin_run_ == 0) rx_fin_first_ = now();
    ++rx_fin_run_;
    // A doubtful end is believed when it persists: at the third counted repeat, or 5 seconds after
    // the first one counted.
    proper = rx_fin_run_ >= 3 || now() - rx_fin_first_ >= 500;
  } else if (!proper) {
    rx_fin_run_ = 0;
  }
  if (!proper) return rx_error(kErrCrc);
  remote_pause_ = value;
  // A file still open when the sender says goodbye is closed as incomplete or skipped, never as
  // complete.
  close_incoming(false);
  // The shorter pause wins: 3600 asked and 600 allowed gives 600. With 0 allowed the reply is a
  // plain ZFIN.
  int32_t answer = std::min(value, options_.pause);
  uint8_t reply = type == ZFIN_PAUSE && answer > 0 ? ZFIN_PAUSE : ZFIN;
  if (type == ZFIN) answer = 0;
  send_hex(reply, static_cast<uint32_t>(std::max(answer, 0)));
  // The calling side sends its reply three times, so that one lost on the line does not leave the
  // sender waiting.
  if (options_.calling) {
    if (port_.modem_pauses()) clock_.sleep_ms(200);
    send_hex(reply, static_cast<uint32_t>(std::max(answer, 0)));
    send_hex(reply, static_cast<uint32_t>(std::max(answer, 0)));
  }
  return RecvState::kEnded;
}

// Answers damage or silence by naming the position again, or by ZRINIT when no file is open.
// Returns kFailed once the errors run out.
ZModemEngine::RecvState ZModemEngine::rx_error(int kind) {
  if (!in_file_) {
    send_zrinit();
    return RecvState::kHeaders;
  }
  if (++rx_errors_ > kMaxErrors) {
    cancel();
    return RecvState::kFailed;
  }
  char text[120];
  format_message(text, sizeof text, kMsgZModemError, "Error %d%s pos %ld", rx_errors_,
                 kind == kErrTimeout ? ", timeout," : ", CRC error,",
                 static_cast<long>(rx_.position));
  if (options_.debug) log_line(kColour, "%s", text);
  // The rest of the broken frame is thrown away first; read as headers, it would only add more
  // errors.
  port_.purge_in();
  if (rx_.position > rx_.length) {
    log_message(kColour, kMsgDataBeyondLength, "ZR-%s %s: data beyond the end of the file at %ld",
                label_.c_str(), rx_.name.c_str(), static_cast<long>(rx_.position));
    cancel();
    return RecvState::kFailed;
  }
  send_hex(ZRPOS, static_cast<uint32_t>(rx_.position));
  // On an error-corrected link much data may still be on its way ahead of the sender's answer, so
  // the next header gets 30 seconds before the position is sent again.
  if (options_.link == LinkClass::kErrorCorrected) next_header_wait_ = static_cast<int>(fixed_wait(30));
  return RecvState::kHeaders;
}

void ZModemEngine::close_incoming(bool batch_ended_ok) {
  // Makes a second call harmless: on_eof() and on_fin() may have closed the file before
  // receive_batch() comes here.
  if (!in_file_) return;
  IncomingEnd end = rx_skip_ ? IncomingEnd::kSkipped : IncomingEnd::kIncomplete;
  in_file_->close(end, rx_mtime_);
  in_file_.reset();
  // rx_ outlives the file object, so its name and position are still there for the log line and
  // the host's report.
  rx_.end = end;
  rx_.seconds = std::max<int64_t>(1, clock_.now_seconds() - rx_started_);
  if (end == IncomingEnd::kSkipped) {
    log_message(kColour, kMsgZrSkipped, "ZR-%s %s skipped", label_.c_str(), rx_.name.c_str());
  } else {
    char resume[80] = "";
    if (rx_.start != 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(rx_.start));
    }
    log_message(kColour, kMsgZrFailed, "ZR-%s %s %ld%s incomplete at %ld", label_.c_str(),
                rx_.name.c_str(), static_cast<long>(rx_.length), resume,
                static_cast<long>(rx_.position));
  }
  host_.file_received(rx_);
}

}  // namespace korvex
