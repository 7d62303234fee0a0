// The XModem receiver of an FTS-0001 session: blocks with checksum or
// CRC-16, Telink/SEAlink header blocks and MODEM7 file names, one file after
// another until the sender's EOT. Reaches the line through the port vector
// and the session through a TransferHost (which names and stores each
// file). One receiver per connection; all calls from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/port_vector.h"
#include "protocols/transfer_host.h"
#include "protocols/xmodem_block.h"

namespace korvex {

struct XModemOptions {
  // Scales the fixed waits (4 s for the next file, 10 s for a block, 60 s
  // without a file); 100 = as on a real line. Tests shorten them.
  int wait_percent = 100;
  bool full_path_in_log = false;  // the transfer line names the whole path
};

// Results of read_xmodem_block besides a block number.
enum XModemBlockResult : int {
  kXBlockBad = -1,     // a bad block, or 10 seconds without a start byte
  kXLineLost = -2,     // carrier lost or the operator's key
  kXHeaderBlock = -7,  // a good header block
  kXEndOfFile = -8,    // EOT
};

class XModemReceiver {
 public:
  XModemReceiver(PortVector& port, Clock& clock, TransferHost& host, XModemOptions options = {});

  // One block into buffer (128 bytes); start_byte is the start byte already
  // read (0: wait for one). A block number, or a XModemBlockResult.
  [[nodiscard]] int read_xmodem_block(uint8_t* buffer, int start_byte);
  // Receives one file offered as `name` ("" : the host invents one) with the
  // announced length, DOS date and time (0: unknown): 0 or -1.
  [[nodiscard]] int xmodem_receive_file(std::string_view name, int64_t length, uint16_t date,
                                        uint16_t time);
  // The FTS-0001 batch: NAK for each file, its Telink header or MODEM7 name,
  // the file, until the sender's EOT. 0 when the sender ended the batch (or
  // no carrier at the start), -1 when the line was lost or the sender fell
  // silent for good.
  [[nodiscard]] int receive_batch();

  int files_received() const { return files_; }

 private:
  int64_t now() { return clock_.now_hundredths(); }
  int64_t wait(int seconds) const { return static_cast<int64_t>(seconds) * wait_percent_; }
  // The next byte before deadline; -1 on time-out, -2 carrier lost or abort.
  int wait_byte(int64_t deadline);
  void send(uint8_t b);
  // Drops what arrives until the line has been quiet for a second.
  void purge_line();
  // The MODEM7 name exchange after the sender's ACK: 1 name accepted
  // (*name), 0 back to the NAK, 2 the batch ends, 3 a header block
  // follows (its SYN was read), -2 line lost.
  int modem7_name(std::string* name);
  void log_program(const TelinkHeader& h);
  int end_batch();

  PortVector& port_;
  Clock& clock_;
  TransferHost& host_;
  XModemOptions options_;
  int64_t wait_percent_;
  XModemBlockParser parser_;
  TelinkHeader header_;
  bool program_logged_ = false;
  bool misframed_ = false;  // the last bad block's complement was wrong
  int files_ = 0;
};

}  // namespace korvex
