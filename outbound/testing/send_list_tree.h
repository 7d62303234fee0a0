// Test helpers for the send list: a recording hooks object, own-outbound
// files in their binary formats, and a printable form of a list.
// Single-threaded tests only.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "outbound/own_outbound.h"
#include "outbound/send_list.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex::testing {

class RecordingHooks : public SendListHooks {
 public:
  bool event_holds(const Address& a, EventTest kind) override {
    return kind == EventTest::kMailOnly && mail_only.count(format_address(a)) > 0;
  }
  bool file_delayed(std::string_view name, const Address&) override {
    return delayed.count(std::string(name)) > 0;
  }
  int match_node_condition(std::string_view condition, const Address& a) override {
    if (condition.empty()) return 1;
    return match_address_mask(own, condition, a);
  }
  void mark_message_sent(uint16_t number) override { marked.push_back(number); }
  void write_request_report(int64_t kb) override {
    ++reports;
    report_kb = kb;
  }
  void add_request_traffic(int64_t kb) override {
    ++traffic;
    traffic_kb += kb;
  }
  int weekday(int64_t) override { return 1; }  // Monday

  OwnAddresses own;                 // for the node conditions
  std::set<std::string> mail_only;  // addresses with a MAILONLY event
  std::set<std::string> delayed;    // file names whose sending is delayed
  std::vector<uint16_t> marked;
  int reports = 0;
  int64_t report_kb = -1;
  int64_t traffic_kb = 0;
  int traffic = 0;
};

// A type 2+ packet: a 58-byte header, the given body and the terminator.
inline std::string packet_bytes(std::string_view body = {}) {
  return std::string(58, 'H') + std::string(body) + std::string(2, '\0');
}

inline std::string mdx_bytes(std::initializer_list<MdxRecord> records) {
  std::vector<uint8_t> out;
  for (const MdxRecord& r : records) encode_mdx_record(r, &out);
  return std::string(out.begin(), out.end());
}

inline std::string fdx_bytes(std::initializer_list<FdxRecord> records) {
  std::vector<uint8_t> out;
  for (const FdxRecord& r : records) {
    if (!encode_fdx_record(r, &out)) std::abort();
  }
  return std::string(out.begin(), out.end());
}

// "rel/path -> NAME A<flags a> B<flags b>"; fresh packet names print as
// "<fresh>.PKT", message lists as "{1,2}".
inline std::string describe(const TempTree& t, const SendEntry& e) {
  std::string root = t.path();
  std::string p = e.path.rfind(root, 0) == 0 ? e.path.substr(root.size()) : e.path;
  std::string s = p;
  if (!e.send_as.empty()) {
    bool fresh = e.send_as.size() == 12 && e.send_as.substr(8) == ".PKT" &&
                 e.send_as.find_first_not_of("0123456789ABCDEF") == 8;
    s += " -> " + (fresh ? std::string("<fresh>.PKT") : e.send_as);
  }
  s += " A" + std::to_string(e.flags_a) + " B" + std::to_string(e.flags_b);
  if (e.message != 0) s += " #" + std::to_string(e.message);
  if (!e.messages.empty()) {
    s += " {";
    for (size_t i = 0; i < e.messages.size(); ++i) {
      s += (i ? "," : "") + std::to_string(e.messages[i]);
    }
    s += "}";
  }
  return s;
}

inline std::vector<std::string> describe_all(const TempTree& t, const SendList& list) {
  std::vector<std::string> out;
  for (const SendEntry& e : list.entries()) out.push_back(describe(t, e));
  return out;
}

}  // namespace korvex::testing
