// A TransferHost over plain directories for tests and the benchmark: sends a
// list of files, receives into one inbound directory, keeps an incomplete
// file as its hidden dot twin (".NAME") and resumes it when the same name
// is offered again. Thread rules: one engine thread per host.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "protocols/transfer_host.h"
#include "testing/temp_tree.h"

namespace korvex::testing {

class DirHost : public TransferHost {
 public:
  explicit DirHost(std::string inbound) : inbound_(std::move(inbound)) {}

  void add_outgoing(std::string path, std::string send_as = {}) {
    queue_.push_back({std::move(path), std::move(send_as), 0});
  }
  // Names (as offered) answered with a skip, or refused.
  std::set<std::string> skip_names;
  std::set<std::string> refuse_names;
  // Set from another thread to stop the transfer.
  std::atomic<bool> abort{false};
  // Asks to skip the incoming file once its position reaches this (-1 never).
  int64_t skip_at = -1;

  std::vector<SendReport> sent;
  std::vector<std::string> sent_paths;
  std::vector<ReceiveReport> received;

  bool next_file_to_send(OutgoingEntry* entry) override;
  bool next_request_to_send(OutgoingEntry* entry) override;
  bool stat_outgoing(const std::string& path, int64_t* size, int64_t* mtime) override;
  std::unique_ptr<OutgoingFile> open_outgoing_file(const std::string& path,
                                                   const std::string& send_as) override;
  void file_sent(const OutgoingEntry& entry, const SendReport& report) override;
  IncomingDecision decide_incoming(std::string_view name, int64_t length,
                                   int64_t mtime) override;
  std::unique_ptr<IncomingFile> open_incoming_file(const IncomingDecision& decision) override;
  void file_received(const ReceiveReport& report) override;
  bool abort_requested() override { return abort.load(); }
  bool take_skip_request() override;
  void progress(bool sending, int64_t position, int64_t length) override;

  // The on-disk path of the hidden twin of a visible path.
  static std::string hidden(const std::string& path);

 private:
  std::string inbound_;
  std::vector<OutgoingEntry> queue_;
  size_t next_ = 0;
  std::set<size_t> taken_;  // requests handed out ahead of the walk
  int64_t rx_position_ = 0;
  bool skip_pending_ = false;
};

// Small file helpers for the tests.
bool write_file_bytes(const std::string& path, const std::string& data);
std::string read_file_bytes(const std::string& path);
// Random bytes of the given length from a seed.
std::string random_bytes(size_t n, uint32_t seed);

}  // namespace korvex::testing
