// The Janus engine: both sides send and receive files at once over one
// full-duplex link, with files and decisions from a TransferHost, and the
// file requests of the calling side carried in FREQPKT packets (the request
// lines of the `.REQ` entries of the send list). `janus_session` runs the
// whole transfer phase. One engine per connection; one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "common/settings.h"
#include "protocols/janus_frame.h"
#include "protocols/transfer_host.h"
#include "protocols/zmodem_engine.h"

namespace korvex {

// Per-connection parameters, filled by the caller from the configuration.
struct JanusOptions {
  bool calling = true;        // this side placed the call
  int64_t connect_speed = 0;  // bits per second (0: unknown, a fast link)
  LinkClass link = LinkClass::kPlain;
  Crc32Mode crc32 = Crc32Mode::kSmart;  // CRC32_Enable
  bool chat_agreed = false;
  bool debug = false;  // ProtocolDebug
  // Speeds up tests: a scale for the protocol's time-outs; 100 = as is.
  int wait_percent = 100;
};

class JanusEngine {
 public:
  // Results of janus_read_packet besides a packet type.
  static constexpr int kNoPacket = 0;
  static constexpr int kCarrierGone = 0xFC;

  JanusEngine(PortVector& port, Clock& clock, TransferHost& host, JanusOptions options);

  // The transfer phase: 0 when both batches ended and HALT was exchanged,
  // -1 when the session failed.
  int janus_session();
  // The walk of the send list: mode 0 starts it (or looks again after
  // requests were served), 1 moves on after the current file was delivered,
  // 2 ends it after a failure. 0 when a file is open for sending, -1 none.
  int janus_next_file(int mode);
  // One packet on the line: 0, or -1 when carrier is gone.
  int janus_send_packet(uint8_t type, std::span<const uint8_t> data, bool crc32);
  // The next packet from the line: its type, '@' for a bad one, kNoPacket
  // while no complete packet is there, kCarrierGone. reset: start afresh.
  int janus_read_packet(bool reset);
  // The HALT exchange at the end.
  void janus_end(uint8_t capabilities);

  // For tests: the block size, its growth threshold, the capabilities.
  int block_size() const { return block_size_; }
  int max_block() const { return max_block_; }
  int threshold() const { return threshold_; }
  uint8_t our_capabilities() const { return our_caps_; }
  uint8_t shared_capabilities() const { return shared_caps_; }
  int send_state() const { return static_cast<int>(tx_); }
  int receive_state() const { return static_cast<int>(rx_); }
  const std::vector<std::string>& request_lines() const { return requests_; }

 private:
  enum class Tx {
    kDone = 0,          // nothing more to send
    kSendFname = 1,     // send FNAME (a file, or the empty one ending the batch)
    kWaitFnack = 2,     // wait for the FNACK of the FNAME sent
    kSendBlocks = 3,    // send the file's blocks
    kWaitEofAck = 4,    // the last block went: wait for EOFACK
    kSendFreqNak = 5,   // send FREQNAKPKT
    kWaitFrNakAck = 6,  // wait for FRNAKACKPKT
  };
  enum class Rx {
    kDone = 0,       // the remote's batch ended
    kWaitFname = 1,  // wait for the remote's next FNAME
    kBlocks = 2,     // receive the blocks of a file
  };

  bool step();
  bool send_blocks();  // true when a block went
  void on_packet(int type, std::span<const uint8_t> data);
  void on_fname(std::span<const uint8_t> data);
  void on_fnack(std::span<const uint8_t> data);
  void on_blk(std::span<const uint8_t> data, bool bad);
  void on_rpos(std::span<const uint8_t> data);
  void on_eofack();
  void on_freq(std::span<const uint8_t> data);
  void on_chat(std::span<const uint8_t> data);
  void send_fname();
  void send_fnack(int32_t position);
  void send_request();
  void send_chat();
  void finish_incoming();
  void file_delivered(bool had);
  bool open_next_file();
  void prepare_fname();
  void collect_requests();
  void read_request_file(const OutgoingEntry& entry);
  bool number_differs(std::span<const uint8_t> tail) const;
  void fail(const char* why);
  void fail_message(int message, const char* fallback);
  void on_failure();
  bool session_ok() const;
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool crc32_out() const { return (shared_caps_ & janus::kCanCrc32) != 0; }
  const char* label() const { return crc32_out() ? "32" : "16"; }
  int64_t now() { return clock_.now_hundredths(); }
  int64_t wait(int64_t hundredths) const;

  PortVector& port_;
  Clock& clock_;
  TransferHost& host_;
  JanusOptions options_;
  janus::Decoder decoder_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> buf_;

  uint8_t our_caps_ = 0xC0;
  uint8_t shared_caps_ = 0;
  int block_size_ = 2048, max_block_ = 2048;
  int threshold_ = 5;
  int block_count_ = 0;
  int64_t brain_ = 0;
  bool failed_ = false;
  bool halted_ = false;  // the remote sent HALT

  // sending
  Tx tx_ = Tx::kSendFname;
  int64_t tx_timer_ = 0;  // resend time (0: off)
  int16_t tx_number_ = 0;
  bool tx_have_file_ = false;
  std::unique_ptr<OutgoingFile> tx_file_;
  OutgoingEntry tx_entry_;
  std::string tx_name_;
  int64_t tx_length_ = 0, tx_mtime_ = 0;
  int64_t tx_pos_ = 0, tx_start_ = 0, tx_block_at_ = 0;
  int64_t tx_started_ = 0;
  bool tx_stamp_seen_ = false;
  int32_t tx_stamp_ = 0;
  std::vector<uint8_t> fname_;

  // receiving
  Rx rx_ = Rx::kWaitFname;
  std::unique_ptr<IncomingFile> in_file_;
  ReceiveReport rx_report_;
  int64_t rx_pos_ = 0, rx_mtime_ = 0, rx_started_ = 0;
  bool rx_got_block_ = false;
  bool rx_skipped_ = false;
  bool rx_finished_one_ = false;  // a file was completed (EOFACK may be repeated)
  int16_t rx_number_ = 0;
  bool rx_number_seen_ = false;
  int32_t rx_answer_ = 0;  // the FNACK position of the current FNAME
  // the run of errors
  int64_t rpos_sent_at_ = -1;
  int rpos_count_ = 0;
  int32_t rpos_stamp_ = 0;
  int64_t rpos_last_bad_ = -1;  // position of the last block at a wrong position

  // requests we send
  std::vector<std::string> requests_;
  size_t request_next_ = 0;
  bool request_pending_ = false;  // a FREQPKT went, its answer is awaited
  std::vector<OutgoingEntry> request_entries_;
  // requests we serve
  bool first_request_ = true;

  // chat
  bool chat_open_ = false;
};

}  // namespace korvex
