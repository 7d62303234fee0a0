#include "protocols/xmodem_engine.h"

#include <algorithm>
#include <vector>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "protocols/transfer_log.h"

namespace korvex {
namespace {

constexpr uint16_t kColour = kDefaultLogColour;
constexpr int kNextFileSeconds = 4;   // the NAK for the next file is repeated this often
constexpr int kBlockSeconds = 10;     // a block, or its start byte, within this
constexpr int kNameReplySeconds = 5;  // the sender's word on our MODEM7 checksum
constexpr int kNoFileSeconds = 60;    // a batch with no file for this long ends
constexpr int kAttempts = 10;         // reads in a row without a new good block
constexpr size_t kMaxModem7 = 14;
constexpr int kQuietMs = 1000;  // after a bad block the line must be quiet this long
constexpr int kPurgeLimitSeconds = 10;

std::string base_name(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

XModemReceiver::XModemReceiver(PortVector& port, Clock& clock, TransferHost& host,
                               XModemOptions options)
    : port_(port),
      clock_(clock),
      host_(host),
      options_(options),
      wait_percent_(std::max(1, options.wait_percent)) {}

int XModemReceiver::wait_byte(int64_t deadline) {
  int idle = 0;
  for (;;) {
    // The deadline holds however fast bytes arrive: a flood of noise ends
    // in a time-out too.
    int64_t left = deadline - now();
    if (left <= 0) return -1;
    if (port_.ready()) return port_.get() & 0xFF;
    if (host_.abort_requested() || port_.carrier() == kNoCarrier) return -2;
    if (port_.wait_input(static_cast<int>(std::min<int64_t>(left, 10)) * 10) != kPortFailed) {
      continue;
    }
    clock_.sleep_ms(idle < 5 ? 1 : 10);
    ++idle;
  }
}

void XModemReceiver::send(uint8_t b) { (void)port_.put_block(&b, 1); }

void XModemReceiver::purge_line() {
  // The rest of a misframed block is still coming: it is dropped, so that none
  // of its bytes is taken for the start of the repeat (or for an EOT).
  const int64_t limit = now() + wait(kPurgeLimitSeconds);
  const int64_t quiet = std::max<int64_t>(1, kQuietMs / 10 * wait_percent_ / 100);
  while (now() < limit) {
    if (wait_byte(std::min(limit, now() + quiet)) < 0) return;
  }
}

int XModemReceiver::read_xmodem_block(uint8_t* buffer, int start_byte) {
  bool header = start_byte != 0;
  misframed_ = false;
  if (start_byte == 0) {
    const int64_t deadline = now() + wait(kBlockSeconds);
    for (;;) {
      int b = wait_byte(deadline);
      if (b == -2) return kXLineLost;
      if (b == -1) return kXBlockBad;
      if (b == xmodem::SOH) break;
      if (b == xmodem::SYN) {
        header = true;
        break;
      }
      if (b == xmodem::EOT) return kXEndOfFile;
    }
  }
  parser_.reset();
  const int64_t deadline = now() + wait(kBlockSeconds);
  for (;;) {
    // A CRC's low byte follows its high byte at once; a checksum sender
    // sends nothing more, and its damaged block is not waited for long.
    int b = wait_byte(parser_.wants_crc_low() ? std::min(deadline, now() + wait(1) / 2) : deadline);
    if (b == -2) return kXLineLost;
    if (b == -1) return kXBlockBad;
    XModemBlockParser::State s = parser_.feed(static_cast<uint8_t>(b));
    if (s == XModemBlockParser::State::kMore) continue;
    if (s == XModemBlockParser::State::kBad) {
      // A wrong complement leaves the rest of the block on its way.
      misframed_ = parser_.bad_complement();
      return kXBlockBad;
    }
    std::copy(parser_.data().begin(), parser_.data().end(), buffer);
    return header ? static_cast<int>(kXHeaderBlock) : static_cast<int>(parser_.number());
  }
}

void XModemReceiver::log_program(const TelinkHeader& h) {
  if (program_logged_) return;
  program_logged_ = true;
  log_message(kColour, kMsgSendingProgram, "Sending program: %s", h.program.c_str());
}

int XModemReceiver::xmodem_receive_file(std::string_view name, int64_t length, uint16_t date,
                                        uint16_t time) {
  IncomingDecision decision = host_.decide_incoming(name, length, dos_to_unix(date, time));
  if (decision.action != IncomingDecision::kReceive || decision.path.empty()) {
    log_line(kColour, "%s %s", message(kMsgCannotOpenReceived), std::string(name).c_str());
    return -1;
  }
  const std::string shown = options_.full_path_in_log ? decision.path : base_name(decision.path);
  log_message(kColour, kMsgFtsReceiving, "Receiving %s", shown.c_str());

  std::unique_ptr<IncomingFile> file;
  int expected = 1;
  int64_t bytes = 0, written = 0;
  int64_t started = now();
  uint8_t block[xmodem::kDataSize];
  ReceiveReport report;
  report.path = decision.path;
  report.name = std::string(name);

  auto fail = [&]() {
    report.length = length;
    report.position = written;
    report.bytes = bytes;
    report.seconds = std::max<int64_t>(1, (now() - started) / 100);
    if (file) {
      (void)file->close(IncomingEnd::kSkipped, 0);
      file.reset();
      if (length > 0) {
        log_message(kColour, kMsgXModemFailedAnnounced, "XR %s %ld failed after %ld bytes",
                    shown.c_str(), static_cast<long>(length), static_cast<long>(bytes));
      } else {
        log_message(kColour, kMsgXModemFailed, "XR %s failed after %ld bytes", shown.c_str(),
                    static_cast<long>(bytes));
      }
    }
    report.end = IncomingEnd::kSkipped;
    host_.file_received(report);
    return -1;
  };

  for (int attempts = 0; attempts < kAttempts; ++attempts) {
    if (host_.abort_requested()) return fail();
    int r = read_xmodem_block(block, 0);
    if (r == expected) {
      if (!file) {
        file = host_.open_incoming_file(decision);
        if (!file) {
          log_line(kColour, "%s %s", message(kMsgCannotOpenReceived), decision.path.c_str());
          return fail();
        }
        started = now();
      }
      // An announced length cuts the padding of the last block.
      size_t keep = xmodem::kDataSize;
      if (length > 0) keep = static_cast<size_t>(std::clamp<int64_t>(length - written, 0, keep));
      if (keep > 0 && !file->write(std::span<const uint8_t>(block, keep))) {
        log_line(kColour, "%s", message(kMsgWriteError));
        return fail();
      }
      written += static_cast<int64_t>(keep);
      bytes += static_cast<int64_t>(xmodem::kDataSize);
      host_.progress(false, written, length);
      expected = (expected + 1) & 0xFF;
      send(xmodem::ACK);
      attempts = -1;  // a new good block starts the next run
      continue;
    }
    if (r == 0 && !file && expected == 1) {
      // Block 0 before any data is the Telink header, sent with SOH after a
      // MODEM7 name.
      r = kXHeaderBlock;
    }
    if (r >= 0 && r == ((expected + 255) & 0xFF)) {
      send(xmodem::ACK);  // our ACK was lost: the sender repeats the block
      continue;
    }
    if (r == kXHeaderBlock) {
      TelinkHeader h = parse_telink_header(block);
      length = h.length;
      date = h.dos_date;
      time = h.dos_time;
      log_program(h);
      send(xmodem::ACK);
      continue;
    }
    if (r == kXLineLost) return fail();
    if (r == kXEndOfFile && file && length > 0 && written < length) {
      // An EOT before the announced length is a damaged byte, not the end:
      // a file is never cut short by line noise. The sender repeats a real
      // EOT after our NAK.
      send(xmodem::NAK);
      continue;
    }
    if (r == kXEndOfFile && file) {
      const int64_t final_length = (length == 0 || length > written) ? written : length;
      const bool packet = name.find(".PKT") != std::string_view::npos ||
                          name.find(".pkt") != std::string_view::npos;
      const int64_t mtime = packet ? 0 : dos_to_unix(date, time);
      if (!file->close(IncomingEnd::kComplete, mtime)) {
        file.reset();
        log_line(kColour, "%s", message(kMsgWriteError));
        return fail();
      }
      file.reset();
      send(xmodem::ACK);
      const int64_t secs = std::max<int64_t>(1, (now() - started + 99) / 100);
      std::string stored = shown;
      log_line(kColour, "XR %s %ld OK: %ld:%02ld, %ld cps", stored.c_str(),
               static_cast<long>(final_length), static_cast<long>(secs / 60),
               static_cast<long>(secs % 60), static_cast<long>(final_length / secs));
      report.end = IncomingEnd::kComplete;
      report.length = final_length;
      report.position = final_length;
      report.bytes = bytes;
      report.seconds = secs;
      host_.file_received(report);
      ++files_;
      return 0;
    }
    // A bad block, a time-out, an unexpected number or an EOT before data.
    if (r == kXBlockBad && misframed_) purge_line();
    send(xmodem::NAK);
  }
  return fail();
}

int XModemReceiver::end_batch() {
  send(xmodem::ACK);
  log_line(kColour, "%s", message(kMsgFtsBatchEnd));
  (void)port_.drain_tx(true);
  clock_.sleep_ms(600);
  return 0;
}

int XModemReceiver::modem7_name(std::string* name) {
  std::string collected;
  for (;;) {
    int b = wait_byte(now() + wait(kNextFileSeconds));
    if (b == -2) return -2;
    if (b == -1) return 0;
    if (b == xmodem::EOT) return 2;
    if (b == xmodem::SYN) return 3;
    if (b == 'u') return 0;
    if (b == xmodem::SUB) {
      send(modem7_checksum(collected));
      int reply = wait_byte(now() + wait(kNameReplySeconds));
      if (reply == -2) return -2;
      if (reply != xmodem::ACK) return 0;
      *name = modem7_file_name(collected);
      return 1;
    }
    if (collected.size() >= kMaxModem7) return 2;
    collected.push_back(static_cast<char>(b));
    send(xmodem::ACK);
  }
}

int XModemReceiver::receive_batch() {
  program_logged_ = false;
  if (port_.carrier() == kNoCarrier) return 0;
  int64_t last_file = now();
  uint8_t block[xmodem::kDataSize];
  for (;;) {
    if (port_.carrier() == kNoCarrier || host_.abort_requested()) return -1;
    if (now() - last_file > wait(kNoFileSeconds)) {
      log_line(kColour, "%s", message(kMsgFtsNextFileTimeout));
      return -1;
    }
    send(xmodem::NAK);
    const int64_t deadline = now() + wait(kNextFileSeconds);
    bool again = false;
    while (!again) {
      int b = wait_byte(deadline);
      if (b < 0) break;  // silence or no carrier: the loop above decides
      std::string name;
      TelinkHeader h;
      bool have_file = false;
      if (b == xmodem::EOT) return end_batch();
      if (b == xmodem::ACK) {
        int m = modem7_name(&name);
        if (m == -2 || m == 0) break;
        if (m == 2) return end_batch();
        if (m == 1) have_file = true;
        if (m == 3) b = xmodem::SYN;
      }
      if (!have_file && (b == xmodem::SOH || b == xmodem::SYN)) {
        if (read_xmodem_block(block, b) != kXHeaderBlock) continue;
        h = parse_telink_header(block);
        log_program(h);
        name = h.name;
        send(xmodem::ACK);
        have_file = true;
      }
      if (!have_file) continue;
      (void)xmodem_receive_file(name, h.length, h.dos_date, h.dos_time);
      last_file = now();
      again = true;
    }
  }
}

}  // namespace korvex
