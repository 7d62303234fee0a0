// The ZModem engine (ZedZap, DirZap, plain ZModem): sender and receiver state
// machines over the port vector, with files and decisions from a TransferHost.
// Used by the session batch drivers and the terminal's transfers. One engine
// per connection; all calls from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "common/session_types.h"
#include "common/settings.h"
#include "protocols/transfer_host.h"
#include "protocols/zmodem_frame.h"

namespace korvex {

enum class LinkClass : int {
  kPlain = 1,           // no error correction reported
  kErrorCorrected = 2,  // the CONNECT text matched Error_Correction
};

// Per-connection parameters, filled by the caller from the configuration and
// the connect-speed table.
struct ZModemOptions {
  ProtocolCode variant = kProtocolZedZap;  // ZedZap, ZModem or DirZap
  LinkClass link = LinkClass::kPlain;
  int max_block = 8192;        // ZMaxBlock or table entry (0 or above 8192: 8192)
  int start_block = 512;       // ZStartBlock or table entry
  int timeout_seconds = 10;    // ZTimeout T (below 6: 5); tripled on an EC link
  uint8_t frame_end = zmodem::ZCRCG;  // ZFrameType
  bool block_check = true;     // ZBlockCheck
  Crc32Mode crc32 = Crc32Mode::kSmart;  // CRC32_Enable
  int32_t pause = 0;           // ZPause: our answer to ZFIN_PAUSE
  bool debug = false;          // ProtocolDebug
  bool calling = true;         // this side placed the call
  bool terminal_mode = false;  // terminal uploads and downloads
  bool chat_agreed = false;    // chat bytes inside subpackets
  int64_t connect_speed = 0;   // bits per second, for the efficiency figure
  // Speeds up tests: a scale for the fixed waits of the protocol (ZEOF answer,
  // end of batch, the 120 s batch limit); 100 = as specified.
  int fixed_wait_percent = 100;

  // Applies the value rules: block sizes into 64..8192, T at least 5.
  void normalize();
};

enum BatchResult : int {
  kBatchOk = 0,
  kBatchFailed = 1,
};

class ZModemEngine {
 public:
  ZModemEngine(PortVector& port, Clock& clock, TransferHost& host, ZModemOptions options);

  // Sends one file as send_as (empty: its own name). kSendDelivered also when
  // the receiver skipped it or the file does not exist; report may be null.
  SendFileResult send_file(const std::string& path, const std::string& send_as,
                           SendReport* report = nullptr);
  // Sends every entry the host gives (reporting each through file_sent), then
  // ends the batch; with use_pause the end header is ZFIN_PAUSE and a pause
  // answered by the remote is waited out.
  BatchResult send_batch(bool use_pause = false);
  // Ends a batch as sender: the pause value the remote answered (0 none), or -1.
  int end_batch(bool file_sent, bool use_pause);
  // Receives files until the remote ends its batch.
  BatchResult receive_batch();
  // Purges the line and, with carrier, sends ten CAN and a hex ZABORT.
  void cancel();

  // The pause value carried by the remote's last end header (0 none).
  int32_t remote_pause() const { return remote_pause_; }
  // The block size reached, kept from file to file (0 before the first file).
  int block_size() const { return block_size_; }
  int batch_count() const { return batch_count_; }
  // The transfer label of the current or last file ("32,Zap,8k").
  const std::string& label() const { return label_; }

 private:
  // Results of the line waits besides a header type or frame end.
  enum : int {
    kErrCrc = -1,      // bad CRC or malformed frame
    kErrCarrier = -2,  // carrier lost, operator abort or remote cancel
    kErrTimeout = -3,  // time-out or overlength
    kNone = -4,        // nothing arrived (non-blocking poll)
  };

  // States of sending one file.
  enum class SendState {
    kWaitInit,   // waiting for the receiver's ZRINIT
    kOffer,      // ZFILE sent, waiting for ZRPOS / ZSKIP / ZFERR
    kData,       // streaming data subpackets
    kEof,        // ZEOF sent, waiting for ZRINIT
    kDelivered,  // the receiver has the file
    kSkipped,    // the receiver skipped it
    kRefused,    // the receiver refused it
    kFailed,     // the batch cannot go on
  };

  // What the receiver does after a header.
  enum class RecvState {
    kHeaders,    // reading headers
    kFileData,   // reading the subpackets of a ZDATA frame
    kEnded,      // the remote ended the batch properly
    kFailed,     // the batch failed
  };

  // --- line glue
  int await_input(int64_t deadline);
  int wait_byte(int64_t deadline);
  bool line_up();
  int get_header(zmodem::Header* header, int64_t wait);
  int get_subpacket(bool crc32, int64_t first_wait);
  int poll_header(zmodem::Header* header);
  bool send_bytes();
  bool send_header(zmodem::HeaderFormat format, const zmodem::Header& header);
  bool send_hex(uint8_t type, uint32_t position = 0);
  bool send_bin(uint8_t type, uint32_t position);
  bool send_subpacket(std::span<const uint8_t> data, uint8_t frame_end);
  void wait_sent();
  int64_t now() { return clock_.now_hundredths(); }
  int64_t fixed_wait(int seconds) const;
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // --- sender steps
  SendState wait_init();
  SendState offer(int64_t length, int64_t mtime, const std::string& name);
  SendState data_loop();
  SendState end_of_file();
  SendState data_header(const zmodem::Header& header, int type);
  void on_rpos_shrink();

  // --- receiver steps
  RecvState on_header(int type, const zmodem::Header& header);
  RecvState on_file(const zmodem::Header& header);
  RecvState on_data(const zmodem::Header& header);
  RecvState on_eof(const zmodem::Header& header);
  RecvState on_fin(int type, const zmodem::Header& header);
  RecvState rx_error(int kind);
  void close_incoming(bool batch_ended_ok);
  void send_zrinit();

  std::string make_label(int limit, bool crc32) const;

  PortVector& port_;
  Clock& clock_;
  TransferHost& host_;
  ZModemOptions options_;

  zmodem::Escaper escaper_;
  zmodem::HeaderDecoder header_decoder_;
  zmodem::SubpacketDecoder subpacket_decoder_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_block_;  // bytes looked at ahead of the decoder
  zmodem::HeaderFormat rx_format_ = zmodem::HeaderFormat::kHex;

  // connection state
  int timeout_ = 1000;          // T in hundredths
  int inter_char_ = 500;        // inter-character wait in hundredths
  int next_header_wait_ = 0;    // a one-time header wait (0: T)
  int last_rx_type_ = -1;       // last header received in this connection
  int block_size_ = 0;          // kept from file to file
  int file_number_ = 0;         // files offered by this side
  int batch_count_ = 0;
  int32_t remote_pause_ = 0;
  int remote_rxbuf_ = 0;        // receiver's buffer size from ZRINIT
  uint8_t remote_flags_ = 0;    // ZF0 of the receiver's ZRINIT
  std::string label_;
  std::string chat_out_;        // chat bytes waiting to go into subpackets

  // sending one file
  std::unique_ptr<OutgoingFile> out_file_;
  bool crc32_tx_ = false;
  int block_limit_ = 0;
  int growth_step_ = 1;
  int good_blocks_ = 0;
  int ack_count_ = 0;
  uint8_t tx_frame_end_ = zmodem::ZCRCG;
  bool need_zdata_ = true;
  int64_t tx_pos_ = 0;
  int64_t tx_length_ = 0;
  int64_t tx_start_ = 0;
  int64_t tx_sent_ = 0;         // bytes put on the line for this file
  int64_t last_block_pos_ = 0;
  int dup_rpos_ = 0;            // ZRPOS answers still due to repeated offers
  std::vector<uint8_t> block_;

  // receiving
  std::unique_ptr<IncomingFile> in_file_;
  ReceiveReport rx_;
  int64_t rx_mtime_ = 0;
  int64_t rx_started_ = 0;      // seconds
  bool rx_skip_ = false;
  int rx_errors_ = 0;
  int rx_file_errors_ = 0;
  int rx_rqinit_run_ = 0;
  bool rx_rqinit_seen_ = false;
  int rx_eof_ignored_ = 0;
  int rx_fin_run_ = 0;
  int64_t rx_fin_first_ = 0;
  int prev_type_ = -1;
  std::string rx_skipped_name_;  // the offer last answered with ZSKIP
  long rx_skipped_number_ = -1;
};

}  // namespace korvex
