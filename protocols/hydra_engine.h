// The Hydra engine: both sides send and receive files at once over the port
// vector, with files and decisions from a TransferHost. `hydra_session` runs
// the two batches of a mail session; `hydra_transfer` sends one file (or,
// with no file, ends the batch). One engine per connection; one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "protocols/hydra_packet.h"
#include "protocols/transfer_host.h"
#include "protocols/zmodem_engine.h"

namespace korvex {

// Per-connection parameters, filled by the caller from the configuration.
struct HydraOptions {
  bool calling = true;          // this side placed the call
  bool xhydra = false;          // requests travel in a first batch of their own
  int64_t connect_speed = 0;    // bits per second (0: unknown, a fast link)
  LinkClass link = LinkClass::kPlain;
  Crc32Mode crc32 = Crc32Mode::kSmart;  // CRC32_Enable
  uint32_t want = 0;            // HydraOptions (0: the built-in choice)
  bool direct_xon = false;      // HydraDirect leaves XON/XOFF unescaped
  bool direct_tln = false;      // HydraDirect leaves '@' CR unescaped
  int64_t tx_window = 0;        // HydraTxWindow in bytes (0: none)
  int64_t rx_window = 0;        // HydraRxWindow in bytes (0: none)
  bool chat_agreed = false;
  std::vector<std::string> chat_ignore;  // HydraChatIgnore: remote chat texts not shown
  bool half_duplex = false;              // the link carries one direction at a time
  bool debug = false;           // ProtocolDebug
  std::string version = "1";    // program version for the INIT packet
  // Speeds up tests: a scale for the protocol's time-outs; 100 = as is.
  int wait_percent = 100;
};

class HydraEngine {
 public:
  HydraEngine(PortVector& port, Clock& clock, TransferHost& host, HydraOptions options);

  // The session: the batches of the mail session walking the host's send
  // list. 0 success, 1 a failed session.
  int hydra_session();
  // Sends one file as send_as (empty: its own name) while receiving what
  // the remote sends: 1 delivered (or the remote had it), 0 skipped or
  // refused by the remote, -1 the session failed. path == nullptr ends the
  // batch (1 when both batches ended properly).
  int hydra_transfer(const std::string* path, const std::string& send_as = {},
                     SendReport* report = nullptr);

  // Agreed link options of the current batch (0 before the INIT exchange).
  uint32_t link_options() const { return link_options_; }
  // The maximum and current block sizes.
  int max_block() const { return max_block_; }
  int block_size() const { return block_size_; }
  int64_t timeout_seconds() const { return timeout_ / 100; }
  // Our "can" and "want" sets.
  uint32_t can_options() const { return can_; }
  uint32_t want_options() const { return want_; }
  // Our packets carry the echo markers (both sides offered them).
  bool echo_protection() const { return echo_; }
  // The sides take turns sending data.
  bool turn_taking() const { return turns_; }

 private:
  enum class Tx {
    kStart, kSwait, kInit, kInitAck, kRinit, kFinfo, kFinfoAck, kData, kDataAck,
    kXwait, kEof, kEofAck, kRend, kEnd, kEndAck, kDone, kFileDone,
  };
  enum class Rx { kInit, kFinfo, kData, kDone };
  // How the loop ended.
  enum class Loop { kFileDone, kBatchDone, kFailed };

  Loop run();
  bool tx_step();
  void on_packet(uint8_t type, std::span<const uint8_t> data);
  void on_init(std::span<const uint8_t> data);
  void on_finfo(std::span<const uint8_t> data);
  void on_data(std::span<const uint8_t> data);
  void on_eof(std::span<const uint8_t> data);
  void on_rpos(std::span<const uint8_t> data);
  void rx_bad_position(int64_t pos);
  void send_rpos();
  void close_incoming(IncomingEnd end);
  bool is_echo(uint8_t type, uint8_t end_letter) const;
  void echo_detected();
  void on_device(std::span<const uint8_t> data);
  void on_chat(std::string text);
  void dev_step();
  void send_device(const char* device, const std::string& text);
  void yield_turn();
  bool end_phase() const;
  void send_packet(uint8_t type, std::span<const uint8_t> data);
  void send_long(uint8_t type, int32_t value);
  void send_init();
  void send_finfo();
  void send_finfo_ack(int32_t position);
  void fail(int message, const char* reason);
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int64_t now() { return clock_.now_hundredths(); }
  int64_t wait(int64_t hundredths) const;

  PortVector& port_;
  Clock& clock_;
  TransferHost& host_;
  HydraOptions options_;
  hydra::Decoder decoder_;
  std::vector<uint8_t> out_;

  uint32_t can_ = 0, want_ = 0;
  uint32_t link_options_ = 0;
  int64_t timeout_ = 1000;      // T in hundredths
  int start_block_ = 512, max_block_ = 2048;
  bool first_init_ = true;
  bool failed_ = false;
  int batch_ = 0;
  int64_t brain_timer_ = 0;
  bool cancel_sent_ = false;
  std::string label_ = "16";

  // transmitter
  Tx tx_ = Tx::kDone;
  int64_t tx_timer_ = 0;
  int tx_retries_ = 0;
  bool tx_have_file_ = false;   // a file (not the end of the batch) is being offered
  std::unique_ptr<OutgoingFile> tx_file_;
  std::string tx_name_;
  int64_t tx_length_ = 0, tx_mtime_ = 0;
  int64_t tx_pos_ = 0, tx_start_ = 0, tx_last_ack_ = 0;
  int64_t tx_window_ = 0;
  int32_t tx_sync_id_ = 0;
  int tx_rpos_repeats_ = 0;  // repeats of the request tx_sync_id_
  int block_size_ = 512;
  int64_t good_bytes_ = 0, good_needed_ = 0;
  int tx_result_ = -1;          // result of the current file
  bool tx_skipped_ = false;     // the remote asked to skip (RPOS -2)
  bool tx_had_ = false;         // the remote had it (FINFOACK/RPOS -1)
  bool tx_changed_ = false;     // delivered, but written to meanwhile
  int64_t tx_started_ = 0;
  std::vector<uint8_t> block_;

  // receiver
  Rx rx_ = Rx::kDone;
  int64_t rx_timer_ = 0;
  int rx_retries_ = 0;
  int32_t rx_sync_id_ = 0;
  int64_t rx_last_sync_ = 0;
  int64_t rx_window_ = 0;
  int rx_last_block_ = 512;
  int64_t rx_pos_ = 0;
  int32_t rx_ack_pos_ = 0;      // the FINFOACK answer, repeated for duplicates
  std::unique_ptr<IncomingFile> in_file_;
  ReceiveReport rx_report_;
  int64_t rx_mtime_ = 0;
  int64_t rx_started_ = 0;
  int32_t rx_last_dev_id_ = -1;
  bool rx_incomplete_ = false;  // receive side had not finished when the session failed
  int64_t rx_oneway_ = 0;       // hundredths the remote waited for its turn, this file
  int64_t rx_oneway_start_ = -1;  // when the remote gave us the turn (-1: it did not)

  // file numbers (NFI): ours count down when calling, up when answering
  int32_t tx_nfi_ = 0;
  int32_t rx_nfi_ = 0;  // number of the last FINFO answered
  bool rx_nfi_seen_ = false;
  // echo protection: our packets end with 'p' when calling
  bool echo_ = false;

  // devices: one DEVDATA on the line at a time, waiting for its DEVDACK
  struct DevPacket {
    std::string device;
    std::string text;
  };
  std::deque<DevPacket> dev_queue_;
  bool dev_pending_ = false;
  std::vector<uint8_t> dev_packet_;
  int32_t dev_id_ = 0;
  int64_t dev_timer_ = 0;
  int dev_retries_ = 0;
  bool chat_ = false;       // chat agreed and DEV on the link
  std::string chat_out_;    // typed, not sent yet
  bool chat_open_ = false;  // the remote's chat is shown
  std::string chat_held_;   // a first greeting held back

  // turn-taking on a half-duplex link
  bool turns_ = false;
  bool rx_data_seen_ = false;  // the remote sent data since our turn began
  bool idle_seen_ = false;     // an IDLE arrived while we waited
  int64_t tx_wait_start_ = 0;
  int64_t tx_oneway_ = 0;   // hundredths we waited for our turn, this file
  int64_t turn_bytes_ = 0;  // sent since our turn began
};

}  // namespace korvex
