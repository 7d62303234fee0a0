// The FTS-0001 session as the answering side runs it: after the caller's
// TSYNC we receive its batch with XModem (Telink/SEAlink headers or MODEM7
// names) into the unprotected inbound, and send nothing back. Fts1Inbound is
// the transfer host that names and stores the files. Called by the
// handshake; one session at a time, main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/port_vector.h"
#include "protocols/transfer_host.h"
#include "protocols/xmodem_engine.h"

namespace korvex {

// Where the files of an FTS-0001 batch go.
struct Fts1Dirs {
  std::string inbound_unprotected;  // FILES_UnSecured (InboundUnProtected)
  std::string work_dir;             // packets go here when unpack is on
  bool unpack = true;               // Unpack
};

// Names and stores the files of an FTS-0001 batch. Mail packets get a fresh
// "%08lX.PKT" name of the current time; other files keep their (cleaned)
// name. A name that is taken already is never overwritten: the next free
// one is used, so that a caller cannot replace a file that waits in the
// inbound.
class Fts1Inbound : public TransferHost {
 public:
  Fts1Inbound(Fts1Dirs dirs, Clock& clock) : dirs_(std::move(dirs)), clock_(clock) {}

  bool next_file_to_send(OutgoingEntry*) override { return false; }
  bool stat_outgoing(const std::string&, int64_t*, int64_t*) override { return false; }
  std::unique_ptr<OutgoingFile> open_outgoing_file(const std::string&,
                                                   const std::string&) override {
    return nullptr;
  }
  void file_sent(const OutgoingEntry&, const SendReport&) override {}
  IncomingDecision decide_incoming(std::string_view name, int64_t length, int64_t mtime) override;
  std::unique_ptr<IncomingFile> open_incoming_file(const IncomingDecision& decision) override;
  void file_received(const ReceiveReport& report) override;
  bool abort_requested() override { return abort && abort(); }

  // The operator's hang-up key.
  std::function<bool()> abort;
  // Paths of the files received whole.
  const std::vector<std::string>& received() const { return received_; }

 private:
  Fts1Dirs dirs_;
  Clock& clock_;
  std::vector<std::string> received_;
};

// Runs the whole FTS-0001 receive session on the port: 0 when the caller
// ended its batch (or the carrier was gone at the start), -1 when the line
// was lost. The received files stay where they were stored.
[[nodiscard]] int fts1_receive_session(PortVector& port, Clock& clock, Fts1Inbound& inbound,
                                       XModemOptions options = {});

}  // namespace korvex
