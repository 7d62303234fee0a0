// A mailer system in a temp directory for whole-session tests (settings,
// BSO outbound, inbound, recording hooks) and a per-thread log sink.
// Thread rules: one MailSystem per thread; ThreadLog is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/log_sink.h"
#include "common/settings.h"
#include "session/mail_session.h"

namespace korvex::testing {

// Routes log lines to a per-thread list while alive (messages print as "#N"
// through a LogCapture with numbered messages, which the test installs).
class ThreadLog {
 public:
  ThreadLog();
  ~ThreadLog();
  // The calling thread's lines go to *lines from now on.
  static void attach(std::vector<std::string>* lines);
  static bool contains(const std::vector<std::string>& lines, const std::string& text);
  static std::string joined(const std::vector<std::string>& lines);

 private:
  static void sink(uint16_t colour, const char* text);
  LogSink previous_ = nullptr;
};

// Records the session's calls to the mailer around it.
class RecordingSessionHooks : public MailSessionHooks {
 public:
  bool set_busy(const Address& a) override;
  void remove_busy(const Address& a) override;
  void session_finished(bool ok, const std::vector<Address>& addresses) override;
  int run_extern_mailer(int index, const ExternMailEntry& entry, const Address& remote) override;

  std::mutex mu;
  std::vector<Address> busy_set, busy_removed, finished_addresses;
  bool finished = false, finished_ok = false;
  std::vector<int> extern_runs;
  bool refuse_busy = false;  // another task talks to every node
  // Commands run (PROCESS statements, the ZPause list).
  std::vector<std::string> commands;
  int run_command(const std::string& command, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    commands.push_back(command);
    return 0;
  }
  // Keys the operator presses during the transfer, one per poll.
  std::vector<int> transfer_keys;
  int transfer_key() override {
    std::lock_guard<std::mutex> lock(mu);
    if (transfer_keys.empty()) return 0;
    int k = transfer_keys.front();
    transfer_keys.erase(transfer_keys.begin());
    return k;
  }
};

struct MailSystem {
  MailSystem(const char* tag, const Address& me);
  ~MailSystem();
  MailSystem(const MailSystem&) = delete;
  MailSystem& operator=(const MailSystem&) = delete;

  // Path of a BSO file of ours for `to` ("139C0064.OUT").
  std::string bso(const Address& to, const char* ext) const;
  // Writes a type 2+ packet from us to `to` with `body_bytes` of random
  // messages into our BSO .OUT for it; returns the packet's bytes.
  std::string queue_packet(const Address& to, size_t body_bytes, uint32_t seed);
  // Writes a file into files/ and attaches it to `to` with the flow-file
  // prefix ('^' kill, 0 none); returns its path.
  std::string attach(const Address& to, const std::string& name, const std::string& data,
                     char prefix);
  // The inbound's files (visible ones), by name.
  std::vector<std::string> inbound_names() const;

  SessionConfig config() const { return session_config_from(settings, own); }

  std::string root;
  Settings settings;
  OwnAddresses own;
  Address address;
};

// The 58-byte type 2+ packet header addressed from `from` to `to`.
std::string packet_header(const Address& from, const Address& to);

}  // namespace korvex::testing
