/*
 * Turns configuration text into Settings and OwnAddresses and keeps them up to date when the file
 * changes. A load reads into fresh objects: each line passes its bracket conditions, is split into
 * keyword and value, gets its substitutions and goes to a define, an include, a command list or
 * the keyword table. Defaults are filled in afterwards, and the live objects are replaced only
 * when all of this succeeded. One ConfigReading runs through a file and its includes, carrying the
 * defines, the nesting depth and the command list that '#' lines extend. Run-time changes use the
 * same apply_keyword, but go straight to the target they are given.
 */
#include "config/configuration.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>

#include "common/config_line.h"
#include "common/crc.h"
#include "common/exit_codes.h"
#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "config/keyword_table.h"
#include "config/side_files.h"
#include "lang/message_names.h"

namespace korvex {
namespace {

// Substitution never makes a value longer than this: defines that expand
// into each other could otherwise grow a line without bound.
constexpr size_t kMaxSubstituted = 1024;

std::string format_text(const char* a, const std::string& b) {
  std::string out = a;
  out += ' ';
  out += b;
  return out;
}

void report_message(ConfigState& state, bool first_call, ReportKind kind, int n,
                    const std::string& name) {
  report(state, first_call, kind, format_text(message(n), name));
}

// "\x41" in a define's value becomes the character 0x41.
std::string decode_hex_escapes(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // i + 3 < size means that both digits are present. A shortened "\x4" or an upper-case "\X41"
    // is copied as it stands.
    if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
      std::string_view hex = v.substr(i + 2, 2);
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out += static_cast<char>(std::stoi(std::string(hex), nullptr, 16));
        // Three here and one from the loop step over the four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

// Only the first letter counts, so "M" and "Master" mean the same. An item that is neither one of
// the letters nor this task's number is false, not an error.
bool item_true(std::string_view item, bool master, int task_number) {
  item = trim(item);
  if (item.empty()) return false;
  char first = oem_toupper(item[0]);
  if (first == 'N') return true;  // the letter of this platform
  if (first == 'M') return master;
  if (first == 'S') return !master;
  std::optional<int64_t> n = read_decimal(item);
  return n && *n == task_number;
}

// The items are alternatives: "2,M" is true for task 2 and for a master with any number. An empty
// list holds one empty item and is therefore false.
bool list_true(std::string_view list, bool master, int task_number) {
  if (!list.empty() && list[0] == '*') return true;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last item comma is npos; the huge count that results is cut by substr to the end of
    // the list.
    if (item_true(list.substr(start, comma - start), master, task_number)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// The words are compared as prefixes because one of them contains a blank, which next_word would
// split. A trailing blank in the table demands a complete word; entries without it match whatever
// follows.
struct HookWord {
  std::string_view word;
  ProcessHook hook;
};
constexpr HookWord kHookWords[] = {
    {"Session ", ProcessHook::kSession},
    {"Undialable ", ProcessHook::kUndialable},
    {"Nodelist ", ProcessHook::kNodelist},
    {"Empty_queue ", ProcessHook::kEmptyQueue},
    {"FREQ", ProcessHook::kFreq},
    {"No Modem ", ProcessHook::kNoModem},
    {"No_Modem ", ProcessHook::kNoModem},
    {"BBS ", ProcessHook::kBbs},
    {"Handshake_Timeout", ProcessHook::kHandshakeTimeout},
    {"ZPause ", ProcessHook::kZPause},
};

// The CRC covers the text as stored, after substitution, so a changed define or environment value
// changes it too.
ProcessCommand make_command(std::string_view text) {
  return {std::string(text), crc16_xmodem(text_bytes(text))};
}

// PROCESS <hook word> <command> | [Online|Imm...] <kind> <command>
bool process_line(ConfigReading& r, std::string_view value) {
  Settings& s = r.target.settings;
  // Cleared first, so that '#' lines after a refused PROCESS line are reported instead of being
  // added to the list before it.
  r.current = CurrentList::kNone;
  for (const HookWord& h : kHookWords) {
    if (!istarts_with(value, h.word)) continue;
    std::string_view command = trim_left(value.substr(h.word.size()));
    if (command.empty()) return true;  // creates nothing
    CommandList& list = s.process_hooks[static_cast<int>(h.hook)];
    // A later line for the same hook replaces the commands, '#' additions included, whereas
    // triggers and flags pile up.
    list.clear();
    list.push_back(make_command(command));
    r.current = CurrentList::kHook;
    r.current_index = static_cast<size_t>(h.hook);
    return true;
  }
  std::string_view rest;
  std::string_view kind = next_word(value, &rest);
  ProcessTrigger t;
  // The mode words are compared with exact case, unlike the kinds below. For the second one the
  // first three letters are enough.
  if (kind == "Online") {
    t.mode = kTriggerOnline;
    kind = next_word(rest, &rest);
  } else if (kind.substr(0, 3) == "Imm") {
    t.mode = kTriggerImm;
    kind = next_word(rest, &rest);
  }
  // Both a kind and a command are needed: "Online Tic" leaves rest empty and is refused.
  if (kind.empty() || rest.empty()) return false;
  if (iequals(kind, "Arcmail")) {
    t.kind = kTriggerArcmail;
  } else if (iequals(kind, "Netmail")) {
    t.kind = kTriggerNetmail;
  } else if (iequals(kind, "Tic")) {
    t.kind = kTriggerTic;
  } else if (iequals(kind, "Files")) {
    t.kind = kTriggerFiles;
  }
  // A word that is no known kind serves as the mask: "Imm *.pkt run" gives mode Imm, mask "*.pkt"
  // and command "run". For Files the mask keeps its default.
  if (t.kind != kTriggerFiles) t.mask = std::string(kind);
  t.commands.push_back(make_command(rest));
  s.process_triggers.push_back(std::move(t));
  r.current = CurrentList::kTrigger;
  // The position is kept as an index because a later push_back may move the elements and would
  // leave a pointer dangling.
  r.current_index = s.process_triggers.size() - 1;
  return true;
}

bool process_flag_line(ConfigReading& r, std::string_view value) {
  r.current = CurrentList::kNone;
  std::string_view command;
  std::string_view name = next_word(value, &command);
  if (name.empty() || command.empty()) return false;
  Settings& s = r.target.settings;
  // A repeated name is not merged with the earlier entry; '#' lines extend the newest one.
  s.process_flags.push_back({std::string(name), {make_command(command)}});
  r.current = CurrentList::kFlag;
  r.current_index = s.process_flags.size() - 1;
  return true;
}

bool hash_line(ConfigReading& r, std::string_view text) {
  // read_lines hands over '#' lines before its own substitution step, so it has to happen here.
  std::string command = substitute(r.target.state, r.defines, text);
  std::string_view c = trim(command);
  Settings& s = r.target.settings;
  CommandList* list = nullptr;
  switch (r.current) {
    case CurrentList::kNone:
      return false;
    case CurrentList::kHook:
      list = &s.process_hooks[r.current_index];
      break;
    case CurrentList::kTrigger:
      list = &s.process_triggers[r.current_index].commands;
      break;
    case CurrentList::kFlag:
      list = &s.process_flags[r.current_index].commands;
      break;
  }
  // A bare '#' is accepted and adds nothing, as long as a list is open.
  if (!c.empty()) list->push_back(make_command(c));
  return true;
}

// Define NAME value
bool define_line(ConfigReading& r, std::string_view value) {
  size_t p = value.find_first_of(" =");
  if (p == std::string_view::npos || p == 0) return false;
  std::string_view macro = trim_left(value.substr(p));
  if (!macro.empty() && macro[0] == '=') macro = trim_left(macro.substr(1));
  macro = trim_right(macro);
  if (macro.empty()) return false;
  // Once the table is full, further defines count as valid lines but have no effect.
  if (r.defines.size() >= static_cast<size_t>(kMaxDefines)) return true;  // ignored
  // Escapes are decoded first, so a '%' written as \x25 can still start an environment name.
  // Earlier defines are expanded now: after A = x, a B defined as A/y is stored as x/y, and later
  // defines do not alter it.
  std::string expanded = substitute(r.target.state, r.defines, decode_hex_escapes(macro));
  r.defines.push_back({oem_upper(value.substr(0, p)), std::move(expanded)});
  // Longer names must be replaced first, or DIR would break up an occurrence of DIRX. The stable
  // sort keeps names of equal length in the order of their definition.
  std::stable_sort(r.defines.begin(), r.defines.end(),
                   [](const Define& a, const Define& b) { return a.name.size() > b.name.size(); });
  return true;
}

// Relative names start at the system directory even inside an included file, not at the directory
// of the including file.
std::string include_path(const ConfigState& state, std::string_view value) {
  std::string text = path_from_config(value);
  if (path_is_rooted(text)) return text;
  return state.system_directory + text;
}

ConfigResult read_lines(ConfigReading& r, std::string_view text, const std::string& name) {
  ConfigState& state = r.target.state;
  // Includes come back into this function with the same ConfigReading, so the outer file's flag is
  // saved and each file reports its own errors.
  const bool outer_errors = r.errors_in_file;
  r.errors_in_file = false;
  auto line_error = [&](int n) {
    report_line_error(state, r.first_call, n, name);
    r.errors_in_file = true;
  };
  ConfigLineReader reader(text);
  std::string raw;
  ConfigResult result = ConfigResult::kOk;
  while (reader.next(&raw)) {
    const int n = reader.line_number();
    std::string_view line;
    // line is a view into raw and is valid until the next line is read. Lines meant for other
    // tasks are dropped before their syntax is looked at, so they cause no errors.
    if (!line_conditions_apply(raw, r.target.settings.task_master, state.task_number, &line))
      continue;
    // Conditions with nothing behind them, such as a lone "[*]", end up here.
    if (line.empty()) {
      line_error(n);
      continue;
    }
    if (line[0] == '#') {
      if (!hash_line(r, line.substr(1))) line_error(n);
      continue;
    }
    // "Key value", "Key=value" and "Key = value" give the same result. One '=' is removed, so
    // "Key==x" has the value "=x".
    size_t split = line.find_first_of("= ");
    if (split == std::string_view::npos || split == 0) {
      line_error(n);
      continue;
    }
    std::string_view keyword = line.substr(0, split);
    std::string_view value = trim_left(line.substr(split));
    if (!value.empty() && value[0] == '=') value = trim_left(value.substr(1));
    value = trim_right(value);

    // Define comes before the general substitution, which could otherwise replace the name being
    // defined by the value of an earlier define.
    if (iequals(keyword, "Define")) {
      if (!define_line(r, value)) line_error(n);
      continue;
    }
    std::string substituted = substitute(state, r.defines, value);
    if (iequals(keyword, "Include")) {
      // The shared reading makes defines from the included file visible to the lines that follow,
      // and a command list left open there can be continued here. A failed include ends this file
      // too and so fails the whole load.
      ConfigResult inc = read_configuration_file(r, include_path(state, substituted));
      if (inc != ConfigResult::kOk) {
        result = inc;
        break;
      }
      continue;
    }
    if (iequals(keyword, "PROCESS")) {
      if (!process_line(r, substituted)) line_error(n);
      continue;
    }
    if (iequals(keyword, "PROCESS_Flag")) {
      if (!process_flag_line(r, substituted)) line_error(n);
      continue;
    }
    // An ordinary keyword closes the open command list; Define and Include leave it open.
    r.current = CurrentList::kNone;
    ConfigResult applied = apply_keyword(r.target, keyword, substituted, r.first_call, false);
    // A bad keyword is reported and reading goes on, so a load can succeed with errors. Lack of
    // memory ends it.
    if (applied == ConfigResult::kInvalid) line_error(n);
    if (applied == ConfigResult::kNoMemory) {
      result = ConfigResult::kNoMemory;
      break;
    }
  }
  if (r.errors_in_file) {
    report(state, r.first_call, ReportKind::kInfo, message(kMsgErrorsSeen));
    if (state.hooks.pause) state.hooks.pause(4000);
  }
  r.errors_in_file = outer_errors;
  return result;
}

// Fills the defaults that depend on the system directory and checks the
// directories every task needs. false when the load must fail.
bool finish_load(ConfigTarget t, bool first_call) {
  Settings& s = t.settings;
  ConfigState& state = t.state;
  const std::string& sys = state.system_directory;
  // The order matters: the unsecured and terminal directories take over s.files and need its final
  // value.
  if (s.files.empty()) s.files = sys + "FILES/";
  if (s.files_unsecured.empty()) s.files_unsecured = s.files;
  if (s.flag_dir.empty()) s.flag_dir = sys + "FLAGS/";
  if (s.mail_in.empty()) s.mail_in = sys + "MAIL/";
  if (s.mail_out.empty()) s.mail_out = sys + "MAIL/";
  if (s.nodelist_path.empty()) s.nodelist_path = sys + "NODELIST/";
  if (s.sys_path.empty()) s.sys_path = sys.empty() ? std::string("./") : sys;
  if (s.term_down_dir.empty()) s.term_down_dir = s.files;
  if (s.term_up_dir.empty()) s.term_up_dir = s.files;
  if (state.hooks.modem_defaults) state.hooks.modem_defaults(s);

  // File boxes on a file system without long names cannot take the long box names.
  if (s.file_boxes_long_names && !s.file_boxes.empty()) {
    // The base name has nine characters, one more than an 8.3 name allows. file_boxes must already
    // end in a slash.
    std::string probe = s.file_boxes + "$$$$$$$$X.TMP";
    Status st = create_exclusive(probe);
    if (st.ok()) {
      (void)remove_file(probe);
    } else if (st.code != StatusCode::kExists) {
      s.file_boxes_long_names = false;
    }
  }
  // Without a port neither by index nor by name, a locked speed has no meaning.
  if (s.port_index < 0 && s.port_name.empty()) s.lock_baud = 0;

  // The task's temporary directory lies in PACKETS (the system directory
  // when PACKETS is not given).
  std::string base = s.packets.empty() ? sys : s.packets;
  // The number keeps the tasks apart: with base "/k/" task 2 gets "/k/K-$$-2/".
  s.task_temp_dir = base + "K-$$-" + std::to_string(state.task_number) + "/";
  for (const std::string* dir : {&s.flag_dir, &s.sys_path, &s.task_temp_dir}) {
    Status st = state.hooks.make_dirs ? state.hooks.make_dirs(*dir) : make_dirs(*dir);
    if (!st.ok()) {
      report_message(state, first_call, ReportKind::kError, kMsgCannotCreateDir, *dir);
      return false;
    }
  }
  // Compared without case, so spellings that differ in case alone are refused too. The test is
  // made only when both were given.
  if (!s.packets.empty() && !s.bink_outbound.empty() && iequals(s.packets, s.bink_outbound)) {
    report(state, first_call, ReportKind::kError,
           "? Directories for 'packets' and 'bink_outbound' must be different!");
    return false;
  }
  return true;
}

}  // namespace

// This and the next two functions create their object on first use, so it is ready even for code
// that runs during static initialisation. C++ makes the creation thread-safe, but later access is
// not locked here.
OwnAddresses& own_addresses() {
  static OwnAddresses own;
  return own;
}

Settings& settings() {
  static Settings instance;
  return instance;
}

ConfigState& config_state() {
  static ConfigState state;
  return state;
}

// ConfigTarget refers to these objects and does not copy them, so changes through it reach the
// program's live configuration.
ConfigTarget program_config() { return {settings(), own_addresses(), config_state()}; }

// A hook takes everything. Without one, the first call prints to stdout, while later calls log
// errors and drop information texts.
void report(ConfigState& state, bool first_call, ReportKind kind, const std::string& text) {
  if (state.hooks.report) {
    state.hooks.report(first_call, kind, text);
    return;
  }
  if (first_call) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return;
  }
  // The text goes through "%s" because file names in it may contain percent signs.
  if (kind == ReportKind::kError) log_line(kConfigErrorColour, "%s", text.c_str());
}

Status read_config_file(const ConfigState& state, std::string_view path, std::string* out) {
  // The hook's answer is final: the search without case below applies to real files alone.
  if (state.hooks.read_text) return state.hooks.read_text(path, out);
  Status st = read_file(path, out);
  if (st.code == StatusCode::kNotFound) {
    // Configurations come from systems where names have no case.
    if (std::optional<std::string> found = resolve_path_case(path)) return read_file(*found, out);
  }
  return st;
}

void report_line_error(ConfigState& state, bool first_call, int line, std::string_view file) {
  std::string text = message(kMsgLineError);
  text += ' ';
  text += std::to_string(line);
  text += ' ';
  if (!file.empty()) {
    text += "in ";
    text += file;
  }
  state.config_error = true;
  report(state, first_call, ReportKind::kError, text);
}

// Only a bare name is put in the system directory: with "/k/" there, "x.log" becomes "/k/x.log",
// while "logs/x.log" stays relative to the current directory.
std::string resolve_file_name(const ConfigState& state, std::string_view value) {
  std::string text = path_from_config(value);
  if (text.find('/') != std::string::npos || path_is_rooted(text)) return text;
  return state.system_directory + text;
}

// Here relative paths with slashes are joined to the system directory as well. An empty value
// means that directory itself, or "./" when it is empty too.
std::string resolve_directory(const ConfigState& state, std::string_view value) {
  std::string text = path_from_config(value);
  if (!path_is_rooted(text)) text = state.system_directory + text;
  if (text.empty()) text = "./";
  return path_with_slash(text);
}

// Works in two passes, percent names first and defines second. Defines therefore also act on text
// from the environment, but a %NAME% that a define brings in is not expanded any more.
std::string substitute(const ConfigState& state, const std::vector<Define>& defines,
                       std::string_view value) {
  // Environment: %NAME%, %TASKNO%, %PLATFORM%.
  std::string out;
  size_t i = 0;
  while (i < value.size() && out.size() < kMaxSubstituted) {
    if (value[i] != '%') {
      out += value[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < value.size() && value[j] != '%' && value[j] != ' ') ++j;
    // No closing '%' and no blank follow, so the rest is plain text.
    if (j >= value.size()) {
      out.append(value.substr(i));
      break;
    }
    // Scanning resumes at the blank, so a later name is still found: for task 2, "50% of %TASKNO%"
    // becomes "50% of 2".
    if (value[j] == ' ') {  // not a name: leave the text alone
      out.append(value.substr(i, j - i));
      i = j;
      continue;
    }
    std::string name = oem_upper(value.substr(i + 1, j - i - 1));
    std::optional<std::string> replacement;
    if (name == "TASKNO") {
      replacement = std::to_string(state.task_number);
    } else if (name == "PLATFORM") {
      replacement = "NT";
    } else if (!name.empty()) {
      replacement = get_env(name);
    }
    if (replacement) {
      out += *replacement;
    } else {
      // An unknown name keeps both percent signs, and so does "%%".
      out.append(value.substr(i, j - i + 1));
    }
    i = j + 1;
  }
  // The loop checks the length before each step, so the last replacement can overshoot the limit.
  if (out.size() > kMaxSubstituted) out.resize(kMaxSubstituted);

  // Defines, longest name first; the search goes on after each inserted text.
  for (const Define& d : defines) {
    // An empty name would match at each position without moving pos forward.
    if (d.name.empty()) continue;
    std::string result;
    size_t pos = 0;
    for (;;) {
      // Names are found without case and inside longer words too: DIR also hits the middle of
      // "mydirs".
      size_t hit = ifind(out, d.name, pos);
      if (hit == std::string::npos) break;
      result.append(out, pos, hit - pos);
      result += d.value;
      // Inserted text is not searched again for the same name, so a define X with value XX turns
      // "aXb" into "aXXb" and stops. The defines after it do see the new text.
      pos = hit + d.name.size();
      if (result.size() > kMaxSubstituted) break;
    }
    result.append(out, std::min(pos, out.size()), std::string::npos);
    if (result.size() > kMaxSubstituted) result.resize(kMaxSubstituted);
    out = std::move(result);
  }
  return out;
}

// Several bracket groups must all hold: "[M][1,2] Key v" applies to a master that is task 1 or 2.
// After a false group the rest are still stripped, but an unclosed '[' returns false with *rest
// untouched.
bool line_conditions_apply(std::string_view line, bool master, int task_number,
                           std::string_view* rest) {
  bool applies = true;
  while (!line.empty() && line[0] == '[') {
    size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    if (!list_true(line.substr(1, close - 1), master, task_number)) applies = false;
    line = trim_left(line.substr(close + 1));
  }
  *rest = line;
  return applies;
}

ConfigResult read_configuration_text(ConfigReading& r, std::string_view text,
                                     const std::string& name) {
  if (++r.depth > kMaxIncludeDepth) {
    report(r.target.state, r.first_call, ReportKind::kError, message(kMsgTooDeep));
    --r.depth;
    return ConfigResult::kCannotRead;
  }
  ConfigResult result;
  // Caught at this level so that the depth is lowered again on this path as well.
  try {
    result = read_lines(r, text, name);
  } catch (const std::bad_alloc&) {
    result = ConfigResult::kNoMemory;
  }
  --r.depth;
  return result;
}

ConfigResult read_configuration_file(ConfigReading& r, const std::string& path) {
  // Checked before the file is opened. This is what stops a file that includes itself, and the
  // failure then passes up through all the including files.
  if (r.depth + 1 > kMaxIncludeDepth) {
    report(r.target.state, r.first_call, ReportKind::kError, message(kMsgTooDeep));
    return ConfigResult::kCannotRead;
  }
  std::string text;
  if (!read_config_file(r.target.state, path, &text).ok()) {
    report_message(r.target.state, r.first_call, ReportKind::kError, kMsgCannotOpen, path);
    return ConfigResult::kCannotRead;
  }
  report_message(r.target.state, r.first_call, ReportKind::kInfo, kMsgReading, path);
  return read_configuration_text(r, text, path);
}

ConfigResult apply_keyword(ConfigTarget target, std::string_view keyword, std::string_view value,
                           bool first_call, bool at_run_time) {
  try {
    // Longer values are cut without a report, before the keyword's handler sees them.
    value = value.substr(0, kMaxValueLength);
    const KeywordRow* row = find_keyword(keyword);
    if (row == nullptr) return ConfigResult::kInvalid;
    if (at_run_time && (row->flags & kNotAtRunTime)) return ConfigResult::kInvalid;
    KeywordCall call{target, keyword, first_call, at_run_time};
    ConfigResult result = apply_kind(call, *row, value);
    // Marks that memory differs from the file; the next load attempt clears the mark.
    if (at_run_time && result == ConfigResult::kOk) target.state.changed_in_memory = true;
    return result;
  } catch (const std::bad_alloc&) {
    return ConfigResult::kNoMemory;
  }
}

ConfigResult apply_keyword(std::string_view keyword, std::string_view value, bool first_call,
                           bool at_run_time) {
  return apply_keyword(program_config(), keyword, value, first_call, at_run_time);
}

// Reads the main file if none has been loaded yet, its time differs or a reload is forced, and
// then lets the side files check themselves in any case. kOk is also the answer when nothing had
// changed.
ConfigResult load_configuration(ConfigTarget live, bool first_call) {
  ConfigState& state = live.state;
  if (state.config_file.empty()) {
    state.exit_code = kExitNoResources;
    return ConfigResult::kInvalid;
  }
  std::string path = path_from_config(state.config_file);
  if (!path_is_rooted(path)) path = state.system_directory + path;
  if (!file_exists(path)) {
    report_message(state, first_call, ReportKind::kError, kMsgFileMissing, path);
    state.exit_code = kExitNoResources;
    return ConfigResult::kInvalid;
  }
  // Kept in a local because the last side files are handled after force_reload has been cleared.
  const bool forced = state.force_reload;
  const int64_t mtime = file_mtime(path);
  if (!state.loaded || mtime != state.loaded_mtime || forced) {
    state.changed_in_memory = false;
    // Stored before reading, so an edit made during the load shows as a new time on the next call.
    // It also means that, once a load has succeeded, a broken file is not read again until it
    // changes or a reload is forced.
    state.loaded_mtime = mtime;
    state.loading = true;
    if (state.task_number < 0) state.task_number = 1;

    // Every load starts from the defaults; a few values outlive a reload.
    Settings fresh;
    OwnAddresses fresh_own;
    const Settings& old = live.settings;
    // Needed before the first line is read, since the [M] and [S] conditions test it.
    fresh.task_master = old.task_master;
    if (state.loaded) fresh.total_messages = old.total_messages;
    fresh.log_buffer = old.log_buffer;
    fresh.log_buffer_given = old.log_buffer_given;
    // The lists copied here come from side files that are read again when they change. Without the
    // copies, an unchanged side file would leave them empty after a reload.
    fresh.security_list = old.security_list;
    fresh.free_poll_list = old.free_poll_list;
    fresh.colours = old.colours;
    // The local offset (EMSI reports it) unless `UTC` gives another.
    fresh.utc_offset = local_utc_offset(now_seconds());
    fresh_own.aliases = live.own.aliases;
    fresh_own.has_queue_cursor = live.own.has_queue_cursor;
    fresh_own.queue_cursor = live.own.queue_cursor;
    const AddressWithDomain old_main = live.own.main;
    // Cleared so that the test after the load reflects this reading alone.
    state.freq_files_set = false;

    ConfigTarget target{fresh, fresh_own, state};
    ConfigReading reading(target, first_call);
    ConfigResult result = read_configuration_file(reading, path);
    bool ok = result == ConfigResult::kOk;
    // The other failures were reported where they occurred.
    if (result == ConfigResult::kNoMemory)
      report(state, first_call, ReportKind::kError, message(kMsgNoMemory));
    if (ok) ok = finish_load(target, first_call);
    reading.defines.clear();
    if (ok) reload_colours(target, first_call, forced);
    state.loading = false;
    if (!ok) {
      state.exit_code = kExitNoResources;
      state.free_poll.mtime = -1;  // the list read during the failed load was dropped
      // The live settings are untouched and stay in use. force_reload is still set if it was, so a
      // forced reload is tried again on the next call.
      return ConfigResult::kInvalid;
    }
    // The live objects keep their addresses, but pointers or views into their strings and lists do
    // not survive this.
    live.settings = std::move(fresh);
    live.own = std::move(fresh_own);
    state.loaded = true;
    ++state.generation;
    state.packets_on_network =
        !live.settings.packets.empty() && is_network_drive(live.settings.packets);
    // Called after the replacement, so the hook finds the new address in place. A change of the
    // domain alone is enough.
    if (!first_call &&
        !(old_main.address == live.own.main.address && old_main.domain == live.own.main.domain) &&
        state.hooks.main_address_changed) {
      state.hooks.main_address_changed();
    }
    if (state.freq_files_set && state.hooks.reload_freq_files) state.hooks.reload_freq_files(true);
    if (state.hooks.configuration_changed) state.hooks.configuration_changed();
  }

  // Side files reload themselves when their own files changed.
  if (state.hooks.reload_event_file) state.hooks.reload_event_file(forced);
  reload_security(live, first_call, forced);
  if (state.hooks.reload_subst_list) state.hooks.reload_subst_list(forced);
  state.force_reload = false;
  if (state.hooks.reload_freq_files) state.hooks.reload_freq_files(false);
  reload_free_poll(live, first_call, forced);
  reload_address_aliases(live, first_call, forced);
  return ConfigResult::kOk;
}

ConfigResult load_configuration(bool first_call) {
  return load_configuration(program_config(), first_call);
}

}  // namespace korvex
