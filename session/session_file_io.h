// The files of a session transfer: an incoming file written through a large
// write-behind buffer into its hidden twin (shown only when complete), and an
// outgoing file whose packet header is readdressed to the system reached.
// Used by the session file host. Thread rules: one transfer thread per file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/address.h"
#include "platform/platform.h"
#include "protocols/transfer_host.h"

namespace korvex {

// How an incoming file is opened and ended.
struct IncomingPlan {
  std::string path;                // visible local path
  int64_t offset = 0;              // resume position
  int64_t length = 0;              // announced length
  int64_t mtime = 0;               // time to give the complete file (seconds)
  bool resume_visible = false;     // resume a visible file: hide it first
  bool replace_visible = false;    // a visible file of the name is overwritten at the end
  bool incomplete_hidden = true;   // an incomplete file stays hidden (inbound)
  bool delete_incomplete = false;  // an incomplete file is deleted (packets)
  bool debug = false;              // handle and size lines in the log
};

// Opens and locks the hidden twin at twin_path (creating it when `create`)
// for receiving: ok with the file held in *out; kExists when another task
// holds it (it is being received there); kNotFound when it is missing and
// not to be created. The lock lasts until the file is closed.
[[nodiscard]] Status take_incoming_twin(const std::string& twin_path, bool create, File* out);

// Largest write-behind buffer, and the size of one write to disk.
inline constexpr int64_t kWriteBehindMax = 2 * 1024 * 1024;
inline constexpr int64_t kWritePiece = 32768;

// Opens (creating hidden when missing) the file of the plan positioned at
// its offset, dropping any stale bytes past the offset; nullptr after a log
// line when it cannot. `twin`, when open, is the hidden file already taken
// with take_incoming_twin. The file stays locked against other tasks until
// it is closed; a complete file is shown under the plan's name, or under the
// next free name of the rename ladder when another file took that name
// meanwhile. hang_up is called (with 300 ms) on a write error.
std::unique_ptr<IncomingFile> open_write_behind(const IncomingPlan& plan,
                                                std::function<void(int ms)> hang_up,
                                                File twin = File());

// Opens a file to send; when the name to send contains ".PKT" the packet
// header's destination (node, net, zone, point) becomes `remote`. nullptr
// after a log line when it cannot be opened.
std::unique_ptr<OutgoingFile> open_send_file(const std::string& path, const std::string& send_as,
                                             const Address& remote);

// Size of the FTS-0001 type 2+ packet header.
inline constexpr int kPacketHeaderSize = 58;

}  // namespace korvex
