/*
 * Runs file transfers in both directions at once over one port, with the sender's state in tx_ and
 * the receiver's in rx_. hydra_session takes entries from the host and passes them to
 * hydra_transfer, which prepares one file, or the end of the batch, and calls run. Each round of
 * run decodes the bytes that came in, hands whole packets to on_packet, checks the receiver's
 * timer, sends device packets and lets tx_step act on the state the handlers left. A call to fail
 * sets failed_, which ends run and makes later transfers return at once.
 */
#include "protocols/hydra_engine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log_sink.h"
#include "lang/message_names.h"
#include "protocols/transfer_log.h"

namespace korvex {

using namespace hydra;

namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr int kMaxRetries = 10;
// Waits are in hundredths of a second, so this is 120 seconds. Packets that show progress push
// brain_timer_ this far ahead; run gives up when it is reached.
constexpr int64_t kBrainDead = 120 * 100;
constexpr int64_t kIdleWait = 20 * 100;
constexpr int64_t kStartWait = 5 * 100;
// Longest file offered; positions on the line are signed 32-bit.
constexpr int64_t kMaxLength = 0x7FFFFFFF;

// Both kinds of slash separate, whatever the platform: "out/a.bin" gives "a.bin". A path that ends
// in a slash gives an empty name.
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An offered name as a log line may show it: control bytes as '?', cut.
std::string printable(const std::string& name) {
  std::string s = name.substr(0, 60);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

// The name in 8.3 form, lower case: the first eight characters of the base
// and the first three of the extension.
std::string short_name(const std::string& name) {
  size_t dot = name.find_last_of('.');
  std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::string out = base.substr(0, 8);
  if (!ext.empty()) out += "." + ext.substr(0, 3);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // With an extension, the dot in front of it is the one that stays; others become underscores,
    // as 8.3 allows one dot. "Report.final.TXT" is cut to "Report.f.TXT" and comes out as
    // "report_f.txt".
    if (c == '.' && &c != &out[out.size() - ext.substr(0, 3).size() - 1]) c = '_';
  }
  return out;
}

// Block sizes proposed on errors: up to the next of 64 .. 1024.
int round_block(int size) {
  // 300 gives 512. Sizes above 1024 fall through to 1024, and zero or less gives 64.
  for (int b : {64, 128, 256, 512, 1024}) {
    if (size <= b) return b;
  }
  return 1024;
}

// Reads exactly eight hex digits at offset. Too short a text or another character gives false and
// leaves *value as it was, so callers preset it. The 32 bits are taken as signed: "ffffffff" gives
// -1, which is why on_finfo tests for a negative length.
bool parse_hex(std::span<const uint8_t> text, size_t offset, int64_t* value) {
  if (text.size() < offset + 8) return false;
  uint32_t v = 0;
  for (size_t i = offset; i < offset + 8; ++i) {
    uint8_t c = text[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// The NUL-terminated fields of a packet (at most `count`).
std::vector<std::string> fields(std::span<const uint8_t> data, size_t count) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < data.size() && out.size() < count; ++i) {
    // Only a NUL completes a field, so text after the last NUL is dropped rather than returned as
    // a cut field.
    if (data[i] == 0) {
      out.emplace_back(reinterpret_cast<const char*>(data.data()) + start, i - start);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

HydraEngine::HydraEngine(PortVector& port, Clock& clock, TransferHost& host,
                         HydraOptions options)
    : port_(port), clock_(clock), host_(host), options_(std::move(options)) {
  int64_t speed = options_.connect_speed;
  // About the seconds that 40960 bits take, held between 10 and 60: speed 2400 gives 17 seconds,
  // 300 would give 136 and is cut to 60, 9600 would give 4 and is raised to 10. An unknown speed
  // takes 10.
  int64_t t = speed > 0 ? 40960 / speed : 10;
  timeout_ = std::clamp<int64_t>(t, 10, 60) * 100;
  if (speed > 0 && speed < 2400) {
    start_block_ = 256;
    // Speed 1200 allows blocks up to 512; at 300 the formula gives 128 and the lower bound of 256
    // holds.
    max_block_ = std::max<int>(256, static_cast<int>(speed / 300 * 128));
  } else {
    start_block_ = 512;
    max_block_ = 2048;
  }
  block_size_ = start_block_;
  rx_last_block_ = start_block_;

  can_ = kXon | kTln | kCtl | kHic | kHi8 | kBrk | kAsc | kUue | kC32 | kDev | kNfi;
  // Each role shows its own echo marker; on_init looks for the opposite one in the remote's list
  // before it turns echo protection on.
  can_ |= options_.calling ? kEpo : kEpi;
  bool ec = options_.link == LinkClass::kErrorCorrected;
  // Smart mode gives up CRC-32 when the link already corrects errors.
  if (options_.crc32 == Crc32Mode::kNever || (options_.crc32 == Crc32Mode::kSmart && ec)) {
    can_ &= ~kC32;
  }
  if (!options_.chat_agreed) can_ &= ~kDev;
  // A given want replaces the defaults below as a whole; either way it is cut down afterwards to
  // what we can do.
  if (options_.want != 0) {
    want_ = options_.want;
  } else {
    want_ = kC32 | kDev;
    if (!options_.direct_xon) want_ |= kXon;
    if (!options_.direct_tln) want_ |= kTln;
  }
  want_ &= can_;
  // These five are not asked for in INIT and are not demanded of the remote. on_init adds them to
  // the wishes itself, so they are used whenever both sides can.
  want_ &= ~(kAsc | kUue | kC32 | kDev | kNfi);
  tx_window_ = options_.tx_window;
  rx_window_ = options_.rx_window;
  // The answering side of a half-duplex link takes turns from the start;
  // the calling side once data comes in.
  turns_ = options_.half_duplex && !options_.calling;
  block_.resize(static_cast<size_t>(max_block_));
}

int64_t HydraEngine::wait(int64_t hundredths) const {
  // At least 1, so a small percentage cannot turn a wait into one that is over at once. With 20
  // percent, 1000 becomes 200.
  return std::max<int64_t>(1, hundredths * options_.wait_percent / 100);
}

void HydraEngine::debug(const char* format, ...) {
  if (!options_.debug) return;
  va_list args;
  va_start(args, format);
  log_line_v(kColour, format, args);
  va_end(args);
}

// The encoding follows link_options_, so callers that need the plain form set it to 0 around the
// call. With echo protection on, the calling side ends its packets with a letter of its own,
// except START and INIT; is_echo relies on that. A failed write is only logged: the packet then
// counts as lost, and the timers of the state that sent it bring the repeat.
void HydraEngine::send_packet(uint8_t type, std::span<const uint8_t> data) {
  out_.clear();
  uint8_t end =
      echo_ && options_.calling && type != kStart && type != kInit ? kPacketEndEcho : kPacketEnd;
  encode_packet(type, data, link_options_, out_, end);
  if (port_.put_block(out_.data(), out_.size()) != kPortOk) {
    debug("HYDRA: line write failed");
  }
}

void HydraEngine::send_long(uint8_t type, int32_t value) {
  std::vector<uint8_t> data;
  put_long(data, value);
  send_packet(type, data);
}

// INIT holds five NUL-terminated fields: revision with application text, what we can do, what we
// want, the two windows, and an empty one. on_init splits them in this order and needs the first
// four.
void HydraEngine::send_init() {
  char text[160];
  std::vector<uint8_t> data;
  auto add = [&](const char* s) {
    data.insert(data.end(), s, s + std::strlen(s));
    data.push_back(0);
  };
  std::snprintf(text, sizeof text, "%08lxKorvex,%s", static_cast<unsigned long>(kRevision),
                options_.version.c_str());
  add(text);
  add(options_to_text(can_).c_str());
  add(options_to_text(want_).c_str());
  // Two numbers of eight hex digits without a separator; a transmit window of 4096 goes out as
  // 00001000. on_init reads them at offsets 0 and 8.
  std::snprintf(text, sizeof text, "%08lx%08lx", static_cast<unsigned long>(tx_window_),
                static_cast<unsigned long>(rx_window_));
  add(text);
  add("");
  // The link options are not agreed yet: INIT goes out hexadecimal, plain.
  uint32_t keep = link_options_;
  link_options_ = 0;
  send_packet(kInit, data);
  link_options_ = keep;
}

void HydraEngine::send_finfo() {
  std::vector<uint8_t> data;
  if (!tx_have_file_) {
    // A single zero byte in place of the header tells the remote that our batch is over.
    data.push_back(0);
  } else {
    char text[48];
    std::snprintf(text, sizeof text, "%08lx%08lx%08lx%08lx%08lx",
                  static_cast<unsigned long>(tx_mtime_), static_cast<unsigned long>(tx_length_),
                  0ul, 0ul, 0ul);
    // Five fields of eight digits make 40 characters, copied without the NUL of snprintf. on_finfo
    // counts on the names starting at offset 40.
    data.insert(data.end(), text, text + 40);
    std::string shortname = short_name(tx_name_);
    data.insert(data.end(), shortname.begin(), shortname.end());
    data.push_back(0);
    data.insert(data.end(), tx_name_.begin(), tx_name_.end());
    data.push_back(0);
    // The file number goes last, after names of varying length, so the receiver takes it from the
    // end of the packet.
    if (link_options_ & kNfi) put_long(data, tx_nfi_);
  }
  send_packet(kFinfo, data);
}

// A position of 0 or more is where the sender starts; -1 means that we have the file already and
// -2 that we do not take it now. With file numbers agreed, the number tells the sender which offer
// is answered.
void HydraEngine::send_finfo_ack(int32_t position) {
  std::vector<uint8_t> data;
  put_long(data, position);
  if (link_options_ & kNfi) put_long(data, rx_nfi_);
  send_packet(kFinfoAck, data);
}

// Our own packet came back: with echo protection the end letter tells, the
// calling side ending its packets with 'p', the answering side with 'a'
// (START and INIT always end with 'a', and our INITACK may come back
// before the link is set up).
bool HydraEngine::is_echo(uint8_t type, uint8_t end_letter) const {
  if (!echo_) return false;
  // The answering side never uses this letter, so on the calling side a packet that ends with it
  // is our own.
  if (options_.calling) return end_letter == kPacketEndEcho;
  if (end_letter != kPacketEnd || type == kStart || type == kInit) return false;
  bool starting = tx_ == Tx::kStart || tx_ == Tx::kSwait || tx_ == Tx::kInit || tx_ == Tx::kInitAck;
  return !(type == kInitAck && starting);
}

void HydraEngine::echo_detected() {
  log_line(kColour, "%s", "? Error: Echoed packet detected");
  fail(0, "Echoed packet");
}

void HydraEngine::fail(int message, const char* reason) {
  // The first failure wins: one reason is logged and the files are closed once, even if a later
  // step fails as well.
  if (failed_) return;
  failed_ = true;
  if (tx_have_file_ && tx_file_) {
    char resume[80] = "";
    if (tx_start_ > 0) {
      char word[40];
      format_message(word, sizeof word, kMsgFrom, "%s", "from");
      std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(tx_start_));
    }
    log_message(kColour, kMsgHsFailed, "HS-%s %s %ld%s failed at %ld", label_.c_str(),
                tx_name_.c_str(), static_cast<long>(tx_length_), resume,
                static_cast<long>(tx_pos_));
  }
  // Closes the incoming file as incomplete, which also reports it to the host with the position
  // reached.
  if (in_file_) close_incoming(IncomingEnd::kIncomplete);
  char head[120], why[120];
  format_message(head, sizeof head, kMsgHydraSessionFailed, "%s", "Hydra session failed");
  format_message(why, sizeof why, message, "%s", reason);
  log_line(kColour, "%s (%s)", head, why);
  // The abort bytes go out only while there is a carrier to send them over, and once per engine.
  if (port_.carrier() != kNoCarrier && !cancel_sent_) {
    cancel_sent_ = true;
    static const uint8_t kAbort[] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                     8,    8,    8,    8,    8,    8,    8,    8,
                                     8,    8};
    port_.put_block(kAbort, sizeof kAbort);
  }
}

// Sends one file, or with a null path announces the end of our batch, and receives all the while.
// Returns 1 when the file was delivered or the batch is over on both sides, 0 when just this file
// did not go, and -1 when the session has failed. A call on a session that has failed already
// returns -1 without filling report_out.
int HydraEngine::hydra_transfer(const std::string* path, const std::string& send_as,
                                SendReport* report_out) {
  SendReport report;
  if (failed_) return -1;
  tx_have_file_ = path != nullptr;
  tx_file_.reset();
  tx_result_ = -1;
  tx_skipped_ = tx_had_ = tx_changed_ = false;
  if (path) {
    int64_t length = 0, mtime = 0;
    if (!host_.stat_outgoing(*path, &length, &mtime)) {
      log_message(kColour, kMsgFlowFileNotFound, "File not found: %s", path->c_str());
      // A file that is gone is reported as delivered with missing set, and the 0 lets the session
      // go on with the next entry.
      report.missing = true;
      report.result = kSendDelivered;
      if (report_out) *report_out = report;
      return 0;
    }
    tx_file_ = host_.open_outgoing_file(*path, send_as);
    if (!tx_file_) {
      log_line(kColour, "? Unable to open %s", path->c_str());
      report.result = kSendRefused;
      if (report_out) *report_out = report;
      return 0;
    }
    tx_name_ = send_as.empty() ? base_name(*path) : send_as;
    // The calling side counts down and the answering side up, so the sign tells whose offer a
    // FINFO is, and a late answer to an earlier file does not match the current one.
    tx_nfi_ += options_.calling ? -1 : 1;
    tx_length_ = tx_file_->size();
    tx_mtime_ = tx_file_->mtime();
    report.length = tx_length_;
    // 2147483647 bytes is the longest file that goes; one byte more would not fit the signed
    // positions in DATA and EOF.
    if (tx_length_ < 0 || tx_length_ > kMaxLength) {
      log_line(kColour, "HS %s %lld: longer than 2 GiB, not sent", tx_name_.c_str(),
               static_cast<long long>(tx_length_));
      tx_file_.reset();
      report.result = kSendRefused;
      if (report_out) *report_out = report;
      return 0;
    }
  }
  tx_pos_ = tx_start_ = 0;
  tx_oneway_ = 0;
  tx_started_ = clock_.now_seconds();
  if (tx_ == Tx::kDone) {
    // A new batch: the link is set up again.
    ++batch_;
    tx_ = Tx::kStart;
    tx_retries_ = 0;
    tx_timer_ = 0;
    rx_ = Rx::kInit;
    brain_timer_ = now() + wait(kBrainDead);
    // START and INIT of the new batch travel in the plain form again, so sending and decoding both
    // drop the old options until on_init has agreed new ones.
    link_options_ = 0;
    decoder_.set_options(0);
  } else if (tx_ == Tx::kFileDone || tx_ == Tx::kRinit) {
    // A further file of the same batch goes straight to FINFO; START and INIT are not repeated.
    tx_ = Tx::kFinfo;
    tx_retries_ = 0;
    tx_timer_ = 0;
    tx_sync_id_ = 0;
    tx_rpos_repeats_ = 0;
  }
  Loop result = run();
  report.start = tx_start_;
  // At least one second, so that a rate computed from it never divides by zero.
  report.seconds = std::max<int64_t>(1, clock_.now_seconds() - tx_started_);
  tx_file_.reset();
  if (result == Loop::kFailed) {
    report.result = kSendFailed;
    if (report_out) *report_out = report;
    return -1;
  }
  if (!path) return 1;
  report.result = tx_result_ == 1 ? kSendDelivered : kSendRefused;
  report.skipped = tx_had_;
  report.changed = tx_changed_;
  // Counts what this session had to send, not the whole file: a file of 1000 bytes resumed at 600
  // gives 400. A file the remote had already gives 0.
  report.bytes = tx_result_ == 1 && !tx_had_ ? tx_length_ - tx_start_ : 0;
  if (report_out) *report_out = report;
  return tx_result_;
}

// Returns when the current file is done, the batch is over or the session has failed. The stages
// run in a fixed order, input before output, so tx_step acts on the newest acknowledgements.
// Handlers report trouble through failed_, which is why it is looked at again after each stage
// that may call fail.
HydraEngine::Loop HydraEngine::run() {
  for (;;) {
    if (failed_) return Loop::kFailed;
    if (host_.abort_requested()) {
      fail(kMsgHydraOperatorAborted, "Aborted by operator");
      return Loop::kFailed;
    }
    if (port_.carrier() == kNoCarrier) {
      fail(kMsgHydraCarrierLost, "Carrier lost");
      return Loop::kFailed;
    }
    if (now() >= brain_timer_) {
      fail(kMsgHydraNoProgress, "Brain dead! (120 seconds without progress)");
      return Loop::kFailed;
    }
    bool busy = false;
    // Everything waiting on the line first.
    for (int n = 0; n < 8192 && port_.ready(); ++n) {
      // A round takes at most 8192 bytes, so the timers and the transmitter get their turn even
      // when the remote sends without a pause.
      busy = true;
      Status st = decoder_.feed(static_cast<uint8_t>(port_.get() & 0xFF));
      if (st == Status::kMore) continue;
      if (st == Status::kPacket) {
        // Tested before on_packet sees the packet: our own DATA or FINFO coming back must not be
        // taken for the remote's.
        if (is_echo(decoder_.type(), decoder_.end_letter())) {
          echo_detected();
          return Loop::kFailed;
        }
        on_packet(decoder_.type(), decoder_.payload());
        if (failed_) return Loop::kFailed;
      } else if (st == Status::kCancel) {
        fail(kMsgHydraRemoteAborted, "Remote cancelled");
        return Loop::kFailed;
      } else {
        static const char* const kWhat[] = {"", "", "bad CRC", "malformed packet",
                                            "packet too long", ""};
        // Indexed by the numeric value of Status, so the texts must stay in the order of that
        // enum.
        debug("HYDRA: %s", kWhat[static_cast<int>(st)]);
        // A damaged packet gives no offset to trust, hence -1. It may have been DATA, so the
        // receiver asks again without waiting for its timer.
        if (rx_ == Rx::kData) rx_bad_position(-1);
      }
    }
    if (host_.take_skip_request() && rx_ == Rx::kData && in_file_) {
      // The operator skips the incoming file: the sender keeps it for later.
      log_message(kColour, kMsgHydraSkippedByOperator, "HR-%s %s skipped", label_.c_str(),
                  rx_report_.name.c_str());
      close_incoming(IncomingEnd::kSkipped);
      // -2 is both the answer sent in RPOS and a mark for ourselves: on_data ignores blocks while
      // rx_pos_ is negative. The sender replies with an EOF of -2, and on_eof then makes the
      // receiver ready for the next file.
      rx_pos_ = -2;
      send_rpos();
    }
    // The receiver's time-out: ask again from where we are.
    if (rx_ == Rx::kData && now() >= rx_timer_) {
      if (++rx_retries_ > kMaxRetries) {
        fail(kMsgHydraTooManyErrors, "Too many errors");
        return Loop::kFailed;
      }
      // A new id makes the sender go back at once, while the same id counts as a repeat. Tries 2
      // and 3 therefore repeat the first request, and try 4 makes a fresh one.
      if (rx_retries_ == 1 || rx_retries_ == 4) ++rx_sync_id_;
      send_rpos();
    }
    // Device packets first: typed chat goes out before the batch may end.
    dev_step();
    if (failed_) return Loop::kFailed;
    if (tx_step()) busy = true;
    if (failed_) return Loop::kFailed;
    if (tx_ == Tx::kFileDone) return Loop::kFileDone;
    if (tx_ == Tx::kDone) return Loop::kBatchDone;
    // Sleeps only when nothing came in and nothing went out, so a busy transfer is not slowed
    // down.
    if (!busy) clock_.sleep_ms(1);
  }
}

// One step of the transmitter; true when it sent something.
bool HydraEngine::tx_step() {
  // The time is taken once for the whole step. States that merely pass on to the next one call
  // tx_step again, so that the packet goes out in the same round.
  const int64_t t = now();
  auto timed_out = [&] { return t >= tx_timer_; };
  switch (tx_) {
    case Tx::kStart: {
      // With retries 0 to 20 there are 21 STARTs, 5 seconds apart at 100 percent waits; the
      // session gives up after 105 seconds, ahead of the 120 second limit in run.
      if (tx_retries_ > 2 * kMaxRetries) {
        fail(kMsgHydraTooManyErrors, "Too many errors");
        return false;
      }
      static const uint8_t kAutoStart[] = {'h', 'y', 'd', 'r', 'a', '\r'};
      port_.put_block(kAutoStart, sizeof kAutoStart);
      uint32_t keep = link_options_;
      // Nothing is agreed yet, so START must go out plain; the former options come back right
      // after it.
      link_options_ = 0;
      send_packet(kStart, {});
      link_options_ = keep;
      tx_timer_ = t + wait(kStartWait);
      tx_ = Tx::kSwait;
      return true;
    }
    case Tx::kSwait:
      if (timed_out()) {
        ++tx_retries_;
        tx_ = Tx::kStart;
      }
      return false;
    case Tx::kInit:
      if (tx_retries_ > kMaxRetries) {
        fail(kMsgHydraTooManyErrors, "Too many errors");
        return false;
      }
      send_init();
      // INIT is repeated after half the time-out: 5 seconds when timeout_ is 1000.
      tx_timer_ = t + wait(timeout_ / 2);
      tx_ = Tx::kInitAck;
      return true;
    case Tx::kInitAck:
      if (timed_out()) {
        ++tx_retries_;
        tx_ = Tx::kInit;
      }
      return false;
    case Tx::kRinit:
      // Our INIT is acknowledged, but the remote's has not come yet. FINFO has to wait for it,
      // since the link options and the use of file numbers are settled in on_init.
      if (rx_ == Rx::kInit) return false;
      if (tx_file_ || !tx_have_file_) {
        tx_ = Tx::kFinfo;
        tx_retries_ = 0;
        tx_timer_ = 0;
        tx_sync_id_ = 0;
        tx_rpos_repeats_ = 0;
        return tx_step();
      }
      return false;
    case Tx::kFinfo:
      if (tx_retries_ > kMaxRetries) {
        fail(kMsgHydraTooManyErrors, "Too many errors");
        return false;
      }
      send_finfo();
      // The first try gets the whole time-out and repeats get half, for example 10 seconds and
      // then 5. EOF and the window wait follow the same pattern.
      tx_timer_ = t + wait(tx_retries_ > 0 ? timeout_ / 2 : timeout_);
      tx_ = Tx::kFinfoAck;
      return true;
    case Tx::kFinfoAck:
      if (timed_out()) {
        ++tx_retries_;
        log_message(kColour, kMsgHydraTimeout, "Timeout %s %d", "FINFO", tx_retries_);
        tx_ = Tx::kFinfo;
      }
      return false;
    case Tx::kData: {
      // With a window of 4096 and 8192 acknowledged, sending stops at 12288 until a DATAACK moves
      // tx_last_ack_. A window of 0 means that data flows without acknowledgements.
      if (tx_window_ > 0 && tx_pos_ >= tx_last_ack_ + tx_window_) {
        tx_timer_ = t + wait(tx_retries_ > 0 ? timeout_ / 2 : timeout_);
        tx_ = Tx::kDataAck;
        return false;
      }
      // Lets less than one largest block wait in the port before adding more, so that an RPOS
      // takes effect soon and other packets do not queue behind a lot of data.
      if (port_.out_queue() >= max_block_) return false;
      // On a half-duplex link the remote sending too makes us give it the
      // turn; a turn lasts at least a few blocks.
      if (turns_ && rx_data_seen_ && rx_ == Rx::kData && turn_bytes_ >= 4 * max_block_ &&
          tx_pos_ < tx_length_) {
        // With max_block_ at 2048, at least 8192 bytes go out before the turn is given away. A
        // file that has no data left goes on to its EOF instead.
        yield_turn();
        return true;
      }
      // Also the way of an empty file, or one resumed at its very end: it goes from FINFO to EOF
      // without any DATA.
      if (tx_pos_ >= tx_length_) {
        tx_ = Tx::kEof;
        tx_retries_ = 0;
        return tx_step();
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(block_size_, tx_length_ - tx_pos_));
      int64_t got = tx_file_->read_at(tx_pos_, block_.data(), want);
      if (got <= 0) {
        log_message(kColour, kMsgSendReadError, "HS-%s %s: read error at %ld", label_.c_str(),
                    tx_name_.c_str(), static_cast<long>(tx_pos_));
        // A read error, or a file that has become shorter, ends just this file. The mark makes EOF
        // carry -2, so the remote does not take its part for a whole file, and hydra_transfer
        // reports it as refused.
        tx_skipped_ = true;
        tx_ = Tx::kEof;
        tx_retries_ = 0;
        return tx_step();
      }
      std::vector<uint8_t> data;
      data.reserve(static_cast<size_t>(got) + 4);
      // The offset in front of each block lets the receiver notice a gap: on_data compares it with
      // rx_pos_.
      put_long(data, static_cast<int32_t>(tx_pos_));
      data.insert(data.end(), block_.begin(), block_.begin() + got);
      send_packet(kData, data);
      tx_pos_ += got;
      turn_bytes_ += got;
      host_.progress(true, tx_pos_, tx_length_);
      good_bytes_ += got;
      // Blocks double after enough bytes have gone out since the last resend. Starting at 512 with
      // 2048 needed, four blocks bring 1024 and two more bring 2048; at the maximum good_needed_
      // becomes 0 and the counting stops.
      if (good_needed_ > 0 && good_bytes_ >= good_needed_) {
        good_bytes_ = 0;
        if (block_size_ < max_block_) {
          block_size_ = std::min(max_block_, block_size_ * 2);
        }
        if (block_size_ >= max_block_) good_needed_ = 0;
      }
      return true;
    }
    case Tx::kDataAck:
      // Acknowledgements arrive through on_packet, which moves tx_last_ack_; this state only looks
      // whether the window has opened.
      if (tx_pos_ < tx_last_ack_ + tx_window_) {
        tx_ = Tx::kData;
        return false;
      }
      if (timed_out()) {
        if (++tx_retries_ > kMaxRetries) {
          fail(kMsgHydraTooManyErrors, "Too many errors");
          return false;
        }
        log_message(kColour, kMsgHydraTimeout, "Timeout %s %d", "DATA", tx_retries_);
        // Nothing acknowledged: go back to the last acknowledged position.
        tx_pos_ = tx_last_ack_;
        tx_ = Tx::kData;
      }
      return false;
    case Tx::kXwait:
      // Our turn comes back when the remote's batch is over or it gives
      // the turn with an IDLE.
      if (rx_ == Rx::kDone || idle_seen_) {
        int64_t waited = t - tx_wait_start_;
        // The time spent waiting is kept apart so that the rate logged at the end covers only the
        // time in which we could send.
        tx_oneway_ += waited;
        debug("HS Oneway time=%ld", static_cast<long>(waited / 100));
        // All three are cleared for the new turn; otherwise data seen before it could make us give
        // the turn away again too early.
        idle_seen_ = false;
        rx_data_seen_ = false;
        turn_bytes_ = 0;
        tx_ = Tx::kData;
        return false;
      }
      if (timed_out()) {
        // Repeated every 20 seconds at 100 percent waits. It keeps the remote's 120 second limit
        // from running out, and gives it the turn again in case the first IDLE was lost.
        send_packet(kIdle, {});
        tx_timer_ = t + wait(kIdleWait);
        return true;
      }
      return false;
    case Tx::kEof:
      if (tx_retries_ > kMaxRetries) {
        fail(kMsgHydraTooManyErrors, "Too many errors");
        return false;
      }
      // A normal EOF carries the position reached, which the receiver compares with its own to
      // find missing data. -2 says that the file ends without being complete there.
      send_long(kEof, tx_skipped_ || tx_had_ ? -2 : static_cast<int32_t>(tx_pos_));
      tx_timer_ = t + wait(tx_retries_ > 0 ? timeout_ / 2 : timeout_);
      tx_ = Tx::kEofAck;
      return true;
    case Tx::kEofAck:
      if (timed_out()) {
        ++tx_retries_;
        log_message(kColour, kMsgHydraTimeout, "Timeout %s %d", "EOF", tx_retries_);
        tx_ = Tx::kEof;
      }
      return false;
    case Tx::kRend:
      // END must wait until the remote's batch is over too and our device packets are
      // acknowledged, because the session leaves this loop soon after it.
      if (rx_ == Rx::kDone && !dev_pending_ && dev_queue_.empty() && chat_out_.empty()) {
        tx_ = Tx::kEnd;
        tx_retries_ = 0;
        return tx_step();
      }
      if (timed_out()) {
        // We have nothing left to send while the remote may still be sending files; the IDLE shows
        // it that we are there.
        send_packet(kIdle, {});
        tx_timer_ = t + wait(kIdleWait);
        return true;
      }
      return false;
    case Tx::kEnd:
      if (tx_retries_ > kMaxRetries) {
        fail(kMsgHydraTooManyErrors, "Too many errors");
        return false;
      }
      // Sent twice so that the loss of one packet does not cost a time-out.
      send_packet(kEnd, {});
      send_packet(kEnd, {});
      tx_timer_ = t + wait(timeout_ / 2);
      tx_ = Tx::kEndAck;
      return true;
    case Tx::kEndAck:
      if (timed_out()) {
        ++tx_retries_;
        log_message(kColour, kMsgHydraTimeout, "Timeout %s %d", "END", tx_retries_);
        tx_ = Tx::kEnd;
      }
      return false;
    case Tx::kDone:
    case Tx::kFileDone:
      return false;
  }
  return false;
}

void HydraEngine::on_packet(uint8_t type, std::span<const uint8_t> data) {
  debug("HYDRA: got %s (%zu bytes)", type_name(type), data.size());
  switch (type) {
    // The remote is there: our INIT goes out next, also when our START
    // wait has just run out and the next START is not sent yet (the remote
    // that sent its INIT would never send another START).
    case kStart:
      if (tx_ == Tx::kSwait || tx_ == Tx::kStart) {
        tx_ = Tx::kInit;
        tx_retries_ = 0;
        brain_timer_ = now() + wait(kBrainDead);
      }
      break;
    case kInit:
      // An INIT proves that the remote is there just as a START does, so our own INIT can follow
      // without waiting for a START.
      if (tx_ == Tx::kSwait || tx_ == Tx::kStart) {
        tx_ = Tx::kInit;
        tx_retries_ = 0;
      }
      if (rx_ == Rx::kInit) {
        on_init(data);
      } else if (rx_ == Rx::kFinfo) {
        // Our INITACK was lost.
        uint32_t keep = link_options_;
        // Goes out plain, the same way on_init sent it the first time.
        link_options_ = 0;
        send_packet(kInitAck, {});
        link_options_ = keep;
      }
      break;
    case kInitAck:
      // Taken only while we wait for it, so a second INITACK cannot throw the transmitter back
      // from a later state.
      if (tx_ == Tx::kInitAck) {
        tx_ = Tx::kRinit;
        tx_retries_ = 0;
        brain_timer_ = now() + wait(kBrainDead);
      }
      break;
    case kFinfo:
      on_finfo(data);
      break;
    case kFinfoAck: {
      int32_t pos = 0;
      if (tx_ != Tx::kFinfoAck || !get_long(data, 0, &pos)) break;
      if ((link_options_ & kNfi) && tx_have_file_) {
        int32_t number = 0;
        // A late acknowledgement of an earlier file must not start this one at that file's
        // position. The wait goes on, and FINFO is repeated if no fitting answer comes.
        if (!get_long(data, 4, &number) || number != tx_nfi_) {
          debug("NFI: Received addon in FINFOACK: %ld ours: %ld", static_cast<long>(number),
                static_cast<long>(tx_nfi_));
          debug("%s", "NFI: FINFO ignored");
          break;
        }
      }
      brain_timer_ = now() + wait(kBrainDead);
      // The remote has acknowledged the end of our batch. What remains is to let it finish its
      // own, in the REND state.
      if (!tx_have_file_) {
        tx_ = Tx::kRend;
        tx_timer_ = now() + wait(kIdleWait);
        break;
      }
      // The remote has the whole file, so this counts as delivered, although report.bytes stays 0.
      if (pos == -1) {
        log_message(kColour, kMsgHsRemoteHasIt, "HS-%s %s %ld: remote has it already",
                    label_.c_str(), tx_name_.c_str(), static_cast<long>(tx_length_));
        tx_had_ = true;
        tx_result_ = 1;
        tx_ = Tx::kFileDone;
      } else if (pos < 0) {
        log_message(kColour, kMsgHydraSkippedByRemote, "HS-%s %s: remote skips it for now",
                    label_.c_str(), tx_name_.c_str());
        // 0 means not delivered: the entry is reported as refused, and the session goes on with
        // the next file.
        tx_result_ = 0;
        tx_ = Tx::kFileDone;
      } else if (pos > tx_length_) {
        log_line(kColour, "HS-%s %s: resume position %ld beyond the end", label_.c_str(),
                 tx_name_.c_str(), static_cast<long>(pos));
        fail(kMsgHydraResumeBeyondEnd, "Bad resume position");
      } else {
        // The three positions start together at the resume point: what comes before it counts as
        // acknowledged, and the rate is computed from there on.
        tx_pos_ = tx_start_ = pos;
        tx_last_ack_ = pos;
        tx_retries_ = 0;
        good_bytes_ = 0;
        good_needed_ = max_block_;
        if (pos > 0) {
          log_message(kColour, kMsgResumingAt, "HS-%s %s: resuming from %ld", label_.c_str(),
                      tx_name_.c_str(), static_cast<long>(pos));
        }
        tx_ = Tx::kData;
      }
      break;
    }
    case kData:
      on_data(data);
      break;
    case kDataAck: {
      int32_t pos = 0;
      if (!get_long(data, 0, &pos)) break;
      // Accepts only steps forward within what was sent. After going back, an acknowledgement from
      // before may lie beyond tx_pos_ and must not open the window.
      if (pos > tx_last_ack_ && pos <= tx_pos_) {
        tx_last_ack_ = pos;
        // Once the remote acknowledges again, the time-outs counted while waiting on the window
        // start over.
        if (tx_ == Tx::kDataAck) tx_retries_ = 0;
      }
      break;
    }
    case kRpos:
      on_rpos(data);
      break;
    case kEof:
      on_eof(data);
      break;
    case kEofAck:
      // An EOFACK for an EOF that is no longer waited for, such as the answer to a repeat, is
      // ignored.
      if (tx_ != Tx::kEofAck) break;
      brain_timer_ = now() + wait(kBrainDead);
      // The order matters: a file the remote had, or one that was skipped, is settled first, and
      // only a file sent to its end is checked for changes.
      if (tx_had_) {
        log_message(kColour, kMsgRemoteHadFile, "HS-%s %s: remote has it", label_.c_str(),
                    tx_name_.c_str());
        tx_result_ = 1;
      } else if (tx_skipped_) {
        log_message(kColour, kMsgSkippedByRemote, "HS-%s %s: skipped by remote", label_.c_str(),
                    tx_name_.c_str());
        tx_result_ = 0;
      } else if (!tx_file_->unchanged()) {
        // Written to while it went out: what the remote has is not what is
        // here now, so the file stays for a later session.
        log_line(kColour, "HS %s: %s", tx_name_.c_str(), "changed while it was sent, kept");
        tx_changed_ = true;
        tx_result_ = 1;
      } else {
        // Waiting for turns is kept in hundredths, hence the division by 100. At least one second
        // is used, as the rate below divides by it.
        int64_t secs = std::max<int64_t>(1, clock_.now_seconds() - tx_started_ - tx_oneway_ / 100);
        int64_t bytes = tx_length_ - tx_start_;
        int64_t cps = bytes / secs;
        // Percent of the line speed at ten bits a byte: 960 cps on 9600 gives 960 * 1000 / 9600,
        // which is 100.
        int eff = options_.connect_speed > 0
                      ? static_cast<int>(cps * 1000 / options_.connect_speed)
                      : 0;
        char resume[80] = "";
        if (tx_start_ > 0) {
          char word[40];
          format_message(word, sizeof word, kMsgFrom, "%s", "from");
          std::snprintf(resume, sizeof resume, " (%s %ld)", word, static_cast<long>(tx_start_));
        }
        log_line(kColour, "HS-%s %s %ld%s OK: %ld:%02ld, %ld cps, %d%%", label_.c_str(),
                 base_name(tx_name_).c_str(), static_cast<long>(tx_length_), resume,
                 static_cast<long>(secs / 60), static_cast<long>(secs % 60),
                 static_cast<long>(cps), eff);
        tx_result_ = 1;
      }
      tx_ = Tx::kFileDone;
      break;
    case kEnd:
      // An END that comes before we have sent our own is ignored; the remote repeats it. Three go
      // back here because we stop listening afterwards and could not answer another repeat.
      if (tx_ == Tx::kEndAck) {
        send_packet(kEnd, {});
        send_packet(kEnd, {});
        send_packet(kEnd, {});
        debug("+HYDRA: Completed");
        tx_ = Tx::kDone;
      }
      break;
    case kIdle:
      brain_timer_ = now() + wait(kBrainDead);
      // The remote gives us the turn: it waits, so its data seen so far
      // does not count against our turn.
      if (tx_ == Tx::kXwait) {
        idle_seen_ = true;
      } else {
        rx_data_seen_ = false;
      }
      break;
    case kDevData:
      on_device(data);
      break;
    case kDevDack: {
      int32_t id = 0;
      // Only the packet now waiting may be acknowledged; a late DEVDACK for an earlier id would
      // otherwise drop the current text.
      if (!get_long(data, 0, &id) || !dev_pending_ || id != dev_id_) break;
      dev_pending_ = false;
      dev_retries_ = 0;
      brain_timer_ = now() + wait(kBrainDead);
      break;
    }
    default:
      debug("HYDRA: unknown packet type %d", type);
      break;
  }
}

// ------------------------------------------------------------------ devices

bool HydraEngine::end_phase() const {
  // In these states our files are done and only the closing is left, so device packets are
  // repeated after half the time-out.
  return tx_ == Tx::kRend || tx_ == Tx::kEnd || tx_ == Tx::kEndAck;
}

void HydraEngine::send_device(const char* device, const std::string& text) {
  // The packet stays in dev_packet_ so that dev_step can repeat it unchanged, with the same id;
  // the remote recognises a repeat by that id.
  dev_packet_.clear();
  put_long(dev_packet_, ++dev_id_);
  // Exactly three characters are copied, so device must point to at least three. The packet is a
  // four-byte id, the name, a NUL and then the text without an end mark.
  dev_packet_.insert(dev_packet_.end(), device, device + 3);
  dev_packet_.push_back(0);
  dev_packet_.insert(dev_packet_.end(), text.begin(), text.end());
  send_packet(kDevData, dev_packet_);
  dev_pending_ = true;
  dev_retries_ = 0;
  dev_timer_ = now() + wait(end_phase() ? timeout_ / 2 : timeout_);
}

// One device packet on the line at a time: repeated until its DEVDACK
// comes, then the next queued one, then what the operator typed for chat.
void HydraEngine::dev_step() {
  // Not before the remote has our INIT: it could not read them yet.
  if (!(link_options_ & kDev) || rx_ == Rx::kInit || tx_ == Tx::kStart || tx_ == Tx::kSwait ||
      tx_ == Tx::kInit || tx_ == Tx::kInitAck) {
    return;
  }
  if (dev_pending_) {
    // Nothing else goes out while a packet waits for its DEVDACK: dev_packet_ holds only one.
    if (now() < dev_timer_) return;
    if (++dev_retries_ > kMaxRetries) {
      fail(kMsgHydraTooManyErrors, "Too many errors");
      return;
    }
    log_message(kColour, kMsgHydraTimeout, "Timeout %s %d", "DEV", dev_retries_);
    send_packet(kDevData, dev_packet_);
    dev_timer_ = now() + wait(end_phase() ? timeout_ / 2 : timeout_);
    return;
  }
  if (!dev_queue_.empty()) {
    DevPacket p = std::move(dev_queue_.front());
    dev_queue_.pop_front();
    send_device(p.device.c_str(), p.text);
    return;
  }
  if (!chat_) return;
  // Typed text is fetched only when the line is free for it. 200 characters go out as 90, 90 and
  // 20, each after the previous packet was acknowledged.
  chat_out_ += host_.take_chat_output();
  if (chat_out_.empty()) return;
  // Our operator chats: the remote's text is shown from now on.
  chat_open_ = true;
  size_t n = std::min<size_t>(chat_out_.size(), 90);
  send_device("CON", chat_out_.substr(0, n));
  chat_out_.erase(0, n);
}

void HydraEngine::on_device(std::span<const uint8_t> data) {
  int32_t id = 0;
  if (!get_long(data, 0, &id)) return;
  brain_timer_ = now() + wait(kBrainDead);
  // Acknowledged before anything else is looked at, since the remote repeats the packet until it
  // hears from us, even one whose contents we drop.
  send_long(kDevDack, id);
  // A repeat whose DEVDACK was lost is answered, not delivered again.
  if (id == rx_last_dev_id_) return;
  rx_last_dev_id_ = id;
  // One field is split off, the device name; the text after its NUL is taken as it is and may hold
  // further NULs. Without a NUL the packet is dropped.
  std::vector<std::string> f = fields(data.subspan(4), 1);
  if (f.empty()) return;
  // For "CON" the text starts at 4 + 3 + 1, which is 8.
  size_t at = 4 + f[0].size() + 1;
  std::string text(reinterpret_cast<const char*>(data.data()) + at, data.size() - at);
  if (f[0] == "MSG") {
    log_message(kColour, kMsgHydraMessage, "Hydra message: %s", printable(text).c_str());
    char turn[80];
    // The text comes from the same message that yield_turn sends, so a notice is recognised only
    // when the remote's wording contains ours.
    format_message(turn, sizeof turn, kMsgOneWayTurn, "%s", "KORVEX: one-way turn");
    // The remote gives us the turn: its clock runs until our next data.
    if (turn[0] != 0 && text.find(turn) != std::string::npos) rx_oneway_start_ = now();
  } else if (f[0] == "CON") {
    on_chat(std::move(text));
  } else {
    // PRN and ERR (and anything else) are taken and dropped.
    debug("HYDRA: device %s: %zu bytes ignored", printable(f[0]).c_str(), text.size());
  }
}

// The remote's chat: greetings of the ignore list are dropped; while our
// chat is not shown, a first one-line text is held back and shown only
// when a further, different text comes (a text of two lines or more is
// shown at once).
void HydraEngine::on_chat(std::string text) {
  // Leading spaces are removed before the comparison with the ignore list; a text of nothing but
  // spaces is dropped.
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return;
  text.erase(0, first);
  for (const std::string& ignore : options_.chat_ignore) {
    // Compares only the start of the text and ignores case, so an entry also drops longer
    // greetings that begin with it. Empty entries are passed over because they would match
    // everything.
    if (!ignore.empty() && text.size() >= ignore.size() &&
        strncasecmp(text.c_str(), ignore.c_str(), ignore.size()) == 0) {
      debug("HYDRA: chat ignored: %s", printable(text).c_str());
      return;
    }
  }
  auto show = [&](const std::string& t) {
    host_.chat_input({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  };
  if (!chat_open_) {
    int breaks = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // CR LF counts as one break, at its LF, and a lone CR or LF as one each; "a", CR LF, "b", CR
      // has two and is shown at once.
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
        ++breaks;
      }
    }
    if (breaks < 2) {
      // Held in one form, at most 78 characters with a single newline, so that a repeat differing
      // only in its line end still compares equal.
      std::string held = text.substr(0, 78);
      while (!held.empty() && (held.back() == '\r' || held.back() == '\n')) held.pop_back();
      held += '\n';
      // The first text, or the same one again, stays held. A different one opens the chat, and the
      // held text is then shown before it, in the order they came.
      if (chat_held_.empty() || chat_held_ == held) {
        chat_held_ = held;
        return;
      }
    }
    chat_open_ = true;
    if (!chat_held_.empty()) show(chat_held_);
    chat_held_.clear();
  }
  show(text);
}

// ------------------------------------------------------------------ turns

// We send while the remote sends on a line that carries one direction at a
// time: we stop and give the remote the turn.
void HydraEngine::yield_turn() {
  log_message(kColour, kMsgHydraWaitingForTurn, "%s",
              "Hydra: waiting for the remote to finish sending");
  if (link_options_ & kDev) {
    char turn[80];
    format_message(turn, sizeof turn, kMsgOneWayTurn, "%s", "KORVEX: one-way turn");
    if (dev_pending_) {
      // Only one device packet may be on the line, so the notice queues behind the one still
      // waiting; dev_step sends it later.
      dev_queue_.push_back({"MSG", turn});
    } else {
      send_device("MSG", turn);
    }
  }
  // IDLE is what hands over the turn; the notice before it is for the remote's clock and log. This
  // works without the device option too.
  send_packet(kIdle, {});
  // Cleared here so that only an IDLE received from now on ends our wait.
  idle_seen_ = false;
  tx_wait_start_ = now();
  tx_timer_ = tx_wait_start_ + wait(kIdleWait);
  tx_ = Tx::kXwait;
}

void HydraEngine::on_init(std::span<const uint8_t> data) {
  std::vector<std::string> f = fields(data, 5);
  // The empty fifth field may be missing. A malformed INIT gets no answer, and rx_ stays as it is,
  // so a good repeat is still accepted.
  if (f.size() < 4) {
    debug("HYDRA: malformed INIT");
    return;
  }
  uint32_t remote_can = options_from_text(f[1]);
  uint32_t remote_want = options_from_text(f[2]);
  int64_t remote_tx_window = 0, remote_rx_window = 0;
  std::span<const uint8_t> windows(reinterpret_cast<const uint8_t*>(f[3].data()), f[3].size());
  // An unreadable number leaves the preset 0, which means no window.
  parse_hex(windows, 0, &remote_tx_window);
  parse_hex(windows, 8, &remote_rx_window);
  // An option is used when both sides can do it and at least one wants it; the five named here
  // count as wanted even if neither side asked.
  uint32_t agreed =
      (want_ | kAsc | kUue | kC32 | kDev | kNfi | remote_want) & remote_can & can_;
  // The echo markers are not agreed: each side shows its own.
  agreed &= ~(kEpo | kEpi);
  // Turned on when the remote shows the marker of the other role and not ours. A list with both
  // markers or with neither leaves it off.
  bool echo = options_.calling ? (remote_can & kEpi) && !(remote_can & kEpo)
                               : (remote_can & kEpo) && !(remote_can & kEpi);
  if (echo && !echo_) debug("%s", "Echo suppression mode enabled");
  echo_ = echo;
  // The second batch brings another INIT; the remote's details are logged for the first one only.
  if (first_init_) {
    first_init_ = false;
    int64_t revision = 0;
    std::span<const uint8_t> app(reinterpret_cast<const uint8_t*>(f[0].data()), f[0].size());
    if (parse_hex(app, 0, &revision)) {
      debug(">HYDRA: Other's HydraRev=%lX", static_cast<unsigned long>(revision & 0xFFFFFFFF));
    }
    std::string info = f[0].size() > 8 ? printable(f[0].substr(8)) : std::string();
    // The first comma becomes a space and the second a slash: "Name,1.0,x" is logged as "Name
    // 1.0/x".
    size_t comma = info.find(',');
    if (comma != std::string::npos) {
      info[comma] = ' ';
      comma = info.find(',', comma + 1);
      if (comma != std::string::npos) info[comma] = '/';
    }
    debug(">HYDRA: Other's App.Info '%s'", info.c_str());
    log_line(kColour, "Hydra link options: %s%s", options_to_text(agreed).c_str(),
             echo_ ? ",ECP" : "");
  }
  // Our receive window is what the remote may send unacknowledged.
  int64_t rxw = remote_tx_window, txw = remote_rx_window;
  // 0 stands for no limit, so the smaller of the values that are set wins: 2048 here and 4096
  // there give 2048, 0 and 4096 give 4096. The remote's transmit window is matched with our
  // receive window, and the other way round.
  if (options_.rx_window > 0 && (rxw == 0 || options_.rx_window < rxw)) rxw = options_.rx_window;
  if (options_.tx_window > 0 && (txw == 0 || options_.tx_window < txw)) txw = options_.tx_window;
  rx_window_ = std::max<int64_t>(0, rxw);
  tx_window_ = std::max<int64_t>(0, txw);
  if (rx_window_ || tx_window_) {
    debug(">HYDRA: Window tx=%ld rx=%ld", static_cast<long>(tx_window_),
          static_cast<long>(rx_window_));
  }
  // The six low options we want must all be had.
  uint32_t needed = want_ & 0x3F;
  // Options outside these six may be missing without ending the session.
  if ((needed & ~agreed) != 0) {
    log_message(kColour, kMsgHydraOptionsNotAgreed, "Hydra: incompatible link options (%s)",
                options_to_text(needed & ~agreed).c_str());
    fail(kMsgHydraOptionsNotAgreed, "Incompatible options");
    return;
  }
  chat_ = options_.chat_agreed && (agreed & kDev);
  if (options_.chat_agreed && !(agreed & kDev) && batch_ == 1) {
    log_message(kColour, kMsgHydraChatNotAvailable, "%s", "Hydra: chat not available");
  }
  if (!(agreed & kDev)) {
    // Without the device option no DEVDACK would ever come, and a pending packet would keep the
    // transmitter from sending END.
    dev_queue_.clear();
    dev_pending_ = false;
  }
  label_ = (agreed & kC32) ? "32" : "16";
  uint32_t keep = 0;
  // INITACK leaves before the agreed options are set, because the remote may not have worked
  // through our INIT yet. From the next line on, sending and decoding use them.
  link_options_ = keep;
  send_packet(kInitAck, {});
  link_options_ = agreed;
  decoder_.set_options(agreed);
  // Also frees the transmitter, which waits in RINIT until rx_ has left the INIT state.
  rx_ = Rx::kFinfo;
  brain_timer_ = now() + wait(kBrainDead);
}

void HydraEngine::on_finfo(std::span<const uint8_t> data) {
  // No offer can be answered before the options are agreed: whether it carries a file number
  // depends on them.
  if (rx_ == Rx::kInit) return;
  const bool end = data.empty() || data[0] == 0;
  if ((link_options_ & kNfi) && !end) {
    // The file number: the caller's count down, the answerer's up; one of
    // our own sign is our own offer come back.
    int32_t number = 0;
    // 44 is the header of 40 characters plus the number of four bytes at the end.
    if (data.size() < 44 || !get_long(data, data.size() - 4, &number)) {
      log_line(kColour, "HR-%s: malformed file information, skipped", label_.c_str());
      send_long(kFinfoAck, -2);
      return;
    }
    if (options_.calling ? number <= 0 : number >= 0) {
      debug("NFI: FINFO %ld is our own", static_cast<long>(number));
      echo_detected();
      return;
    }
    if (rx_nfi_seen_ && number == rx_nfi_) {
      debug("%s", "_RS: Ignored duplicate FINFO");
      // The acknowledgement was lost, so the same answer goes out again without asking the host a
      // second time. This also holds after the file has been refused or finished.
      send_finfo_ack(rx_ack_pos_);
      return;
    }
    if (rx_ == Rx::kData) {
      // A new offer before the end of the file being received.
      debug("NFI: FINFO %ld ignored, receiving %ld", static_cast<long>(number),
            static_cast<long>(rx_nfi_));
      return;
    }
    rx_nfi_ = number;
    rx_nfi_seen_ = true;
    debug("NFI: FINFO for %ld", static_cast<long>(number));
  }
  if (rx_ == Rx::kDone) {
    // A repeated end of batch gets this -2 as well. That does no harm, as a sender without a file
    // takes any position for the acknowledgement.
    send_finfo_ack(-2);
    return;
  }
  if (rx_ == Rx::kData) {
    // A repeat of the FINFO we answered.
    send_finfo_ack(rx_ack_pos_);
    return;
  }
  brain_timer_ = now() + wait(kBrainDead);
  if (end) {
    debug("*HRECV: End of batch");
    // The transmitter waits for this state before it sends END, and takes it as the end of a wait
    // for its turn.
    rx_ = Rx::kDone;
    send_finfo_ack(0);
    return;
  }
  int64_t mtime = 0, length = 0;
  // Only the two names are split off, so the bytes of the file number behind them are not taken
  // for a third. A packet of 40 bytes or less has no name and is treated as malformed.
  std::vector<std::string> f = fields(data.size() > 40 ? data.subspan(40) : data.subspan(0, 0), 2);
  if (!parse_hex(data, 0, &mtime) || !parse_hex(data, 8, &length) || f.empty() ||
      f[0].empty() || length < 0) {
    log_line(kColour, "HR-%s: malformed file information, skipped", label_.c_str());
    send_finfo_ack(-2);
    return;
  }
  std::string name = f[0];
  // The longer of the two names is used. For "README.TXT" both have ten characters, so the
  // lower-case "readme.txt" stays.
  if (f.size() > 1 && f[1].size() > name.size()) name = f[1];
  rx_report_ = ReceiveReport{};
  rx_report_.name = name;
  rx_report_.length = length;
  rx_mtime_ = mtime;
  IncomingDecision decision = host_.decide_incoming(name, length, mtime);
  int32_t answer = 0;
  // The test for length above 0 keeps an empty file from counting as complete just because offset
  // and length are both 0; it is opened and received the normal way, unless the host calls it
  // complete.
  if (decision.action == IncomingDecision::kReceive &&
      (decision.complete || (length > 0 && decision.offset == length))) {
    log_message(kColour, kMsgHrAlreadyReceived, "HR-%s %s %ld: have it already", label_.c_str(),
                printable(name).c_str(), static_cast<long>(length));
    rx_report_.path = decision.path;
    rx_report_.already_complete = true;
    rx_report_.end = IncomingEnd::kComplete;
    rx_report_.start = rx_report_.position = length;
    // The host gets its report here because such a file never passes through close_incoming; rx_
    // stays ready for the next offer.
    host_.file_received(rx_report_);
    answer = -1;
  } else if (decision.action != IncomingDecision::kReceive) {
    log_message(kColour, kMsgHrRefused, "HR-%s %s refused", label_.c_str(),
                printable(name).c_str());
    answer = -2;
  } else {
    in_file_ = host_.open_incoming_file(decision);
    if (!in_file_) {
      log_message(kColour, kMsgHrRefused, "HR-%s %s refused", label_.c_str(),
                  printable(name).c_str());
      // A file that cannot be opened is answered like a refused one, so the sender keeps it and
      // goes on.
      answer = -2;
    } else {
      rx_report_.path = decision.path;
      rx_report_.start = rx_report_.position = decision.offset;
      rx_pos_ = decision.offset;
      rx_started_ = clock_.now_seconds();
      rx_oneway_ = 0;
      // -1 means that no wait for a turn is running; on_data tests for 0 or more.
      rx_oneway_start_ = -1;
      debug("+HRECV: %s (%ldb)", printable(name).c_str(), static_cast<long>(length));
      if (decision.offset > 0) {
        log_message(kColour, kMsgHydraResuming, "HR-%s %s: resuming from %ld", label_.c_str(),
                    printable(name).c_str(), static_cast<long>(decision.offset));
      }
      answer = static_cast<int32_t>(decision.offset);
      rx_ = Rx::kData;
      // Sender and receiver both start at id 0 for each file, so the first request, with id 1, is
      // seen as new.
      rx_sync_id_ = 0;
      rx_last_sync_ = 0;
      rx_retries_ = 0;
      rx_timer_ = now() + wait(timeout_);
    }
  }
  // Kept for repeats of this FINFO, which must get the same answer even after data has moved
  // rx_pos_ on.
  rx_ack_pos_ = answer;
  send_finfo_ack(answer);
}

// Asks the sender to go on at rx_pos_, or to drop the file when that is -2. The last block size
// goes along as a proposal, then the id that tells a new request from a repeat, then the file
// number if agreed; on_rpos reads them at offsets 0, 4, 8 and 12. The receiver's timer starts
// again, so a lost request is repeated.
void HydraEngine::send_rpos() {
  std::vector<uint8_t> data;
  put_long(data, static_cast<int32_t>(rx_pos_));
  put_long(data, rx_last_block_);
  put_long(data, rx_sync_id_);
  if (link_options_ & kNfi) put_long(data, rx_nfi_);
  send_packet(kRpos, data);
  rx_timer_ = now() + wait(timeout_);
}

// Data or an end at another offset than ours (pos), or a damaged packet (pos
// -1). After a request the line still carries what the sender sent before it
// saw it: offsets beyond the highest seen since are that, and the request is
// repeated only when its timer runs out. An offset at or below it means the
// sender did go back, yet the block we want was lost again: the sender takes
// a repeat of the same request for a duplicate, so a new one goes out at once.
// With no request open, an offset below ours is what is left of an earlier
// going back: the sender comes up to us by itself, and asking again would
// only put one more copy on the line.
void HydraEngine::rx_bad_position(int64_t pos) {
  if (pos >= 0 && pos < rx_pos_ && rx_retries_ == 0) return;
  // Example: we want 4096 and 6144 arrives, so request 1 goes out and 6144 is noted. Then 8192
  // comes, left over from before; it is noted, and the running timer keeps us quiet. If 5120
  // follows, the sender has gone back and 4096 was lost again: the count starts over and a request
  // with a new id leaves at once.
  if (pos >= 0 && pos <= rx_last_sync_) {
    rx_retries_ = 0;
    rx_last_sync_ = pos;
  } else {
    if (pos >= 0) rx_last_sync_ = pos;
    if (now() < rx_timer_ && rx_retries_ > 0) return;
  }
  if (++rx_retries_ > kMaxRetries) {
    fail(kMsgHydraTooManyErrors, "Too many errors");
    return;
  }
  // After more than four tries the two directions may be disturbing each other, so the answering
  // side starts to take turns even on a link not declared half-duplex. Only this side does, so
  // that both do not stop together.
  if (!options_.calling && rx_retries_ > 4 && !turns_) {
    turns_ = true;
    debug("%s", "HYDRA: taking turns");
  }
  if (rx_retries_ == 1 || rx_retries_ == 4) ++rx_sync_id_;
  // Halves the proposed block on each request, 2048 to 1024 to 512, down to 64: on a bad line a
  // short block is more likely to arrive whole.
  rx_last_block_ = round_block(std::max(64, rx_last_block_ / 2));
  log_message(kColour, kMsgBadPosition, "HR-%s bad position, RPOS %ld (%d) %d", label_.c_str(),
              static_cast<long>(rx_pos_), rx_retries_, rx_last_block_);
  send_rpos();
}

void HydraEngine::on_data(std::span<const uint8_t> data) {
  int32_t pos = 0;
  if (rx_ != Rx::kData || !get_long(data, 0, &pos)) return;
  // Set before the offset is checked: a misplaced block still shows that the remote is sending,
  // which is what the turn-taking in tx_step asks for.
  rx_data_seen_ = true;
  if (options_.half_duplex && !turns_) {
    turns_ = true;
    debug("%s", "HYDRA: taking turns");
  }
  // The remote had given us the turn and its data is back, so its waiting time ends;
  // close_incoming takes it off the receiving time.
  if (rx_oneway_start_ >= 0) {
    int64_t waited = now() - rx_oneway_start_;
    rx_oneway_ += waited;
    rx_oneway_start_ = -1;
    debug("HR Oneway time=%ld", static_cast<long>(waited / 100));
  }
  if (pos != rx_pos_ || rx_pos_ < 0) {
    // With rx_pos_ at -2 the file is already given up, and blocks still on their way are dropped
    // without another request.
    if (rx_pos_ >= 0) rx_bad_position(pos);
    return;
  }
  std::span<const uint8_t> block = data.subspan(4);
  // Checked before writing, so the file never grows beyond the length the sender announced. The
  // file is closed and -2 asks the sender to end it.
  if (rx_pos_ + static_cast<int64_t>(block.size()) > rx_report_.length) {
    log_line(kColour, "HR-%s %s: data beyond the end of the file at %ld", label_.c_str(),
             printable(rx_report_.name).c_str(), static_cast<long>(rx_pos_));
    close_incoming(IncomingEnd::kIncomplete);
    rx_pos_ = -2;
    send_rpos();
    return;
  }
  if (!in_file_->write(block)) {
    log_message(kColour, kMsgWriteError, "HR-%s %s: write error", label_.c_str(),
                printable(rx_report_.name).c_str());
    // Only this file is given up after a write error; the session goes on once the sender has
    // answered with its EOF.
    close_incoming(IncomingEnd::kIncomplete);
    rx_pos_ = -2;
    send_rpos();
    return;
  }
  // Remembers the size that last got through, as the starting point for the proposal in the next
  // RPOS. An empty block does not change it.
  if (!block.empty()) rx_last_block_ = static_cast<int>(block.size());
  rx_pos_ += static_cast<int64_t>(block.size());
  rx_report_.position = rx_pos_;
  // A block in its place ends the series of errors: the count starts over, and the mark for old
  // offsets moves up to the new position.
  rx_retries_ = 0;
  rx_last_sync_ = rx_pos_;
  rx_timer_ = now() + wait(timeout_);
  brain_timer_ = now() + wait(kBrainDead);
  host_.progress(false, rx_pos_, rx_report_.length);
  // Acknowledges every block when a window is agreed; the sender stops at the window's edge
  // without this.
  if (rx_window_ > 0) send_long(kDataAck, static_cast<int32_t>(rx_pos_));
}

void HydraEngine::on_eof(std::span<const uint8_t> data) {
  int32_t pos = 0;
  if (!get_long(data, 0, &pos)) return;
  if (rx_ == Rx::kFinfo) {
    // A repeat of an EOF we answered.
    send_packet(kEofAck, {});
    return;
  }
  if (rx_ != Rx::kData) return;
  if (pos < 0) {
    // After an operator's skip or a write error the file is closed already; it is still open when
    // the sender itself gave up.
    if (in_file_) close_incoming(IncomingEnd::kIncomplete);
    send_packet(kEofAck, {});
    rx_ = Rx::kFinfo;
    brain_timer_ = now() + wait(kBrainDead);
    return;
  }
  if (pos != rx_pos_ || rx_pos_ < 0) {
    // An EOF at another position means that the last blocks were lost; it is treated like a
    // misplaced block, and the sender goes back.
    if (rx_pos_ >= 0) rx_bad_position(pos);
    return;
  }
  brain_timer_ = now() + wait(kBrainDead);
  if (rx_pos_ != rx_report_.length) {
    // The sender ends the file short of the length it announced.
    log_line(kColour, "HR-%s %s: ended at %ld of %ld", label_.c_str(),
             printable(rx_report_.name).c_str(), static_cast<long>(rx_pos_),
             static_cast<long>(rx_report_.length));
    close_incoming(IncomingEnd::kIncomplete);
    rx_pos_ = -2;
    send_rpos();
    return;
  }
  close_incoming(IncomingEnd::kComplete);
  // close_incoming may have turned the result into incomplete, so the report is asked, not the
  // value passed in.
  if (rx_report_.end != IncomingEnd::kComplete) {
    // Could not be stored whole: the sender keeps it for another session.
    rx_pos_ = -2;
    send_rpos();
    return;
  }
  send_packet(kEofAck, {});
  // The EOFACK may get lost: a repeated EOF then finds this state and is answered from the top of
  // the method.
  rx_ = Rx::kFinfo;
}

// Closes the current file once, works out its figures, logs them and reports it to the host. A
// second call does nothing, as in_file_ is empty by then.
void HydraEngine::close_incoming(IncomingEnd end) {
  if (!in_file_) return;
  bool ok = in_file_->close(end, rx_mtime_);
  // Complete holds only if the file could also be closed properly; on_eof reads the result from
  // rx_report_.end.
  if (end == IncomingEnd::kComplete && !ok) end = IncomingEnd::kIncomplete;
  rx_report_.end = end;
  // A negative rx_pos_ is a mark, not a place in the file; the last position reported is kept
  // then.
  rx_report_.position = rx_pos_ >= 0 ? rx_pos_ : rx_report_.position;
  rx_report_.bytes = rx_report_.position - rx_report_.start;
  rx_report_.seconds = std::max<int64_t>(1, clock_.now_seconds() - rx_started_ - rx_oneway_ / 100);
  // Asked before in_file_ is released; the host may have stored the file under another name than
  // the one decided at first.
  std::string stored = in_file_->stored_path();
  if (!stored.empty()) rx_report_.path = stored;
  in_file_.reset();
  int64_t cps = rx_report_.bytes / rx_report_.seconds;
  int eff = options_.connect_speed > 0 ? static_cast<int>(cps * 1000 / options_.connect_speed)
                                       : 0;
  if (end == IncomingEnd::kComplete) {
    log_line(kColour, "HR-%s %s %ld OK: %ld:%02ld, %ld cps, %d%%", label_.c_str(),
             printable(rx_report_.name).c_str(), static_cast<long>(rx_report_.length),
             static_cast<long>(rx_report_.seconds / 60), static_cast<long>(rx_report_.seconds % 60),
             static_cast<long>(cps), eff);
  } else {
    log_message(kColour, kMsgHrFailed, "HR-%s %s %ld incomplete at %ld", label_.c_str(),
                printable(rx_report_.name).c_str(), static_cast<long>(rx_report_.length),
                static_cast<long>(rx_report_.position));
  }
  host_.file_received(rx_report_);
}

// Answers the receiver's request to go back. It moves the positions, lowers the block size and
// resumes DATA, or marks the file as skipped when the position is no place in it. A request with
// the id already followed is taken as a repeat and mostly just counted.
void HydraEngine::on_rpos(std::span<const uint8_t> data) {
  int32_t pos = 0, block = 0, id = 0;
  if (!get_long(data, 0, &pos) || !get_long(data, 4, &block) || !get_long(data, 8, &id)) return;
  if (link_options_ & kNfi) {
    int32_t number = 0;
    // A late request for an earlier file must not move the position in this one.
    if (!get_long(data, 12, &number) || number != tx_nfi_) {
      debug("NFI: Received addon in RPOS: %ld , ours %ld", static_cast<long>(number),
            static_cast<long>(tx_nfi_));
      debug("%s", "NFI: RPOS ignored");
      return;
    }
  }
  // Only while a file is under way, up to the wait for EOFACK: the receiver may find just then
  // that the last block is missing.
  if (tx_ != Tx::kData && tx_ != Tx::kDataAck && tx_ != Tx::kXwait && tx_ != Tx::kEofAck &&
      tx_ != Tx::kEof) {
    return;
  }
  brain_timer_ = now() + wait(kBrainDead);
  // Handled before the id is looked at, because a skip is sent without a new id and would
  // otherwise pass for a repeat.
  if (pos < 0 || pos > tx_length_) {
    if (pos == -1) {
      log_message(kColour, kMsgRemoteHasFile, "HS-%s %s: remote has it", label_.c_str(),
                  tx_name_.c_str());
      tx_had_ = true;
    } else {
      log_message(kColour, kMsgRemoteSkipsForNow, "HS-%s %s: skipped by remote", label_.c_str(),
                  tx_name_.c_str());
      tx_skipped_ = true;
    }
    if (tx_ != Tx::kEofAck) {
      // EOF goes out next, carrying -2 because of the mark just set; the receiver acknowledges it
      // and is free for the next file.
      tx_ = Tx::kEof;
      tx_retries_ = 0;
    } else {
      tx_ = Tx::kEof;
    }
    return;
  }
  if (id == tx_sync_id_) {
    // A repeat of the request we followed: the receiver's timer ran out
    // before what we sent since reached it. It is counted on its own, apart
    // from our time-outs: a receiver still asking is there, and the end of
    // file waits for it. Only the fourth repeat makes us go back again.
    if (++tx_rpos_repeats_ > kMaxRetries) {
      fail(kMsgHydraTooManyErrors, "Too many errors");
      return;
    }
    // While the end of file waits, the receiver's requests show that it is there, so earlier
    // time-outs shrink to one and do not end the session.
    if (tx_ == Tx::kEofAck) tx_retries_ = std::min(tx_retries_, 1);
    // Repeats 1 to 3 and 5 to 10 are only counted, the fourth goes back once more, and the
    // eleventh ends the session.
    if (tx_rpos_repeats_ != 4) return;
  } else {
    tx_sync_id_ = id;
    tx_rpos_repeats_ = 0;
  }
  // Starts at 1 and not 0, so the next window wait uses half the time-out.
  tx_retries_ = 1;
  tx_pos_ = pos;
  // The window is counted from the last acknowledged position, so that must not stay ahead of the
  // place where sending resumes.
  if (pos < tx_last_ack_) tx_last_ack_ = pos;
  block_size_ = block > 0 && block < block_size_ ? round_block(block)
                                                 : round_block(std::max(64, block_size_ / 2));
  good_bytes_ = 0;
  // Each resend raises the number of bytes needed before blocks grow again. With a largest block
  // of 2048 it goes from 2048 to 6144, 10240, 14336 and then stays at 16384.
  good_needed_ = std::min<int64_t>(good_needed_ + 2 * max_block_, 8 * max_block_);
  if (good_needed_ == 0) good_needed_ = 2 * max_block_;
  log_message(kColour, kMsgHydraResendingFrom, "HS-%s RPOS %ld", label_.c_str(),
              static_cast<long>(pos));
  // While we wait for our turn only the position changes; sending goes on from it when the turn
  // comes back.
  if (tx_ != Tx::kXwait) tx_ = Tx::kData;
}

namespace {

bool is_request(const OutgoingEntry& e) { return names_a_request(e.path, e.send_as); }

}  // namespace

// Two batches. xHydra: the first carries the caller's requests only (the
// answerer ends it at once) and the second is a normal one, with the
// requests passed over. After the first batch the answering side serves the
// requests it got, so that the files go out in the second one.
int HydraEngine::hydra_session() {
  // Returns 0 when both batches went through and 1 when the session failed. A file that is missing
  // or refused does not stop the loop; its report goes to the host through file_sent.
  for (int b = 0; b < 2; ++b) {
    const bool request_batch = options_.xhydra && b == 0;
    auto send = [&](const OutgoingEntry& entry) {
      SendReport report;
      int r = hydra_transfer(&entry.path, entry.send_as, &report);
      host_.file_sent(entry, report);
      // Only -1 stops the batch; 0 concerns this one file.
      return r >= 0;
    };
    OutgoingEntry entry;
    bool ok = true;
    if (request_batch) {
      // The other entries wait in the list for the normal batch.
      if (options_.calling) {
        while (ok && host_.next_request_to_send(&entry)) ok = send(entry);
      }
    } else {
      while (ok && host_.next_file_to_send(&entry)) {
        if (options_.xhydra && is_request(entry)) {
          // Requests went in the first batch; one made since waits.
          SendReport report;
          report.result = kSendRefused;
          // Reported as refused so that the host hears about every entry it handed out, although
          // nothing went over the line.
          host_.file_sent(entry, report);
          continue;
        }
        ok = send(entry);
      }
    }
    // The null path ends our batch. The call returns only when the remote's batch is over too, so
    // files it still sends are received in here.
    if (ok) ok = hydra_transfer(nullptr) >= 0;
    if (!ok) {
      log_message(kColour, kMsgTransferAborted, "%s", "Transfer failed");
      return 1;
    }
    if (b == 0 && !options_.calling) host_.serve_received_requests();
  }
  return 0;
}

}  // namespace korvex
