// The netmail import, the robot's commands, receipts, transit requests and
// mailboxes in the running mailer: settings and hooks around the netmail
// library, called by the main loop's post-session pass, the sessions'
// received-file step, the queue's scan pass and the packer. Main thread
// only.
#pragma once

#include <optional>
#include <string>

#include "common/address.h"
#include "netmail/stored_message.h"

namespace korvex {

struct EmsiResult;

// The session whose packets are imported next: its remote, addresses and
// password protection (the handshake's result), our address presented to
// it. Forgotten once its post-session import ran.
void note_import_session(const EmsiResult& result, const AddressWithDomain& presented);
void forget_import_session();

// Imports the packets of dir matching mask (empty: "*.PKT") with Unpack
// on; returns import_packets' result.
int mailer_import_packets(const std::string& dir, const std::string& mask);
// The work directory's packets.
int import_work_packets(const std::string& mask);
// The scan pass: the work directory, then Unpack_From when set.
void import_in_scan_pass();
// After a session: the import, the transit requests waiting for what came,
// and the session is forgotten.
void import_after_session();

// The packer's mailbox question (NetmailHooks::to_mailbox).
int mailer_to_mailbox(int number, const MessageHeader& h, const std::string& text, bool by_name);
// The scan pass's export scan and the commands of mailboxes with new mail.
void mailer_mailbox_scan();
void mailer_run_mailbox_commands();
// The outbound was purged: every mailbox is scanned whole again.
void mailer_mailboxes_forget_scan_times();

// An audit receipt for a message of mail_out marked sent.
void mailer_audit_receipt(int number);

}  // namespace korvex
