#include "netmail/transit_requests.h"

#include "common/binary_io.h"
#include "common/log_sink.h"
#include "common/text.h"
#include "netmail/stored_message.h"
#include "platform/platform.h"

namespace korvex {
namespace {

constexpr size_t kNameField = 14;

std::string encode(const TransitRequest& r) {
  std::vector<uint8_t> out;
  ByteWriter w(&out);
  w.fixed_text(r.file.substr(0, kNameField - 1), kNameField);
  for (const Address* a : {&r.requester, &r.from}) {
    w.i16(a->zone);
    w.i16(a->net);
    w.i16(a->node);
    w.i16(a->point);
  }
  return std::string(out.begin(), out.end());
}

Status write_records(const std::string& path, const std::vector<TransitRequest>& records) {
  std::string data;
  for (const TransitRequest& r : records) data += encode(r);
  return write_file(path, data);
}

}  // namespace

std::vector<TransitRequest> read_transit_requests(const std::string& path) {
  std::vector<TransitRequest> out;
  std::string data;
  if (!read_file(path, &data).ok()) return out;
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at + kTransitRecordSize <= data.size(); at += kTransitRecordSize) {
    TransitRequest r;
    for (size_t i = 0; i < kNameField - 1 && b[at + i] != 0; ++i) r.file.push_back(data[at + i]);
    auto field = [&](size_t offset) { return static_cast<int16_t>(get_le16(b + at + offset)); };
    r.requester = {field(14), field(16), field(18), field(20)};
    r.from = {field(22), field(24), field(26), field(28)};
    out.push_back(std::move(r));
  }
  return out;
}

int record_transit_request(const std::string& sys_path, const OwnAddresses& own,
                           const Address& requester, std::string_view list, std::string_view file) {
  Address from;
  if (parse_address(own, trim(list), &from) != 0 || from.zone < 1 || from.net < 0 ||
      from.node < 0) {
    return -1;  // several addresses, or none: nothing to wait for
  }
  if (from.point < 0) from.point = 0;
  const std::string path = path_join(sys_path, kTransitRequestFile);
  std::vector<TransitRequest> records = read_transit_requests(path);
  TransitRequest r;
  r.file = std::string(file.substr(0, kNameField - 1));
  r.requester = requester;
  r.from = from;
  bool placed = false;
  for (TransitRequest& old : records) {
    if (old.requester.zone == 0) {
      old = r;
      placed = true;
      break;
    }
  }
  if (!placed) records.push_back(r);
  const Status st = write_records(path, records);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "? %s", st.message.c_str());
    return -1;
  }
  return 0;
}

int forward_transit_requests(const std::string& sys_path, const std::string& inbound_list,
                             const RobotFolder& folder, Clock& clock) {
  const std::string path = path_join(sys_path, kTransitRequestFile);
  if (!file_exists(path)) return 0;
  std::string list;
  if (!read_file(inbound_list, &list).ok()) return 0;
  std::vector<TransitRequest> records = read_transit_requests(path);
  int made = 0;
  bool changed = false;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.size() > 99) continue;
    const std::string received(line);
    const std::string name = path_file(received);
    for (TransitRequest& r : records) {
      if (r.requester.zone == 0 || !iequals(r.file, name)) continue;
      RobotMessage m;
      m.dest = r.requester;
      m.to = "SysOp";
      m.subject = received;
      m.attributes = kAttrPrivate | kAttrFileAttached | kAttrKillSent | kAttrLocal;
      if (create_robot_message(folder, m, clock) > 0) ++made;
      r = TransitRequest{};
      changed = true;
    }
  }
  if (changed) (void)write_records(path, records);
  return made;
}

}  // namespace korvex
