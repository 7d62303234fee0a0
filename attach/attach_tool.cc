/*
 * Queues files for FidoNet addresses in one of four ways, chosen by the switches. run_attach
 * parses the switches, settles the mode, takes the own address and the mode's directory from the
 * environment or, if one is missing, from korvex.ctl, and then builds the lists of files and
 * destinations. For each destination it expands the file entries and hands the matches to one
 * Attacher, which writes a message, a flow line, a box copy or a box list line. A failed flow or
 * box write or a skipped item lets the run go on and shows in the exit code; other errors end it.
 */
#include "attach/attach_tool.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/address.h"
#include "common/clock.h"
#include "common/config_line.h"
#include "common/text.h"
#include "netmail/netmail_packer.h"
#include "netmail/stored_message.h"
#include "outbound/bso.h"
#include "outbound/file_boxes.h"
#include "outbound/flow_file.h"
#include "platform/platform.h"

namespace korvex {
namespace {

// This is a printf format: the two %s take kPlatformSuffix, so a literal percent sign added to the
// text must be doubled.
constexpr std::string_view kSyntax =
    "Syntax: Attach%s [switches] <filename> <address>\n"
    "     or Attach%s [switches] @<file list> @<address list>\n"
    "Switches :  -B       - filebox mode,\n"
    "            -9       - use long named fileboxes,\n"
    "            -L       - bink-compatible mode,\n"
    "            -D       - direct attribute,\n"
    "            -H       - hold attribute (or filebox),\n"
    "            -I       - immediate attribute,\n"
    "            -K       - erase/sent,\n"
    "            -U<name> - FROM user name,\n"
    "            -T<name> - TO user name\n"
    "            -A       - prompt for a destination address.\n\n";
constexpr const char* kPlatformSuffix = "Nt";
// The limits follow the fixed fields of a stored message, 36 bytes for a name and 72 for the
// subject, less the terminating zero.
constexpr size_t kNameMax = 35;
constexpr size_t kSubjectMax = 71;
constexpr size_t kListLineMax = 59;
// The console's arrow (0xC4 0xC4 0x10 in code page 866) as the terminal shows it.
constexpr const char* kArrow = "\xE2\x94\x80\xE2\x94\x80\xE2\x96\xBA";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Mode { kNetmail, kFlow, kBox, kBoxList };

// A file whose flow line, list line or box copy could not be written.
constexpr int kNotWritten = -1;

// from and to are optional so that a bare -U or -T, which gives an empty name, stays distinct from
// no switch, which gives the default name.
struct Switches {
  bool box = false, long_box = false, box_list = false, flow = false;
  bool direct = false, hold = false, immediate = false, kill = false, truncate = false;
  bool ask = false;
  std::optional<std::string> from, to;
};

struct Setup {
  std::string address;
  std::string mail;
  std::string outbound;
  std::string boxes;
  std::string sysop;
};

// An empty string stays empty, because run_attach reads that as "not defined"; adding a slash
// would turn it into the root directory.
std::string dir_with_slash(std::string d) {
  std::replace(d.begin(), d.end(), '\\', '/');
  if (!d.empty() && d.back() != '/') d.push_back('/');
  return d;
}

// A variable that is set but empty counts as missing, and the next name is tried.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::optional<std::string> v = get_env(n); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Replaces %NAME% pairs from left to right; an unset variable gives nothing and a percent sign
// without a partner stays as text. With X=1, "a%X%b%c" becomes "a1b%c". Inserted values are not
// scanned again.
std::string expand_env(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t a = text.find('%', i);
    if (a == std::string_view::npos) break;
    const size_t b = text.find('%', a + 1);
    if (b == std::string_view::npos) break;
    out.append(text.substr(i, a - i));
    out += get_env(text.substr(a + 1, b - a - 1)).value_or("");
    i = b + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string config_dir() {
  if (std::optional<std::string> k = get_env("KORVEX"); k && !k->empty()) {
    return dir_with_slash(*k);
  }
  if (std::optional<std::string> exe = executable_path()) return path_dir(*exe);
  return dir_with_slash(current_dir());
}

// Reads the five keys; false when the file cannot be opened.
bool read_config(const std::string& dir, Setup* s, FILE* out, FILE* err) {
  std::string path = path_join(dir, "korvex.ctl");
  // The name found on disk is preferred; without a match the plain path stays, so the error
  // message below can still name it.
  if (std::optional<DirEntry> e = find_file(dir, "korvex.ctl")) path = path_join(dir, e->real_name);
  std::fprintf(out, "Reading %s\n", path.c_str());
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(err, "Error reading file %s..\n", path.c_str());
    return false;
  }
  ConfigLineReader reader(f);
  std::string line;
  // Reading stops once all five keys have been met. Until then a repeated key overwrites the
  // earlier value; after that, later lines are not looked at.
  bool seen[5] = {false, false, false, false, false};
  while (reader.next(&line)) {
    std::string_view l = line;
    // A prefix in brackets is dropped, so "[1] address 2:463/1" is read as "address 2:463/1".
    // Without a closing bracket the line becomes empty and matches no key.
    if (!l.empty() && l.front() == '[') {
      const size_t close = l.find(']');
      l = close == std::string_view::npos ? std::string_view() : trim_left(l.substr(close + 1));
    }
    const size_t end = l.find_first_of(" =");
    const std::string_view key = l.substr(0, end);
    const std::string_view value =
        end == std::string_view::npos ? std::string_view() : trim_left(l.substr(end + 1));
    // A value that starts with % is not joined to dir: it is expanded only later, in run_attach,
    // and may turn out to be an absolute path.
    auto relative = [&](std::string_view v) {
      std::string d(v);
      std::replace(d.begin(), d.end(), '\\', '/');
      // A relative directory in the file is the mailer's: below its system directory.
      if (!d.empty() && !path_is_absolute(d) && d.front() != '%') d = path_join(dir, d);
      return d;
    };
    if (iequals(key, "ADDRESS")) {
      std::string_view rest;
      // Just the first word is kept, and it replaces an address already taken from the
      // environment.
      s->address = std::string(next_word(value, &rest));
      seen[0] = true;
    } else if (iequals(key, "MAIL_OUT")) {
      s->mail = relative(value);
      seen[1] = true;
    } else if (iequals(key, "Bink_outbound") || iequals(key, "Binkoutbound")) {
      s->outbound = relative(value);
      seen[2] = true;
    } else if (iequals(key, "file_Boxes") || iequals(key, "fileBoxes")) {
      s->boxes = relative(value);
      seen[3] = true;
    } else if (iequals(key, "SysOp")) {
      s->sysop = std::string(value);
      seen[4] = true;
    }
    if (std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) break;
  }
  std::fclose(f);
  return true;
}

// One list file: lines of at most 59 characters, ';' comments, trimmed.
bool read_list(const std::string& path, std::vector<std::string>* out) {
  std::string text;
  if (!read_file(path, &text).ok()) return false;
  ConfigLineReader reader{std::string_view(text)};
  reader.set_line_max(kListLineMax);
  std::string line;
  while (reader.next(&line)) {
    // Lines left empty are passed over. An empty list is still a success: the run then has nothing
    // to attach and ends with kAttachDone.
    if (!line.empty()) out->push_back(line);
  }
  return true;
}

std::string names_with_blanks(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  if (s.size() > kNameMax) s.resize(kNameMax);
  return s;
}

// The matches of a file entry (full paths), in the order found.
std::vector<std::string> expand_entry(const std::string& entry) {
  std::string full = entry;
  std::replace(full.begin(), full.end(), '\\', '/');
  // The full path is what goes into subjects and flow lines, since their reader may run in another
  // directory.
  if (!path_is_absolute(full)) full = path_join(current_dir(), full);
  const std::string dir = path_dir(full);
  const std::string pattern = path_file(full);
  std::vector<std::string> out;
  if (pattern.empty()) return out;
  const bool wild = pattern.find_first_of("*?") != std::string::npos;
  if (!wild) {
    // A plain name is taken as written (Linux names keep their case).
    std::optional<FileInfo> info = file_info(full);
    // A directory is treated like a missing file: the result is empty and the caller reports the
    // entry as not found.
    if (info && !info->is_dir) out.push_back(full);
    return out;
  }
  std::vector<DirEntry> entries;
  (void)list_dir(dir, pattern, &entries);
  for (const DirEntry& e : entries) {
    if (!e.is_dir) out.push_back(path_join(dir, e.real_name));
  }
  return out;
}

// Does the queuing for one run. It keeps references to the switches and the set-up, which must
// outlive it, and remembers the result of the long-name probe between calls.
class Attacher {
 public:
  Attacher(const Switches& sw, Mode mode, const Setup& setup, const Address& own, FILE* out,
           FILE* err)
      : sw_(sw), mode_(mode), setup_(setup), own_(own), out_(out), err_(err) {}

  // Attaches one file; returns 0 or an exit code that ends the run.
  int attach(const Address& dest, const std::string& file);

 private:
  // *number is set on success alone. Unlike flow and box, a failed write here returns
  // kAttachMessage, which ends the run.
  int netmail(const Address& dest, const std::string& file, int* number);
  int flow(const Address& dest, const std::string& file);
  int box(const Address& dest, const std::string& file);
  std::string attributes() const;
  // A write that failed is told, not reported as done: kNotWritten.
  int written(const Status& st, const std::string& what);

  const Switches& sw_;
  Mode mode_;
  const Setup& setup_;
  Address own_;
  FILE* out_;
  FILE* err_;
  bool long_checked_ = false;
  bool long_ok_ = true;
};

// The order of the words is fixed by the code, not by the command line: -K -D gives " [ Dir
// Del/Snt ]". Plain netmail with none of these switches gives an empty string, so the result line
// has no brackets.
std::string Attacher::attributes() const {
  const bool box_mode = mode_ == Mode::kBox;
  if (!(sw_.immediate || sw_.hold || sw_.truncate || sw_.kill || sw_.direct || box_mode ||
        mode_ == Mode::kBoxList || mode_ == Mode::kFlow)) {
    return {};
  }
  std::string s = " [ ";
  if (sw_.direct) s += "Dir ";
  if (sw_.kill) s += "Del/Snt ";
  if (sw_.truncate) s += "T/Snt ";
  if (sw_.hold) s += "Hold ";
  if (sw_.immediate) s += "Imm ";
  if (box_mode) s += "Box ";
  if (mode_ == Mode::kBoxList) s += "Box/$ ";
  if (mode_ == Mode::kFlow) s += "Bink ";
  return s + "]";
}

int Attacher::written(const Status& st, const std::string& what) {
  if (st.ok()) return 0;
  std::fprintf(err_, "Error writing %s: %s\n", what.c_str(), st.message.c_str());
  return kNotWritten;
}

int Attacher::attach(const Address& dest, const std::string& file) {
  int number = 0;
  int r = 0;
  switch (mode_) {
    case Mode::kNetmail:
      r = netmail(dest, file, &number);
      break;
    case Mode::kFlow:
      r = flow(dest, file);
      break;
    case Mode::kBox:
    case Mode::kBoxList:
      r = box(dest, file);
      break;
  }
  if (r != 0) return r;
  if (mode_ == Mode::kNetmail) {
    std::fprintf(out_, "#%d%s, file %s %s %d:%d/%d.%d\n", number, attributes().c_str(),
                 file.c_str(), kArrow, dest.zone, dest.net, dest.node, dest.point);
  } else {
    std::fprintf(out_, "%s, file %s %s %d:%d/%d.%d\n", attributes().c_str(), file.c_str(), kArrow,
                 dest.zone, dest.net, dest.node, dest.point);
  }
  return 0;
}

int Attacher::netmail(const Address& dest, const std::string& file, int* number) {
  // The number is reserved by creating the file; another writer taking it
  // first moves us on to the next.
  std::string path;
  int n = 0;
  // Only kExists leads to another try; any other failure ends the run, and the limit of 100 keeps
  // a busy folder from holding the program for ever.
  for (int tries = 0; tries < 100; ++tries) {
    n = next_message_number(setup_.mail, "msg");
    if (n <= 0) return kAttachMessage;
    path = message_path(setup_.mail, n);
    Status st = create_exclusive(path);
    if (st.ok()) break;
    if (st.code != StatusCode::kExists) return kAttachMessage;
    // Clearing the path marks this try as lost, so an empty path after the loop means that no
    // number was reserved.
    path.clear();
  }
  if (path.empty()) return kAttachMessage;
  const int64_t utc = now_seconds();
  const CivilTime t = civil_time(local_seconds(utc));
  MessageHeader h;
  // Underscores stand for blanks in the names given as switches only.
  if (sw_.from) {
    h.from = names_with_blanks(*sw_.from);
  } else {
    h.from = setup_.sysop.empty() ? "FileAttach Robot" : setup_.sysop.substr(0, kNameMax);
  }
  h.to = sw_.to ? names_with_blanks(*sw_.to) : "SysOp";
  h.subject = file;
  char date[40];
  // Gives 19 characters, as in "05 Jan 24  07:08:09", which with the zero fill a 20-byte date
  // field.
  std::snprintf(date, sizeof date, "%02d %3.3s %02d  %02d:%02d:%02d", t.day, kMonths[t.month - 1],
                t.year % 100, t.hour, t.minute, t.second);
  h.date = date;
  h.dest_zone = dest.zone;
  h.dest_net = dest.net;
  h.dest_node = dest.node;
  h.dest_point = dest.point;
  h.orig_zone = own_.zone;
  h.orig_net = own_.net;
  h.orig_node = own_.node;
  h.orig_point = own_.point;
  // kAttrKillSent concerns the message, not the file, and is set in all cases. What happens to the
  // file after sending, and the direct and immediate wishes, go into the FLAGS line below.
  h.attributes = static_cast<uint16_t>(kAttrPrivate | kAttrFileAttached | kAttrKillSent |
                                       kAttrLocal | (sw_.hold ? kAttrHold : 0));
  std::string text;
  char line[160];
  // INTL carries no points, so FMPT and TOPT supply them; point 0 is a node and needs no line.
  if (own_.point != 0) {
    std::snprintf(line, sizeof line,
                  "\x01"
                  "FMPT %d\r",
                  own_.point);
    text += line;
  }
  if (dest.point != 0) {
    std::snprintf(line, sizeof line, "\x01TOPT %d\r", dest.point);
    text += line;
  }
  // The serial is the creation time in at least eight hex digits: 1700000000 gives 6553f100.
  std::snprintf(line, sizeof line,
                "\x01MSGID: %d:%d/%d.%d %08lx\r\x01PID: Korvex fileattach robot\r", own_.zone,
                own_.net, own_.node, own_.point, static_cast<unsigned long>(utc));
  text += line;
  std::snprintf(line, sizeof line, "\x01INTL %d:%d/%d %d:%d/%d\r", dest.zone, dest.net, dest.node,
                own_.zone, own_.net, own_.node);
  text += line;
  // Each word brings its own leading blank, so -K with -D gives "FLAGS KFS DIR". With none of the
  // four switches the line is left out.
  if (sw_.kill || sw_.truncate || sw_.direct || sw_.immediate) {
    std::snprintf(line, sizeof line,
                  "\x01"
                  "FLAGS%s%s%s%s\r",
                  sw_.kill ? " KFS" : "", sw_.truncate ? " TFS" : "", sw_.direct ? " DIR" : "",
                  sw_.immediate ? " IMM" : "");
    text += line;
  }
  // The file was already created to reserve the number, so a failed write has to take it away
  // again or a broken message would stay in the folder.
  if (!write_stored_message(path, h, text).ok()) {
    (void)remove_file(path);
    return kAttachMessage;
  }
  *number = n;
  return 0;
}

int Attacher::flow(const Address& dest, const std::string& file) {
  OutboundDirs dirs;
  dirs.bink_outbound = setup_.outbound;
  // The own zone counts as the main one: with 2:5020/1 a file for zone 2 goes to the plain
  // outbound and one for zone 1 to a directory such as out.001.
  dirs.main_zone = own_.zone;
  // Hold wins over direct when both switches are given.
  const std::string_view ext = sw_.hold     ? bso_flow_extension(Flavour::kHold)
                               : sw_.direct ? bso_flow_extension(Flavour::kDirect)
                                            : bso_flow_extension(Flavour::kNormal);
  const std::string flow_path = bso_path_for_write(dirs, dest, ext);
  const std::string dir = path_dir(flow_path);
  if (!dir_exists(dir) && !make_dirs(dir).ok()) {
    std::fprintf(err_, "Error creating directory %s\n", dir.c_str());
    return kAttachSetup;
  }
  // In a flow file a leading ^ asks the mailer to delete the file once it is sent; a zero
  // character means no prefix.
  return written(append_flow_line(flow_path, sw_.kill ? '^' : '\0', file), flow_path);
}

int Attacher::box(const Address& dest, const std::string& file) {
  BoxStyle style = sw_.long_box ? BoxStyle::kLong : BoxStyle::kShort;
  // The probe runs once, at the first long box. The directory must exist before it, and a probe
  // file left from earlier also proves that long names work, though create_exclusive then fails.
  if (style == BoxStyle::kLong && !long_checked_) {
    long_checked_ = true;
    const std::string probe = path_join(setup_.boxes, "Long file name test.$$$");
    (void)make_dirs(setup_.boxes);
    long_ok_ = create_exclusive(probe).ok() || file_exists(probe);
    (void)remove_file(probe);
    if (!long_ok_) {
      std::fprintf(err_, "Warning: Filebox directory does not support long file names.\n");
    }
  }
  // Without long names the short style is used, and with it the 0-1023 limit on zone and point
  // applies.
  if (style == BoxStyle::kLong && !long_ok_) style = BoxStyle::kShort;
  std::optional<std::string> name = file_box_name(dest, sw_.hold, style);
  if (!name) {
    std::fprintf(err_, "Error: Zone and point numbers must be in range 0-1023 for file boxes\n");
    return kAttachSetup;
  }
  std::string dir = path_join(setup_.boxes, *name) + "/";
  // A box directory that is already there is used under the name it has, in place of the one built
  // above.
  if (std::optional<std::string> existing = find_box_dir(dir)) dir = *existing;
  if (!dir_exists(dir) && !make_dirs(dir).ok()) {
    std::fprintf(err_, "Error creating directory %s\n", dir.c_str());
    return kAttachSetup;
  }
  if (mode_ == Mode::kBoxList) {
    std::string list = path_join(dir, kBoxListFile);
    if (std::optional<std::string> found = find_box_list_file(dir)) list = *found;
    return written(append_flow_line(list, sw_.kill ? '^' : '\0', file), list);
  }
  const std::string target = path_join(dir, path_file(file));
  return written(sw_.kill ? move_file(file, target, true) : copy_file(file, target), target);
}

}  // namespace

int run_attach(const std::vector<std::string>& args, FILE* out, FILE* err, FILE* in) {
  Switches sw;
  size_t i = 0;
  // Switches end at the first argument that is not one, so a switch after the file name is not
  // seen as a switch. Only the letter counts, except for -U and -T, where the rest is the name;
  // unknown letters are ignored.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Switches start with '-'. A '/' starts an absolute path here, and a
    // dot or a slash makes the argument a file name.
    if (a.size() < 2 || a[0] != '-' || a.find_first_of("./\\") != std::string::npos) break;
    switch (std::toupper(static_cast<unsigned char>(a[1]))) {
      case 'B':
        sw.box = true;
        break;
      case '9':
        sw.long_box = true;
        break;
      case '$':
        sw.box_list = true;
        break;
      case 'L':
        sw.flow = true;
        break;
      case 'D':
        sw.direct = true;
        break;
      case 'H':
        sw.hold = true;
        break;
      case 'I':
        sw.immediate = true;
        break;
      case 'K':
        sw.kill = true;
        break;
      case 'C':
        sw.truncate = true;
        break;
      case 'U':
        sw.from = a.substr(2);
        break;
      case 'T':
        sw.to = a.substr(2);
        break;
      case 'A':
        sw.ask = true;
        break;
      default:
        break;
    }
  }
  const size_t needed = sw.ask ? 1 : 2;
  // i never passes args.size(), so the subtraction cannot wrap; with this check, args[i] and,
  // without -A, args[i + 1] exist.
  if (args.size() - i < needed) {
    std::fprintf(out, std::string(kSyntax).c_str(), kPlatformSuffix, kPlatformSuffix);
    return kAttachSyntax;
  }
  // When several modes are asked for, box copy comes first, then the box list, then the flow file;
  // -9 alone already means box copy.
  const Mode mode = (sw.box || sw.long_box) ? Mode::kBox
                    : sw.box_list           ? Mode::kBoxList
                    : sw.flow               ? Mode::kFlow
                                            : Mode::kNetmail;

  Setup setup;
  setup.address = get_env("ADDRESS").value_or("");
  // Points at the one directory this mode needs, so the check below sees whatever the environment
  // puts there.
  std::string* dir = mode == Mode::kNetmail ? &setup.mail
                     : mode == Mode::kFlow  ? &setup.outbound
                                            : &setup.boxes;
  if (mode == Mode::kNetmail) setup.mail = first_env({"MAIL"}).value_or("");
  if (mode == Mode::kFlow) {
    setup.outbound = first_env({"OUTBOUND", "BINK_OUTBOUND", "BINKOUTBOUND"}).value_or("");
  }
  if (mode == Mode::kBox || mode == Mode::kBoxList) {
    setup.boxes = first_env({"FILEBOXES", "FBOXES"}).value_or("");
  }
  // One missing value is enough to read the file, and its keys then replace environment values
  // too, including an ADDRESS that was set.
  if (setup.address.empty() || dir->empty()) {
    if (!read_config(config_dir(), &setup, out, err)) return kAttachSetup;
  }
  // Expansion comes before the slash and before the emptiness checks: a value made of one unset
  // variable becomes empty and is reported as not defined.
  for (std::string* d : {&setup.mail, &setup.outbound, &setup.boxes}) {
    *d = expand_env(*d);
    if (!d->empty()) *d = dir_with_slash(*d);
  }
  if ((mode == Mode::kBox || mode == Mode::kBoxList) && setup.boxes.empty()) {
    std::fprintf(err, "Error: FileBoxes are not defined.\n");
    return kAttachSetup;
  }
  if (mode == Mode::kFlow && setup.outbound.empty()) {
    std::fprintf(err, "Error: BinkOutbound is not defined.\n");
    return kAttachSetup;
  }
  if (mode == Mode::kNetmail && setup.mail.empty()) {
    // Without a folder the messages would land in the current directory.
    std::fprintf(err, "Error: MAIL_OUT is not defined.\n");
    return kAttachSetup;
  }
  Address own;
  // A * parses as -1, so the sign checks keep a wildcard from passing as the own address.
  if (setup.address.empty() || parse_address_reduced(setup.address, 0, 0, 0, &own) < 0 ||
      own.zone < 0 || own.net < 0 || own.node < 0 || own.point < 0) {
    std::fprintf(err, "Orig. address not defined.\n");
    return kAttachOwnAddress;
  }

  // The work lists.
  std::vector<std::string> files, dests;
  const std::string& file_arg = args[i];
  // A lone @ is taken as a file name; a list needs at least one character after it.
  if (file_arg.size() > 1 && file_arg[0] == '@') {
    if (!read_list(file_arg.substr(1), &files)) {
      std::fprintf(err, "Error opening file %s\n", file_arg.substr(1).c_str());
      return kAttachListFile;
    }
  } else {
    files.push_back(file_arg);
  }
  if (sw.ask) {
    std::fprintf(err, "Enter destination address -> ");
    std::fflush(err);
    // %63s leaves room for the terminating zero. At end of input no destination is added, so
    // nothing is attached and the run ends with kAttachDone.
    char word[64] = "";
    if (std::fscanf(in, "%63s", word) == 1) dests.emplace_back(word);
  } else {
    const std::string& dest_arg = args[i + 1];
    if (dest_arg.size() > 1 && dest_arg[0] == '@') {
      if (!read_list(dest_arg.substr(1), &dests)) {
        std::fprintf(err, "Error opening file %s\n", dest_arg.substr(1).c_str());
        return kAttachListFile;
      }
    } else {
      dests.push_back(dest_arg);
    }
  }

  Attacher attacher(sw, mode, setup, own, out, err);
  bool skipped = false;
  for (const std::string& text : dests) {
    Address dest;
    if (parse_address_reduced(text, own.zone, own.net, own.node, &dest) < 0 || dest.zone < 0 ||
        dest.net < 0 || dest.node < 0 || dest.point < 0) {
      std::fprintf(out, "Dest. address %s is invalid, skipped.\n", text.c_str());
      skipped = true;
      continue;
    }
    for (std::string& entry : files) {
      if (entry.empty()) continue;
      const std::vector<std::string> matches = expand_entry(entry);
      if (matches.empty()) {
        std::fprintf(out, "File %s not found, skipped.\n", entry.c_str());
        // The entry is blanked in the shared list, so a missing file is reported once and not
        // again for the next destination.
        entry.clear();
        skipped = true;
        continue;
      }
      for (const std::string& file : matches) {
        if (mode == Mode::kNetmail && file.size() > kSubjectMax) {
          // A cut path would name another file: the subject cannot carry it.
          std::fprintf(out, "File %s: path longer than %zu characters, skipped.\n", file.c_str(),
                       kSubjectMax);
          skipped = true;
          continue;
        }
        const int r = attacher.attach(dest, file);
        // Attacher has already told the error; the remaining files and destinations still get
        // their turn. Any other non-zero result is an exit code and ends the run, leaving what was
        // queued so far.
        if (r == kNotWritten) {
          skipped = true;
        } else if (r != 0) {
          return r;
        }
      }
    }
  }
  return skipped ? kAttachSkipped : kAttachDone;
}

}  // namespace korvex
