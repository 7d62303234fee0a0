#include "netmail/receipts.h"

#include <cstdio>

#include "common/log_sink.h"
#include "common/messages.h"
#include "lang/message_names.h"
#include "netmail/message_kludges.h"
#include "netmail/stored_message.h"
#include "platform/platform.h"

namespace korvex {

int send_receipt(const RobotFolder& folder, const std::string& message_file, int kind,
                 const std::string& system_dir, const Address& current_node, Clock& clock) {
  StoredMessage m;
  const Status st = read_stored_message(message_file, &m);
  if (!st.ok()) {
    log_line(kDefaultLogColour, "? %s", st.message.c_str());
    return -1;
  }
  MessageHeader& h = m.header;
  const int16_t main_zone = folder.own.main.address.zone;
  apply_address_kludges(&h, parse_kludges(std::string_view(m.text).substr(0, 1024)), main_zone);
  ReceiptContext& context = receipt_context();
  context.dest = {h.dest_zone, h.dest_net, h.dest_node, h.dest_point};
  context.to = h.to;
  context.subject = h.subject;

  RobotMessage r;
  r.dest = {h.orig_zone, h.orig_net, h.orig_node, h.orig_point};
  r.to = h.from;
  char subject[200];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(subject, sizeof subject,
                message(kind == kAuditReceipt ? kMsgAuditReceipt : kMsgReturnReceipt),
                h.to.c_str());
#pragma GCC diagnostic pop
  r.subject = subject;
  r.template_file = path_join(system_dir, kind == kAuditReceipt ? "AUDIT.TPL" : "RETREQ.TPL");
  r.current_node = current_node;
  r.attributes = kAttrPrivate | kAttrKillSent | kAttrLocal | kAttrIsReturnReceipt;
  const int n = create_robot_message(folder, r, clock);
  return n < 0 ? -1 : n;
}

}  // namespace korvex
