/*
 * Runs a file transfer session that sends and receives at once over one port, from a single loop.
 * The send state tx_ and the receive state rx_ advance side by side: step() acts on an expired
 * send timer, sends what tx_ calls for, then hands arriving packets to on_packet(), whose handlers
 * set the states the next step() acts on. Files to send are taken from the host by
 * open_next_file() and announced by prepare_fname(), which has to follow it. When both states are
 * kDone, janus_end() exchanges HALTs; failed_ or halted_ stops the loop earlier. File positions
 * are checked on both sides, so a lost or damaged block is sent again from the place the receiver
 * names.
 */
#include "protocols/janus_engine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log_sink.h"
#include "lang/message_names.h"
#include "protocols/transfer_log.h"

namespace korvex {

using namespace janus;

namespace {

constexpr uint16_t kColour = kDefaultLogColour;
// These times are in hundredths of a second and pass through wait() before use, so this one is 180
// seconds at 100 percent.
constexpr int64_t kBrainDead = 180 * 100;
constexpr int64_t kPacketTimeout = 35 * 100;
// Half the packet timeout, 1750 hundredths or 17.5 seconds, before an unanswered FNAME, last block
// or FREQNAK goes out again.
constexpr int64_t kResend = kPacketTimeout / 2;
constexpr int64_t kRposInterval = 5 * 100;
// Bounds the whole HALT exchange in janus_end(), however many other packets keep arriving.
constexpr int64_t kEndTotal = 120 * 100;
// Longest file offered; positions on the line are signed 32-bit.
constexpr int64_t kMaxLength = 0x7FFFFFFF;
// Characters kept of one line in a request file; the rest of a longer line is dropped and does not
// become a request of its own.
constexpr size_t kMaxRequestLine = 99;

// Cuts at the last slash or backslash, so "out\new/a.zip" gives "a.zip". A path without either
// comes back whole, and one that ends in a separator gives an empty string.
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An offered name or request as a log line may show it: control bytes as
// '?', cut.
std::string printable(std::string_view text) {
  std::string s(text.substr(0, 80));
  for (char& c : s) {
    // The cast matters where char is signed: bytes above 0x7F would compare as negative and be
    // replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

// A request line as logged: what follows a '|' (a password) shown as '*'.
std::string masked_request(const std::string& line) {
  std::string s = printable(line);
  size_t bar = s.find('|');
  if (bar != std::string::npos) {
    // The '|' itself stays, so "a.zip|abc" is logged as "a.zip|***". Masking comes after the cut
    // in printable(), so at most 80 characters are shown.
    for (size_t i = bar + 1; i < s.size(); ++i) s[i] = '*';
  }
  return s;
}

// Appends the four bytes get_number() looks for: the mark, a zero, then the number low byte first.
// -2 ends in 0xFE 0xFF.
void put_number(std::vector<uint8_t>& out, int16_t number) {
  out.push_back(kNumberMark);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(number) & 0xFF));
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(number) >> 8));
}

// The file-number extension at the start of tail: true and the number when
// it is there.
bool get_number(std::span<const uint8_t> tail, int16_t* number) {
  // The size test comes first, so a packet that ends early simply counts as having no number, and
  // *number is left alone.
  if (tail.size() < 4 || tail[0] != kNumberMark || tail[1] != 0) return false;
  *number = static_cast<int16_t>(static_cast<uint16_t>(tail[2] | tail[3] << 8));
  return true;
}

}  // namespace

// Fixes what holds for the whole session: the capabilities we offer, the largest block and the
// send buffer.
JanusEngine::JanusEngine(PortVector& port, Clock& clock, TransferHost& host, JanusOptions options)
    : port_(port), clock_(clock), host_(host), options_(options) {
  bool ec = options_.link == LinkClass::kErrorCorrected;
  our_caps_ = kCanCrc32 | kCanAlways;
  if (options_.crc32 == Crc32Mode::kNever || (options_.crc32 == Crc32Mode::kSmart && ec)) {
    // CRC-32 is not offered when it is turned off, or in smart mode on an error-corrected link.
    // Both ends must offer it for it to appear in shared_caps_.
    our_caps_ = kCanAlways;
  }
  int64_t speed = options_.connect_speed;
  // The largest block follows the line speed: 2400 gives 8 * 128 = 1024 bytes, 300 gives 128, and
  // 33600 would give 14336 but is held to 2048. An unknown speed takes 2048.
  max_block_ =
      speed > 0 ? static_cast<int>(std::clamp<int64_t>(speed / 300 * 128, 128, 2048)) : 2048;
  block_size_ = max_block_;
  // Blocks to send at one size before send_blocks() tries a larger one: 5 at 2048 bytes, 10 at
  // 1024. Sending starts at the largest size, so this matters only after on_rpos() has shrunk the
  // block.
  threshold_ = 10240 / block_size_;
  // The four extra bytes hold the file position that goes in front of the data.
  buf_.resize(static_cast<size_t>(max_block_) + 4);
}

// Scales a time by the configured percentage: 3500 at 50 percent is 1750. The result is at least
// 1, so a deadline built from it lies after the present time.
int64_t JanusEngine::wait(int64_t hundredths) const {
  return std::max<int64_t>(1, hundredths * options_.wait_percent / 100);
}

void JanusEngine::debug(const char* format, ...) {
  if (!options_.debug) return;
  va_list args;
  va_start(args, format);
  log_line_v(kColour, format, args);
  va_end(args);
}

// Encodes and queues one packet, returning -1 without a carrier or when the port refuses it.
// Callers here discard the result: the loops test the carrier themselves, and the states that wait
// for an answer send again on a timer.
int JanusEngine::janus_send_packet(uint8_t type, std::span<const uint8_t> data, bool crc32) {
  if (port_.carrier() == kNoCarrier) return -1;
  out_.clear();
  encode_packet(type, data, crc32, out_);
  if (port_.put_block(out_.data(), out_.size()) != kPortOk) return -1;
  return 0;
}

// Feeds waiting bytes to the decoder until a packet is complete or damaged, or input runs out. It
// returns the packet type or one of kNoPacket, kBadPacket and kCarrierGone. Without a reset the
// decoder carries on where the last call stopped, so a packet may arrive over several calls.
int JanusEngine::janus_read_packet(bool reset) {
  if (reset) decoder_.reset();
  // The limit gives the caller a turn even when bytes arrive without a pause.
  for (int n = 0; n < 16384; ++n) {
    if (!port_.ready()) {
      // The carrier is asked about only once input is used up, so bytes that came in before the
      // line dropped are still decoded.
      if (port_.carrier() == kNoCarrier) return kCarrierGone;
      return kNoPacket;
    }
    Status st = decoder_.feed(static_cast<uint8_t>(port_.get() & 0xFF));
    if (st == Status::kPacket) {
      debug("Janus: got %s (%zu bytes, CRC-%s)", type_name(decoder_.type()), decoder_.data().size(),
            decoder_.crc32() ? "32" : "16");
      return decoder_.type();
    }
    // Bad data is returned to the caller because on_blk() answers it with an RPOS; an overlong
    // packet is only logged and reading goes on.
    if (st == Status::kBadCrc) {
      debug("%s", "Janus: bad CRC");
      return kBadPacket;
    }
    if (st == Status::kDropped) debug("%s", "Janus: packet too long, dropped");
  }
  return kNoPacket;
}

// ------------------------------------------------------------------ sending

void JanusEngine::read_request_file(const OutgoingEntry& entry) {
  // Noted before the file is opened, so the host gets a file_sent() for it at the end of the
  // session even if the open fails.
  request_entries_.push_back(entry);
  std::unique_ptr<OutgoingFile> f = host_.open_outgoing_file(entry.path, entry.send_as);
  if (!f) {
    log_line(kColour, "? Unable to open %s", entry.path.c_str());
    return;
  }
  std::string text;
  uint8_t chunk[4096];
  // Reading stops at 1 MiB, at the end of the file or on an error; whatever was read by then is
  // still used.
  for (int64_t at = 0; at < 1 << 20;) {
    int64_t n = f->read_at(at, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    at += n;
  }
  size_t start = 0;
  while (start < text.size()) {
    // Either character ends a line. A CR LF pair therefore yields an empty line in between, which
    // the test below drops.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, std::min(end - start, kMaxRequestLine));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A request travels with a NUL behind it, so a line with a NUL inside would reach the remote
    // cut short; such lines are left out.
    if (!line.empty() && line.find('\0') == std::string::npos) requests_.push_back(line);
    start = end + 1;
  }
}

// Takes the request lists the host has ready at the start. Request files met later among the
// outgoing files are read by open_next_file().
void JanusEngine::collect_requests() {
  OutgoingEntry entry;
  while (host_.next_request_to_send(&entry)) read_request_file(entry);
}

// Mode 2 gives up the current file, reports it as failed and opens nothing. Other modes move on to
// the next file, or to an empty FNAME when there is none, which tells the remote that our batch is
// over. Returns 0 when a file is ready to be announced, otherwise -1.
int JanusEngine::janus_next_file(int mode) {
  if (mode == 2) {
    if (tx_have_file_ && tx_file_) {
      SendReport report;
      report.result = kSendFailed;
      report.length = tx_length_;
      report.start = tx_start_;
      // An RPOS may have taken tx_pos_ back below the resume point tx_start_, which would make
      // this negative.
      report.bytes = std::max<int64_t>(0, tx_pos_ - tx_start_);
      report.seconds = std::max<int64_t>(1, clock_.now_seconds() - tx_started_);
      // The file is closed before the host hears of it.
      tx_file_.reset();
      host_.file_sent(tx_entry_, report);
    }
    tx_have_file_ = false;
    return -1;
  }
  (void)open_next_file();
  prepare_fname();
  return tx_have_file_ ? 0 : -1;
}

// Goes through the host's queue until a file can be sent. Entries passed over are reported to the
// host at once, except request files, which are reported when the session ends. False means the
// queue is empty and tx_have_file_ is clear. The send state is not touched here, so the caller
// must go on with prepare_fname() or choose another state.
bool JanusEngine::open_next_file() {
  tx_file_.reset();
  tx_have_file_ = false;
  OutgoingEntry entry;
  while (host_.next_file_to_send(&entry)) {
    if (names_a_request(entry.path, entry.send_as)) {
      // Its lines go as FREQPKT when the remote's batch ends.
      read_request_file(entry);
      continue;
    }
    SendReport report;
    int64_t size = 0, mtime = 0;
    if (!host_.stat_outgoing(entry.path, &size, &mtime)) {
      log_message(kColour, kMsgFlowFileNotFound, "File not found: %s", entry.path.c_str());
      report.missing = true;
      report.result = kSendDelivered;
      host_.file_sent(entry, report);
      continue;
    }
    std::unique_ptr<OutgoingFile> f = host_.open_outgoing_file(entry.path, entry.send_as);
    if (!f) {
      log_line(kColour, "? Unable to open %s", entry.path.c_str());
      report.result = kSendRefused;
      host_.file_sent(entry, report);
      continue;
    }
    if (f->size() < 0 || f->size() > kMaxLength) {
      log_line(kColour, "JS %s %" PRId64 ": longer than 2 GiB, not sent", entry.path.c_str(),
               f->size());
      report.result = kSendRefused;
      host_.file_sent(entry, report);
      continue;
    }
    tx_file_ = std::move(f);
    tx_entry_ = entry;
    tx_have_file_ = true;
    tx_name_ = entry.send_as.empty() ? base_name(entry.path) : entry.send_as;
    // Length and time come from the opened file, not from the earlier stat, so the FNAME describes
    // what read_at() will deliver.
    tx_length_ = tx_file_->size();
    tx_mtime_ = tx_file_->mtime();
    tx_pos_ = tx_start_ = tx_block_at_ = 0;
    tx_started_ = clock_.now_seconds();
    // Forgets the last file's RPOS stamp, so the first RPOS for this file is followed whatever its
    // stamp.
    tx_stamp_seen_ = false;
    return true;
  }
  return false;
}

// Builds the FNAME for the current file, or an empty one, and has the next step() send it. Each
// new FNAME gets a new number, counting down on the calling end and up on the answering end, by
// which number_differs() recognises late answers to an earlier one.
void JanusEngine::prepare_fname() {
  tx_number_ = static_cast<int16_t>(tx_number_ + (options_.calling ? -1 : 1));
  fname_.clear();
  if (tx_have_file_) {
    fname_.insert(fname_.end(), tx_name_.begin(), tx_name_.end());
    fname_.push_back(0);
    char info[64];
    // Length in decimal, time in octal: 1000 bytes with time 8 gives "1000 10 0". A negative time
    // is sent as 0.
    std::snprintf(info, sizeof info, "%lu %lo 0", static_cast<unsigned long>(tx_length_),
                  static_cast<unsigned long>(std::max<int64_t>(0, tx_mtime_)));
    fname_.insert(fname_.end(), info, info + std::strlen(info));
  }
  // Ends the file information or, without a file, stands alone as the empty name that marks the
  // end of a batch.
  fname_.push_back(0);
  tx_ = Tx::kSendFname;
  tx_timer_ = 0;
}

// Adds capabilities and number to a copy, leaving fname_ unchanged, so that a repeat after a
// timeout carries the same FNAME and number.
void JanusEngine::send_fname() {
  std::vector<uint8_t> data = fname_;
  data.push_back(our_caps_);
  put_number(data, tx_number_);
  if (tx_have_file_) {
    debug("Janus: FNAME %s (%" PRId64 " bytes) #%d", printable(tx_name_).c_str(), tx_length_,
          tx_number_);
  } else {
    debug("Janus: empty FNAME #%d", tx_number_);
  }
  (void)janus_send_packet(kFname, data, crc32_out());
}

// Sends blocks until at least 512 bytes have gone or the port is busy, so that step() gets back to
// reading soon. At 2048 bytes that is one block a call; at 128 it is four, of 132 bytes each with
// the position. Returns whether anything was done.
bool JanusEngine::send_blocks() {
  size_t sent = 0;
  // A block goes when our transmit buffer has gone to the driver and the
  // driver's queue is short: what is on its way stays small, so that going
  // back after an error costs little.
  while (tx_ == Tx::kSendBlocks && sent < 512) {
    if (port_.drain_tx(true) != kPortOk || port_.out_queue() > 2047) break;
    int64_t want = std::min<int64_t>(block_size_, tx_length_ - tx_pos_);
    // At the end of the file, or for an empty file, nothing is read and a block with only its
    // position goes out. The receiver needs it to see that the file is complete.
    int64_t got =
        want > 0 ? tx_file_->read_at(tx_pos_, buf_.data() + 4, static_cast<size_t>(want)) : 0;
    if (got < 0) {
      log_line(kColour, "JS-%s %s: read error at %" PRId64, label(), printable(tx_name_).c_str(),
               tx_pos_);
      fail("read error");
      return true;
    }
    uint32_t at = static_cast<uint32_t>(tx_pos_);
    // The position goes low byte first into the four bytes kept free before the data.
    for (int i = 0; i < 4; ++i) buf_[static_cast<size_t>(i)] = static_cast<uint8_t>(at >> (8 * i));
    debug("Sending block from %ld len=%d", static_cast<long>(tx_pos_), static_cast<int>(got));
    (void)janus_send_packet(kBlk, {buf_.data(), static_cast<size_t>(got) + 4}, crc32_out());
    // Where this block began: if no EOFACK comes, step() goes back here and repeats just the last
    // block.
    tx_block_at_ = tx_pos_;
    tx_pos_ += got;
    sent += static_cast<size_t>(got) + 4;
    host_.progress(true, tx_pos_, tx_length_);
    // A short read counts as the end of the file too. This path does not move brain_, so repeating
    // the last block without an answer cannot keep a dead session alive.
    if (tx_pos_ >= tx_length_ || got < block_size_) {
      tx_timer_ = now() + wait(kResend);
      tx_ = Tx::kWaitEofAck;
      return true;
    }
    brain_ = now() + wait(kBrainDead);
    // After a run without an RPOS the block doubles and the next run needed gets shorter. At 1024
    // bytes with threshold 10, the 11th block raises the size to 2048 and the threshold becomes 5.
    // The shortest run is 5 blocks, or 3 once nothing more is being received.
    if (block_size_ < max_block_ && ++block_count_ > threshold_) {
      block_size_ = std::min(max_block_, block_size_ * 2);
      block_count_ = 0;
      threshold_ = std::max(rx_ == Rx::kDone ? 3 : 5, threshold_ / 2);
    }
  }
  return sent > 0;
}

// Closes and reports the current file, then moves on to the next. had is true when the remote
// answered the FNAME with a negative position: no bytes are counted and no OK line is logged.
void JanusEngine::file_delivered(bool had) {
  SendReport report;
  report.result = kSendDelivered;
  report.skipped = had;
  report.length = tx_length_;
  report.start = tx_start_;
  // Must be asked while the file is still open; it is closed further down.
  report.changed = !had && tx_file_ && !tx_file_->unchanged();
  int64_t now_s = clock_.now_seconds();
  // The seconds may start again at midnight. A start at 86390 with the time now 10 becomes -10,
  // which gives 20 seconds.
  if (tx_started_ > now_s) tx_started_ -= 86400;
  report.seconds = std::max<int64_t>(1, now_s - tx_started_);
  report.bytes = had ? 0 : tx_length_ - tx_start_;
  if (!had) {
    char resume[80] = "";
    if (tx_start_ > 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(tx_start_));
    }
    // The percentage takes ten bits to a byte, so a line carries speed / 10 bytes a second: 3192
    // cps at 33600 is 3192000 / 33600 = 95.
    int64_t cps = report.bytes / report.seconds;
    int eff =
        options_.connect_speed > 0 ? static_cast<int>(cps * 1000 / options_.connect_speed) : 0;
    log_line(kColour, "JS-%s %s %ld%s OK: %ld:%02ld, %ld cps, %d%%.", label(),
             printable(tx_name_).c_str(), static_cast<long>(tx_length_), resume,
             static_cast<long>(report.seconds / 60), static_cast<long>(report.seconds % 60),
             static_cast<long>(cps), eff);
  }
  tx_file_.reset();
  tx_have_file_ = false;
  host_.file_sent(tx_entry_, report);
  (void)janus_next_file(1);
}

// ---------------------------------------------------------------- the loop

bool JanusEngine::step() {
  // Tells janus_session() whether anything was sent or read; only if not does it wait for input.
  bool busy = false;
  if (options_.chat_agreed) send_chat();
  // An expired timer turns a waiting state back into its sending state, and the code below sends
  // again in the same step. A timer of 0 is not running.
  if (tx_timer_ != 0 && now() >= tx_timer_) {
    tx_timer_ = 0;
    if (tx_ == Tx::kWaitFnack) {
      tx_ = Tx::kSendFname;
    } else if (tx_ == Tx::kWaitEofAck) {
      tx_pos_ = tx_block_at_;
      tx_ = Tx::kSendBlocks;
    } else if (tx_ == Tx::kWaitFrNakAck) {
      tx_ = Tx::kSendFreqNak;
    }
  }
  if (tx_ == Tx::kSendFname) {
    send_fname();
    tx_timer_ = now() + wait(kResend);
    tx_ = Tx::kWaitFnack;
    busy = true;
  } else if (tx_ == Tx::kSendBlocks) {
    busy = send_blocks();
  } else if (tx_ == Tx::kSendFreqNak) {
    (void)janus_send_packet(kFreqNak, {}, crc32_out());
    tx_timer_ = now() + wait(kResend);
    tx_ = Tx::kWaitFrNakAck;
    busy = true;
  }
  // A read error in send_blocks() ends the session, so no more packets are handled.
  if (failed_) return busy;
  // At most 64 packets a step, so that heavy incoming traffic does not hold up our own sending.
  for (int n = 0; n < 64 && !failed_ && !halted_; ++n) {
    int type = janus_read_packet(false);
    if (type == kNoPacket) break;
    busy = true;
    if (type == kCarrierGone) {
      fail("carrier lost");
      break;
    }
    // A damaged packet has no data worth passing on, so its handler gets an empty span.
    on_packet(type, type == kBadPacket ? std::span<const uint8_t>{} : decoder_.data());
  }
  return busy;
}

// Runs the session from the first FNAME to the last report and returns 0 if it went well,
// otherwise -1.
int JanusEngine::janus_session() {
  brain_ = now() + wait(kBrainDead);
  tx_ = Tx::kSendFname;
  rx_ = Rx::kWaitFname;
  decoder_.reset();
  // Has to come before the first step(), as the remote's empty FNAME is answered with a request
  // only if one is loaded by then.
  collect_requests();
  (void)janus_next_file(0);
  for (;;) {
    if (host_.abort_requested()) {
      fail("aborted by the operator");
    } else if (port_.carrier() == kNoCarrier) {
      fail("carrier lost");
    } else if (now() >= brain_) {
      fail_message(kMsgJanusNoProgress, "Janus: no progress, session ended");
    }
    if (failed_ || halted_) break;
    bool busy = step();
    // Tested again because step() can set either flag. After the remote's HALT our HALTACKs have
    // already gone, so janus_end() is not needed.
    if (failed_ || halted_) break;
    if (tx_ == Tx::kDone && rx_ == Rx::kDone) {
      janus_end(shared_caps_);
      break;
    }
    if (!busy) {
      // A failed wait may return at once; the sleep keeps the loop from spinning.
      if (port_.wait_input(10) == kPortFailed) clock_.sleep_ms(10);
    }
  }
  // A line lost after the last answer still leaves a good session.
  bool ok = session_ok();
  // Only a failed session throws away what is queued; after a good one the last HALTACKs may still
  // be on their way out.
  if (failed_ || !ok) {
    (void)port_.purge_out();
    (void)port_.purge_in();
  }
  if (!ok) on_failure();
  // The request lists went (or stay for the next session).
  const bool requests_sent = ok && request_next_ >= requests_.size();
  // The lists count as delivered only if request_next_ has passed the last request, that is, each
  // was answered by a file or a FREQNAK. One unanswered request makes all of them kSendFailed.
  for (const OutgoingEntry& e : request_entries_) {
    SendReport report;
    report.result = requests_sent ? kSendDelivered : kSendFailed;
    host_.file_sent(e, report);
  }
  request_entries_.clear();
  host_.request_session_end();
  return ok ? 0 : -1;
}

// Everything must have been received. On the send side it is enough that only our empty FNAME
// lacks an answer, since by then no file of ours is under way.
bool JanusEngine::session_ok() const {
  if (rx_ != Rx::kDone) return false;
  if (tx_ == Tx::kDone) return true;
  return !tx_have_file_ && (tx_ == Tx::kSendFname || tx_ == Tx::kWaitFnack);
}

// Logs the first reason only and sets the flag. It does not stop anything by itself: the caller
// has to return, and the loops end when they see failed_.
void JanusEngine::fail(const char* why) {
  if (failed_) return;
  failed_ = true;
  log_line(kColour, "Janus: %s", why);
}

void JanusEngine::fail_message(int message, const char* fallback) {
  if (failed_) return;
  failed_ = true;
  log_message(kColour, message, "%s", fallback);
}

// Logs and reports what was under way in each direction. The send line comes first because
// janus_next_file(2) then closes the file and clears the flag it depends on.
void JanusEngine::on_failure() {
  char resume[80] = "";
  if (tx_have_file_ && tx_file_) {
    if (tx_start_ > 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(tx_start_));
    }
    log_message(kColour, kMsgJanusSendFailed, "JS-%s %s %ld%s failed at %ld", label(),
                printable(tx_name_).c_str(), static_cast<long>(tx_length_), resume,
                static_cast<long>(tx_pos_));
  }
  (void)janus_next_file(2);
  // An open incoming file means its reception was cut off.
  if (in_file_) {
    resume[0] = 0;
    if (rx_report_.start > 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(rx_report_.start));
    }
    log_message(kColour, kMsgJanusReceiveFailed, "JR-%s %s %ld%s failed at %ld", label(),
                printable(rx_report_.name).c_str(), static_cast<long>(rx_report_.length), resume,
                static_cast<long>(rx_pos_));
    IncomingEnd end = rx_skipped_ ? IncomingEnd::kSkipped : IncomingEnd::kIncomplete;
    (void)in_file_->close(end, rx_mtime_);
    rx_report_.end = end;
    // A skip moved rx_pos_ to the end of the file without data being written, so the start is
    // reported instead and the byte count comes to 0.
    rx_report_.position = rx_skipped_ ? rx_report_.start : rx_pos_;
    rx_report_.bytes = std::max<int64_t>(0, rx_report_.position - rx_report_.start);
    rx_report_.seconds = std::max<int64_t>(1, clock_.now_seconds() - rx_started_);
    in_file_.reset();
    host_.file_received(rx_report_);
  }
  log_message(kColour, kMsgJanusSessionFailed,
              "Janus session failed (receive state %d, send state %d)", static_cast<int>(rx_),
              static_cast<int>(tx_));
}

// Repeats HALT until the remote answers with HALT or HALTACK, the carrier goes, or a limit is
// reached. Nothing received here reaches on_packet(), so files are finished by this point.
void JanusEngine::janus_end(uint8_t capabilities) {
  const bool crc32 = (capabilities & kCanCrc32) != 0;
  (void)janus_send_packet(kHalt, {}, crc32);
  const int64_t give_up = now() + wait(kEndTotal);
  int64_t deadline = now() + wait(kPacketTimeout);
  int quiet = 0;
  for (;;) {
    if (port_.carrier() == kNoCarrier) return;
    if (now() >= give_up) break;
    int type = janus_read_packet(false);
    if (type == kCarrierGone) return;
    if (type == kHalt || type == kHaltAck) break;
    // Damaged packets count as quiet turns as well, and the third one ends the wait. HALT is
    // repeated only after a real timeout, not for each damaged packet.
    if (type == kBadPacket || (type == kNoPacket && now() >= deadline)) {
      if (++quiet >= 3) break;
      deadline = now() + wait(kPacketTimeout);
      if (type == kNoPacket) (void)janus_send_packet(kHalt, {}, crc32);
      continue;
    }
    if (type == kNoPacket) {
      if (port_.wait_input(10) == kPortFailed) clock_.sleep_ms(10);
      continue;
    }
    // Anything else: the remote has not seen our HALT yet.
    quiet = 0;
    deadline = now() + wait(kPacketTimeout);
    (void)janus_send_packet(kHalt, {}, crc32);
  }
  // A HALTACK is not acknowledged, so ten copies go out in the hope that one arrives intact.
  for (int i = 0; i < 10 && port_.carrier() != kNoCarrier; ++i) {
    (void)janus_send_packet(kHaltAck, {}, crc32);
  }
  // wait(50) is in hundredths, and times 10 it is milliseconds: half a second at 100 percent for
  // the last packets to leave before the caller goes on.
  clock_.sleep_ms(static_cast<int>(std::max<int64_t>(1, wait(50)) * 10));
}

// ----------------------------------------------------------------- packets

void JanusEngine::on_packet(int type, std::span<const uint8_t> data) {
  switch (type) {
    case kFname:
      on_fname(data);
      break;
    case kFnack:
      on_fnack(data);
      break;
    case kBlk:
      on_blk(data, false);
      break;
    // Any damaged packet may have been a block, so on_blk() treats it as one and asks for a resend
    // if a file is being received.
    case kBadPacket:
      on_blk(data, true);
      break;
    case kRpos:
      on_rpos(data);
      break;
    case kEofAck:
      on_eofack();
      break;
    case kHalt:
      // The remote ends the session; its own end waits for our answer.
      halted_ = true;
      for (int i = 0; i < 10 && port_.carrier() != kNoCarrier; ++i) {
        (void)janus_send_packet(kHaltAck, {}, crc32_out());
      }
      break;
    // Nothing to do: our own HALTs are sent from janus_end(), which reads the answers itself.
    case kHaltAck:
      break;
    case kFreq:
      on_freq(data);
      break;
    case kFreqNak:
      // No (more) files for the current request: the next one.
      if (request_pending_) {
        // Clearing the flag keeps a repeated FREQNAK from skipping a second request; the repeat is
        // still acknowledged.
        request_pending_ = false;
        ++request_next_;
      }
      (void)janus_send_packet(kFrNakAck, {}, crc32_out());
      break;
    case kFrNakAck:
      // With the FREQNAK settled, a new FNAME goes out. If it is empty, the remote can answer with
      // its next request or with an FNACK that ends the batch.
      if (tx_ == Tx::kWaitFrNakAck) (void)janus_next_file(1);
      break;
    case kChat:
      on_chat(data);
      break;
    default:
      debug("Janus: packet type 0x%02x ignored", type);
      break;
  }
}

// A packet without a number does not differ, so a remote that sends none is still understood.
bool JanusEngine::number_differs(std::span<const uint8_t> tail) const {
  int16_t number = 0;
  return get_number(tail, &number) && number != tx_number_;
}

// The data is a position of four bytes, a capability byte, then the file number from byte 5; the
// last two may be missing.
void JanusEngine::on_fnack(std::span<const uint8_t> data) {
  if (tx_ != Tx::kWaitFnack) return;
  int32_t pos = 0;
  if (!get_long(data, 0, &pos)) {
    debug("%s", "Janus: short FNACK ignored");
    return;
  }
  if (data.size() > 5 && number_differs(data.subspan(5))) {
    debug("Janus: FNACK for another file ignored (ours #%d)", tx_number_);
    return;
  }
  // Both sides' capabilities together; without the byte nothing is shared, and so no CRC-32.
  shared_caps_ = data.size() > 4 ? static_cast<uint8_t>(our_caps_ & data[4]) : 0;
  tx_timer_ = 0;
  // This answers our empty FNAME, so the position does not matter and our sending is done.
  if (!tx_have_file_) {
    tx_ = Tx::kDone;
    return;
  }
  if (pos < 0) {
    log_message(kColour, kMsgJanusSkippedByRemote, "JS-%s %s skipped by the remote", label(),
                printable(tx_name_).c_str());
    file_delivered(true);
    return;
  }
  // A position past the end cannot belong to this file, so it is sent from the start.
  if (pos > tx_length_) pos = 0;
  tx_pos_ = tx_start_ = tx_block_at_ = pos;
  if (pos > 0) {
    log_message(kColour, kMsgJanusSendingFrom, "Sending %s from %ld", printable(tx_name_).c_str(),
                static_cast<long>(pos));
  }
  // The time starts again here, leaving the wait for the FNACK out of the speed figures.
  tx_started_ = clock_.now_seconds();
  tx_ = Tx::kSendBlocks;
}

void JanusEngine::on_rpos(std::span<const uint8_t> data) {
  if ((tx_ != Tx::kSendBlocks && tx_ != Tx::kWaitEofAck) || !tx_file_) return;
  int32_t pos = 0, stamp = 0;
  if (!get_long(data, 0, &pos) || !get_long(data, 4, &stamp)) return;
  debug("received RPOS: time %lx (our %lx) pos %ld", static_cast<unsigned long>(stamp),
        static_cast<unsigned long>(tx_stamp_), static_cast<long>(pos));
  // A position we have not reached yet is ignored, except the end of the file: a receiver that
  // skips the rest asks for exactly that.
  if (pos > tx_length_ || (pos != tx_length_ && pos > tx_pos_)) return;
  // The receiver repeats its RPOS with the same stamp during one run of errors. Following each
  // copy would send the same data again and again.
  if (tx_stamp_seen_ && stamp == tx_stamp_) return;
  tx_stamp_seen_ = true;
  tx_stamp_ = stamp;
  if (pos < 0) {
    // The receiver gives the file up (-2) or names no position: the session
    // ends and the file stays for the next one.
    fail(pos == -2 ? "the remote ends the session" : "the remote asked for a negative position");
    return;
  }
  // The end was named while our last block began more than 2048 bytes, the largest block, before
  // it, so the remote cannot be asking for the tail we just sent. With length 100000 and the last
  // block at 40000, the remote wants no more. The block size is then left alone, and send_blocks()
  // sends an empty block at the end.
  const bool delivered = pos == tx_length_ && tx_length_ - tx_block_at_ > 2048;
  if (delivered) {
    log_message(kColour, kMsgJanusRemoteHasFile, "%s", "Remote has the file already");
  } else {
    log_message(kColour, kMsgJanusResendFrom, "Remote asks to resend from %ld",
                static_cast<long>(pos));
    // Errors halve the block, down to 64 bytes, and lengthen the run needed to grow again: from
    // 2048 with threshold 5 it goes to 1024 and min(20, 11) = 11.
    if (block_size_ >= 128) block_size_ /= 2;
    block_count_ = 0;
    threshold_ = std::min(20480 / block_size_, threshold_ * 2 + 1);
  }
  tx_pos_ = pos;
  tx_ = Tx::kSendBlocks;
  tx_timer_ = 0;
}

void JanusEngine::on_eofack() {
  if (tx_ == Tx::kWaitEofAck) {
    tx_timer_ = 0;
    file_delivered(false);
  } else if (tx_ == Tx::kWaitFnack) {
    // An EOFACK here is a repeat for the previous file, so the FNAME goes out again at once
    // instead of waiting for the timer.
    tx_ = Tx::kSendFname;
  }
}

// The data is the request line, a NUL, a capability byte, then the number of the empty FNAME it
// answers. A request is ignored while a file of ours is being sent.
void JanusEngine::on_freq(std::span<const uint8_t> data) {
  if (tx_have_file_) return;
  size_t nul = 0;
  while (nul < data.size() && data[nul] != 0) ++nul;
  if (nul + 2 <= data.size() && number_differs(data.subspan(nul + 2))) {
    debug("%s", "Janus: FREQPKT for another batch end ignored");
    return;
  }
  // Only the answering end serves requests. In the FREQNAK states a repeated request falls
  // through, so it gets another FREQNAK but is not served twice.
  if (!options_.calling && (tx_ == Tx::kWaitFnack || tx_ == Tx::kDone)) {
    std::string line(reinterpret_cast<const char*>(data.data()), nul);
    debug("Janus: request from the remote: %s", masked_request(line).c_str());
    host_.serve_request_line(line, first_request_);
    first_request_ = false;
    if (open_next_file()) {
      prepare_fname();  // the FNAME of the first file found
      return;
    }
  }
  // Nothing was found or may be served: step() sends the FREQNAK and repeats it until it is
  // acknowledged.
  tx_timer_ = 0;
  tx_ = Tx::kSendFreqNak;
}

void JanusEngine::send_chat() {
  std::string text = host_.take_chat_output();
  if (!text.empty()) chat_open_ = true;  // our operator chats: the remote's text is shown
  while (!text.empty()) {
    // Long text goes in pieces of at most 90 bytes, each with a NUL behind it. Chat packets are
    // not acknowledged or repeated.
    size_t n = std::min<size_t>(text.size(), 90);
    std::vector<uint8_t> data(text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
    data.push_back(0);
    (void)janus_send_packet(kChat, data, crc32_out());
    text.erase(0, n);
  }
}

void JanusEngine::on_chat(std::span<const uint8_t> data) {
  size_t n = 0;
  while (n < data.size() && data[n] != 0) ++n;
  std::vector<uint8_t> shown;
  for (size_t i = 0; i < n; ++i) {
    // An ENQ opens the chat and is left out of the text. The test on chat_open_ comes after the
    // loop, so text in the same packet as the ENQ is shown.
    if (data[i] == 0x05) {
      chat_open_ = true;
    } else {
      shown.push_back(data[i]);
    }
  }
  // The remote's text is shown once a chat was asked for (ENQ) or begun.
  if (!options_.chat_agreed || !chat_open_) return;
  if (!shown.empty()) host_.chat_input(shown);
}

// --------------------------------------------------------------- receiving

void JanusEngine::send_fnack(int32_t position) {
  // Same layout as on_fnack() reads: position, capabilities, number. The number is the one from
  // the remote's FNAME, so it can match the answer to its file.
  std::vector<uint8_t> data;
  put_long(data, position);
  data.push_back(shared_caps_);
  put_number(data, rx_number_);
  // An FNACK goes out in the form the shared capabilities name.
  (void)janus_send_packet(kFnack, data, crc32_out());
}

// Needs request_next_ to be within the list. There is no timer: the remote repeats its empty FNAME
// until answered, and each repeat brings the request out again. request_next_ moves only when a
// file or a FREQNAK comes back.
void JanusEngine::send_request() {
  std::vector<uint8_t> data(requests_[request_next_].begin(), requests_[request_next_].end());
  data.push_back(0);
  data.push_back(our_caps_);
  put_number(data, rx_number_);
  log_message(kColour, kMsgJanusRequest, "Janus/%s request: %s", label(),
              masked_request(requests_[request_next_]).c_str());
  request_pending_ = true;
  (void)janus_send_packet(kFreq, data, crc32_out());
}

void JanusEngine::on_fname(std::span<const uint8_t> data) {
  size_t nul = 0;
  while (nul < data.size() && data[nul] != 0) ++nul;
  const bool end = nul == 0;
  // The capabilities and the file number follow the name (and, for a file,
  // its length and time).
  size_t caps_at = nul + 1;
  // For "a.zip" with "1000 10 0" the name's NUL is at 5 and the second NUL at 15, so the
  // capabilities are at 16 and the number starts at 17. An empty FNAME has them at 1 and 2.
  if (!end) {
    size_t info_end = caps_at;
    while (info_end < data.size() && data[info_end] != 0) ++info_end;
    caps_at = info_end + 1;
  }
  int16_t number = 0;
  const bool numbered = caps_at < data.size() && get_number(data.subspan(caps_at + 1), &number);
  // While a file is being received, an FNAME can only be answered as a repeat, and only until a
  // block arrives, which shows that the sender has our FNACK.
  if (rx_ == Rx::kBlocks) {
    if (!rx_got_block_ && (!numbered || !rx_number_seen_ || number == rx_number_)) {
      send_fnack(rx_answer_);  // the remote repeats the FNAME we answered
    }
    return;
  }
  shared_caps_ = caps_at < data.size() ? static_cast<uint8_t>(our_caps_ & data[caps_at]) : 0;
  rx_number_ = numbered ? number : 0;
  rx_number_seen_ = numbered;
  if (end) {
    if (rx_ == Rx::kWaitFname && request_next_ < requests_.size()) {
      send_request();  // the empty FNAME stays unanswered until no requests are left
      return;
    }
    request_pending_ = false;
    if (rx_ == Rx::kWaitFname && !tx_have_file_ && (tx_ == Tx::kWaitFnack || tx_ == Tx::kDone) &&
        open_next_file()) {
      // Files made during the session go first; the remote repeats its FNAME.
      prepare_fname();
      return;
    }
    // A repeated empty FNAME comes through here again and gets the same answer. One with a name
    // can still start a file after kDone.
    rx_ = Rx::kDone;
    rx_answer_ = -1;
    send_fnack(-1);
    return;
  }
  // The first file answers the pending request. Clearing the flag keeps further files for the same
  // request from moving past the next one.
  if (request_pending_) {
    request_pending_ = false;
    ++request_next_;
  }
  std::string name(reinterpret_cast<const char*>(data.data()), nul);
  unsigned long length = 0, mtime = 0;
  std::string info;
  if (nul + 1 < data.size()) {
    const char* p = reinterpret_cast<const char*>(data.data()) + nul + 1;
    // Bounded by the packet's size, since the data may end without a NUL.
    info.assign(p, strnlen(p, data.size() - nul - 1));
  }
  if (std::sscanf(info.c_str(), "%lu %lo", &length, &mtime) < 1 ||
      length > static_cast<unsigned long>(kMaxLength)) {
    log_line(kColour, "JR-%s %s: malformed file information \"%s\"", label(),
             printable(name).c_str(), printable(info).c_str());
    fail("malformed FNAME");
    return;
  }
  rx_report_ = ReceiveReport{};
  rx_report_.name = name;
  rx_report_.length = static_cast<int64_t>(length);
  rx_mtime_ = static_cast<int64_t>(mtime);
  rx_skipped_ = false;
  rx_got_block_ = false;
  debug("Janus: FNAME %s (%lu bytes) (J%s)", printable(name).c_str(), length, label());
  IncomingDecision decision = host_.decide_incoming(name, rx_report_.length, rx_mtime_);
  if (decision.action != IncomingDecision::kReceive) {
    // Janus cannot put a file off: a file we may not take now ends the
    // session, and the sender keeps it.
    log_line(kColour, "JR-%s %s refused", label(), printable(name).c_str());
    fail("file refused");
    return;
  }
  // The length test keeps a new empty file out of this branch, as its offset 0 would equal its
  // length 0.
  if (decision.complete || (rx_report_.length > 0 && decision.offset == rx_report_.length)) {
    log_message(kColour, kMsgJanusAlreadyReceived, "JR-%s %s %ld already received", label(),
                printable(name).c_str(), static_cast<long>(length));
    rx_report_.path = decision.path;
    rx_report_.already_complete = true;
    rx_report_.end = IncomingEnd::kComplete;
    rx_report_.start = rx_report_.position = rx_report_.length;
    host_.file_received(rx_report_);
    rx_ = Rx::kWaitFname;
    rx_answer_ = -1;
    send_fnack(-1);
    return;
  }
  in_file_ = host_.open_incoming_file(decision);
  if (!in_file_) {
    log_line(kColour, "JR-%s %s: cannot be opened", label(), printable(name).c_str());
    fail("cannot open the incoming file");
    return;
  }
  rx_report_.path = decision.path;
  rx_report_.start = rx_report_.position = decision.offset;
  rx_pos_ = decision.offset;
  rx_started_ = clock_.now_seconds();
  // Starts without a run of errors, so the first bad block brings an RPOS at once.
  rpos_sent_at_ = -1;
  rpos_count_ = 0;
  rpos_last_bad_ = -1;
  if (decision.offset > 0) {
    log_message(kColour, kMsgJanusResuming, "Resuming %s from %ld", printable(name).c_str(),
                static_cast<long>(decision.offset));
  }
  rx_ = Rx::kBlocks;
  // Kept so that a repeated FNAME gets the same position again.
  rx_answer_ = static_cast<int32_t>(decision.offset);
  send_fnack(rx_answer_);
}

// Closes the file, logs it and only then sends the EOFACK, because the sender takes that as
// delivery. If the file cannot be stored, no EOFACK goes out and the session fails.
void JanusEngine::finish_incoming() {
  const IncomingEnd end = rx_skipped_ ? IncomingEnd::kSkipped : IncomingEnd::kComplete;
  bool ok = in_file_->close(end, rx_mtime_);
  rx_report_.end = end;
  rx_report_.position = rx_pos_;
  if (end == IncomingEnd::kComplete && !ok) {
    rx_report_.end = IncomingEnd::kIncomplete;
    in_file_.reset();
    log_message(kColour, kMsgJanusReceiveFailed, "JR-%s %s %ld%s failed at %ld", label(),
                printable(rx_report_.name).c_str(), static_cast<long>(rx_report_.length), "",
                static_cast<long>(rx_pos_));
    host_.file_received(rx_report_);
    fail("the received file could not be stored");
    return;
  }
  // Asked before the file object goes; a path given here replaces the one from the decision.
  std::string stored = in_file_->stored_path();
  if (!stored.empty()) rx_report_.path = stored;
  in_file_.reset();
  int64_t now_s = clock_.now_seconds();
  if (rx_started_ > now_s) rx_started_ -= 86400;
  rx_report_.seconds = std::max<int64_t>(1, now_s - rx_started_);
  rx_report_.bytes = rx_skipped_ ? 0 : rx_pos_ - rx_report_.start;
  char resume[80] = "";
  if (rx_report_.start > 0) {
    char word[40];
    format_message(word, sizeof word, kMsgFrom, "%s", "from");
    std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(rx_report_.start));
  }
  char result[40] = "OK";
  if (rx_skipped_) format_message(result, sizeof result, kMsgSkippedWord, "%s", "skipped");
  int64_t cps = rx_report_.bytes / rx_report_.seconds;
  int eff = options_.connect_speed > 0 ? static_cast<int>(cps * 1000 / options_.connect_speed) : 0;
  log_line(kColour, "JR-%s %s %ld%s %s: %ld:%02ld, %ld cps, %d%%.", label(),
           printable(rx_report_.name).c_str(), static_cast<long>(rx_report_.length), resume, result,
           static_cast<long>(rx_report_.seconds / 60), static_cast<long>(rx_report_.seconds % 60),
           static_cast<long>(cps), eff);
  (void)janus_send_packet(kEofAck, {}, crc32_out());
  rx_ = Rx::kWaitFname;
  // From now on a block that arrives between files is a repeat, and on_blk() answers it with
  // another EOFACK.
  rx_finished_one_ = true;
  host_.file_received(rx_report_);
}

// Takes only the block that starts exactly at rx_pos_, so the file is written without gaps or
// overlaps. Anything else leads to an RPOS naming the position wanted.
void JanusEngine::on_blk(std::span<const uint8_t> data, bool bad) {
  if (rx_ == Rx::kWaitFname) {
    // The remote missed our EOFACK.
    if (!bad && rx_finished_one_) (void)janus_send_packet(kEofAck, {}, crc32_out());
    return;
  }
  if (rx_ != Rx::kBlocks) return;
  if (host_.take_skip_request() && !rx_skipped_) {
    log_message(kColour, kMsgJanusSkipRest, "%s", "Janus: skipping the rest of the file");
    rx_skipped_ = true;
    // Moving the position to the end makes the sender's next block a mismatch, so the RPOS below
    // asks for the end. The sender then sends an empty block there, and that finishes the file.
    rx_pos_ = rx_report_.length;
  }
  int32_t at = -1;
  // A block too short to hold its position counts as damaged.
  if (!bad && !get_long(data, 0, &at)) bad = true;
  std::span<const uint8_t> block = bad ? std::span<const uint8_t>{} : data.subspan(4);
  // A block that would run past the announced length is refused even at the right position.
  if (!bad && at == rx_pos_ && rx_pos_ + static_cast<int64_t>(block.size()) <= rx_report_.length &&
      (!rx_skipped_ || block.empty() || at == rx_report_.length)) {
    brain_ = now() + wait(kBrainDead);
    rpos_count_ = 0;
    rpos_sent_at_ = -1;
    rpos_last_bad_ = -1;
    rx_got_block_ = true;
    if (!rx_skipped_ && !block.empty()) {
      if (!in_file_->write(block)) {
        log_line(kColour, "JR-%s %s: write error at %ld", label(),
                 printable(rx_report_.name).c_str(), static_cast<long>(rx_pos_));
        fail("write error");
        return;
      }
      rx_pos_ += static_cast<int64_t>(block.size());
      rx_report_.position = rx_pos_;
      host_.progress(false, rx_pos_, rx_report_.length);
    }
    // Outside the test for data, so that an empty block at the end completes an empty or skipped
    // file.
    if (rx_pos_ == rx_report_.length) finish_incoming();
    return;
  }
  // A damaged packet, or a block at another position than ours.
  if (!bad) {
    rx_got_block_ = true;
    // Waiting for 4096, blocks at 6144 and 8192 belong to one run; another at 6144 shows the
    // sender has gone back and is wrong again, so a new RPOS goes out without delay.
    if (rpos_last_bad_ >= 0 && at < rpos_last_bad_) {
      rpos_count_ = 0;  // the sender went back: a new run of errors
      rpos_sent_at_ = -1;
    }
    rpos_last_bad_ = at;
  }
  // Blocks already on the line keep arriving after an error, so within a run an RPOS goes out at
  // most every five seconds at 100 percent.
  if (rpos_sent_at_ >= 0 && now() - rpos_sent_at_ < wait(kRposInterval)) return;
  const int64_t speed = options_.connect_speed > 0 ? options_.connect_speed : 33600;
  // After 7 copies, or more on a slow line (43300 / 2400 = 18), the count starts again at 1. That
  // brings a new stamp, which a sender that has already followed the old one will act on.
  if (++rpos_count_ > std::max<int64_t>(7, 43300 / speed)) rpos_count_ = 1;
  if (rpos_count_ == 1) {
    // A new stamp for each run, so that the sender follows each run once.
    rpos_stamp_ = std::max(static_cast<int32_t>(clock_.now_seconds()), rpos_stamp_ + 1);
  }
  rpos_sent_at_ = now();
  std::vector<uint8_t> rpos;
  put_long(rpos, static_cast<int32_t>(rx_pos_));
  put_long(rpos, rpos_stamp_);
  debug("sent RPOS: time %lx pos %ld", static_cast<unsigned long>(rpos_stamp_),
        static_cast<long>(rx_pos_));
  (void)janus_send_packet(kRpos, rpos, crc32_out());
  log_message(kColour, kMsgJanusBadBlock, "Janus: %s %ld, expected %ld",
              bad ? "Bad CRC" : "Bad pos", static_cast<long>(bad ? 0 : at),
              static_cast<long>(rx_pos_));
}

}  // namespace korvex
