/*
 * Gives a session test a temporary mail system on disk, per-thread log capture and a record of the
 * session's callbacks. MailSystem builds a directory tree and points its settings there;
 * queue_packet and attach fill the outbound through paths from bso, inbound_names lists what
 * arrived, and the destructor removes the tree. ThreadLog installs one sink that appends to
 * whichever list the logging thread attached.
 */
#include "session/testing/mail_system.h"

#include "common/log_sink.h"
#include "outbound/bso.h"
#include "platform/platform.h"
#include "protocols/testing/dir_host.h"

namespace korvex::testing {
namespace {

// The list belongs to the caller and must outlive the thread's logging, or be detached with
// attach(nullptr). A thread that attached nothing has null here, and its lines are dropped.
thread_local std::vector<std::string>* t_lines = nullptr;
// One mutex guards every attached list, so contains and joined can read a list while its own
// thread is still appending.
std::mutex g_log_mu;

// Low byte first: 2026 is 0x07EA and is stored as EA 07. The string must already reach past at +
// 1.
void put16(std::string& s, size_t at, int16_t v) {
  s[at] = static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
  s[at + 1] = static_cast<char>(static_cast<uint16_t>(v) >> 8);
}

}  // namespace

ThreadLog::ThreadLog() { previous_ = set_log_sink(&ThreadLog::sink); }

// Puts back the sink found at construction, so nested objects must be destroyed in reverse order.
ThreadLog::~ThreadLog() { set_log_sink(previous_); }

void ThreadLog::attach(std::vector<std::string>* lines) { t_lines = lines; }

void ThreadLog::sink(uint16_t, const char* text) {
  if (t_lines == nullptr) return;
  std::lock_guard<std::mutex> lock(g_log_mu);
  t_lines->emplace_back(text);
}

bool ThreadLog::contains(const std::vector<std::string>& lines, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string ThreadLog::joined(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

bool RecordingSessionHooks::set_busy(const Address& a) {
  std::lock_guard<std::mutex> lock(mu);
  // A refusal returns before the address is recorded, so busy_set holds just the granted ones.
  if (refuse_busy) return false;
  busy_set.push_back(a);
  return true;
}

void RecordingSessionHooks::remove_busy(const Address& a) {
  std::lock_guard<std::mutex> lock(mu);
  busy_removed.push_back(a);
}

// A later call overwrites the values of an earlier one.
void RecordingSessionHooks::session_finished(bool ok, const std::vector<Address>& addresses) {
  std::lock_guard<std::mutex> lock(mu);
  finished = true;
  finished_ok = ok;
  finished_addresses = addresses;
}

int RecordingSessionHooks::run_extern_mailer(int index, const ExternMailEntry&, const Address&) {
  std::lock_guard<std::mutex> lock(mu);
  extern_runs.push_back(index);
  return 0;
}

std::string packet_header(const Address& from, const Address& to) {
  // Bytes not written below stay zero. The zones are stored twice, at 34 and 36 and again at 46
  // and 48.
  std::string h(58, '\0');
  put16(h, 0, from.node);
  put16(h, 2, to.node);
  put16(h, 4, 2026);  // year
  put16(h, 18, 2);    // packet type
  put16(h, 20, from.net);
  put16(h, 22, to.net);
  put16(h, 34, from.zone);
  put16(h, 36, to.zone);
  put16(h, 46, from.zone);
  put16(h, 48, to.zone);
  put16(h, 50, from.point);
  put16(h, 52, to.point);
  return h;
}

MailSystem::MailSystem(const char* tag, const Address& me) : address(me) {
  root = make_temp_dir(tag);
  for (const char* d : {"out", "in", "work", "flags", "files", "packets"})
    (void)make_dirs(root + "/" + d);
  settings.bink_outbound = root + "/out/";
  // Both inbound settings name the same directory, so inbound_names sees files received under
  // either.
  settings.files = root + "/in/";
  settings.files_unsecured = root + "/in/";
  settings.sys_path = root + "/work/";
  settings.flag_dir = root + "/flags/";
  settings.packets = root + "/packets/";
  settings.unpack = false;
  settings.sysop = "Sysop of " + format_address(me);
  own.main = {me, ""};
}

MailSystem::~MailSystem() { remove_tree(root); }

std::string MailSystem::bso(const Address& to, const char* ext) const {
  OutboundDirs dirs;
  dirs.bink_outbound = settings.bink_outbound;
  dirs.main_zone = address.zone;
  return bso_path(dirs, to, ext);
}

std::string MailSystem::queue_packet(const Address& to, size_t body_bytes, uint32_t seed) {
  // The two closing zeros are added as chars; a "\0" literal would append nothing. A body of 100
  // bytes gives 58 + 100 + 2 = 160.
  std::string data = packet_header(address, to) + random_bytes(body_bytes, seed) + '\0' + '\0';
  (void)write_file_bytes(bso(to, ".OUT"), data);
  return data;
}

std::string MailSystem::attach(const Address& to, const std::string& name, const std::string& data,
                               char prefix) {
  std::string path = root + "/files/" + name;
  (void)write_file_bytes(path, data);
  std::string flo = bso(to, ".FLO");
  // Existing lines are read back and kept, so repeated calls build up a list in call order.
  std::string lines = file_exists(flo) ? read_file_bytes(flo) : std::string();
  if (prefix != 0) lines.push_back(prefix);
  lines += path + "\r\n";
  (void)write_file_bytes(flo, lines);
  return path;
}

std::vector<std::string> MailSystem::inbound_names() const {
  std::vector<DirEntry> entries;
  std::vector<std::string> names;
  // A failed listing gives the same empty result as an empty inbound.
  if (!list_dir(settings.files, "*", &entries).ok()) return names;
  for (const DirEntry& e : entries) {
    if (!e.is_dir && !e.hidden) names.push_back(e.name);
  }
  return names;
}

}  // namespace korvex::testing
