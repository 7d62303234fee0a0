// The session's list of files to send as the file host walks it: the next
// entry, and the after-send report of each. The outbound side (flow files,
// boxes, packets) implements it; VectorSendList serves tests and simple uses.
// Thread rules: used by the session thread only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "protocols/transfer_host.h"

namespace korvex {

// Bits of a send list entry that the transfers test.
inline constexpr uint8_t kSendMustExistAttach = 4;  // flags A: own-outbound attached file
inline constexpr uint8_t kSendMustExistFlow = 8;    // flags A: entry from a flow file or box list
inline constexpr uint8_t kSendNetmailPacket = 16;   // flags A: netmail packet
inline constexpr uint8_t kSendItemDisabled = 16;    // flags B: duplicate, passed over
// A size of this value is to be read from the file.
inline constexpr uint32_t kSendSizeUnknown = 777;

struct SendItem {
  uint8_t flags_a = 0;
  uint8_t flags_b = 0;
  uint32_t size = 0;
  std::string path;     // local file
  std::string send_as;  // name the remote sees; empty: the file's own name
  int64_t id = 0;       // the source's own reference
};

// Results passed to after_send.
enum SendItemResult : int {
  kSendItemFailed = -1,  // the batch failed
  kSendItemRefused = 0,  // refused by the remote
  kSendItemSent = 1,     // sent, or skipped by the remote
};

class SendListSource {
 public:
  virtual ~SendListSource() = default;
  // The next entry of the walk; false at the end of the list.
  virtual bool next(SendItem* entry) = 0;
  // The next entry that is a request list, taken out of the walk (next()
  // passes over it later); the other entries stay for the walk. False when
  // there is none left.
  virtual bool next_request(SendItem* entry) { return false; }
  // What happens to the file after the protocol handled it.
  virtual void after_send(const SendItem& entry, SendItemResult result) = 0;
  // Adds the outbound produced during the session for the remote's main
  // address to the (walked) list; true when anything was added.
  virtual bool add_session_outbound() { return false; }
  // Bytes the list still holds to send (the traffic figure).
  virtual int64_t bytes_to_send() const { return 0; }
};

// A send list held in a vector; records every after-send report.
class VectorSendList : public SendListSource {
 public:
  VectorSendList() = default;
  explicit VectorSendList(std::vector<SendItem> entries) : entries_(std::move(entries)) {}
  void add(SendItem entry) { entries_.push_back(std::move(entry)); }
  // Entries that add_session_outbound hands over once.
  std::vector<SendItem> later;

  struct Report {
    SendItem entry;
    SendItemResult result;
  };
  std::vector<Report> reports;

  bool next(SendItem* entry) override {
    while (next_ < entries_.size() && taken_.count(next_) != 0) ++next_;
    if (next_ >= entries_.size()) return false;
    *entry = entries_[next_++];
    return true;
  }
  bool next_request(SendItem* entry) override {
    for (size_t i = next_; i < entries_.size(); ++i) {
      if (taken_.count(i) != 0 || !names_a_request(entries_[i].path, entries_[i].send_as)) continue;
      taken_.insert(i);
      *entry = entries_[i];
      return true;
    }
    return false;
  }
  void after_send(const SendItem& entry, SendItemResult result) override {
    reports.push_back({entry, result});
  }
  bool add_session_outbound() override {
    if (later.empty()) return false;
    for (SendItem& e : later) entries_.push_back(std::move(e));
    later.clear();
    return true;
  }
  int64_t bytes_to_send() const override {
    int64_t total = 0;
    for (size_t i = next_; i < entries_.size(); ++i) total += entries_[i].size;
    return total;
  }

 private:
  std::vector<SendItem> entries_;
  size_t next_ = 0;
  std::set<size_t> taken_;  // handed out by next_request
};

}  // namespace korvex
