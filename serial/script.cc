#include "serial/script.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/log_sink.h"
#include "common/messages.h"
#include "common/text.h"
#include "lang/message_names.h"

namespace korvex {
namespace {

constexpr int kSendFileRetryMs = 20;
constexpr int kDtrDropMs = 700;
constexpr int kDelayStepMs = 500;
constexpr size_t kSubstituteCopy = 256;   // characters of a text copied for substitution
constexpr size_t kSubstituteLimit = 300;  // a value that would reach this is left out
constexpr int kDefaultDialAttempts = 5;

// A decimal number as a signed 16-bit value (leading blanks and a sign
// allowed, digits up to the first other character; none gives 0).
int16_t number16(std::string_view s) {
  s = trim_left(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = (v * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFF;
  }
  if (negative) v = (0x10000 - v) & 0xFFFF;
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Skips blanks, one '=', blanks.
std::string_view after_split(std::string_view s) {
  s = trim_left(s);
  if (!s.empty() && s[0] == '=') s = trim_left(s.substr(1));
  return s;
}

struct Word {
  const char* name;
  ScriptOp op;
};
constexpr Word kWords[] = {
    {"XMIT", ScriptOp::kXmit},
    {"XMITLN", ScriptOp::kXmitLn},
    {"WAIT", ScriptOp::kWait},
    {"MULTIWAIT", ScriptOp::kMultiWait},
    {"INPUT", ScriptOp::kInput},
    {"LET", ScriptOp::kLet},
    {"DELAY", ScriptOp::kDelay},
    {"TIMER", ScriptOp::kTimer},
    {"BAUD", ScriptOp::kBaud},
    {"GOTO", ScriptOp::kGoto},
    {"WATCHCARRIER", ScriptOp::kWatchCarrier},
    {"CARRIER", ScriptOp::kCarrier},
    {"ERRORCORRECTION", ScriptOp::kErrorCorrection},
    {"DISCONNECT", ScriptOp::kDisconnect},
    {"EXIT", ScriptOp::kExit},
    {"ZRECEIVE", ScriptOp::kZReceive},
    {"ADDRESS", ScriptOp::kAddress},
    {"SET", ScriptOp::kSet},
    {"EXEC", ScriptOp::kExec},
    {"DIAL", ScriptOp::kDial},
    {"ZSEND", ScriptOp::kZSend},
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one physical line (without its line feed) of a script file. A line
// longer than limit is read whole and flagged. False at the end of the file.
bool read_physical_line(std::FILE* f, size_t limit, std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  int c = std::getc(f);
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (c == 0) c = ' ';
    if (line->size() < limit) {
      line->push_back(static_cast<char>(c));
    } else if (c != '\r') {
      *too_long = true;
    }
    c = std::getc(f);
  }
  return true;
}

}  // namespace

bool ScriptHooks::line_conditions(std::string_view line, std::string* rest) {
  *rest = std::string(line);
  return true;
}

std::string ScriptHooks::substitute(std::string_view text,
                                    const std::vector<ScriptDefine>& defines) {
  std::string out(text);
  for (const ScriptDefine& d : defines) {
    if (d.name.empty()) continue;
    size_t at = 0;
    while ((at = ifind(out, d.name, at)) != std::string::npos) {
      out.replace(at, d.name.size(), d.value);
      at += d.value.size();
    }
  }
  return out;
}

void ScriptHooks::report_line_error(int line, std::string_view file) {
  log_line(kScriptErrorColour, "%s %d %s%.*s", message(kMsgLineError), line,
           file.empty() ? "" : "in ", static_cast<int>(file.size()), file.data());
}

// ---------------------------------------------------------------- loading

int ScriptEngine::load_script(std::string_view text) {
  if (text.empty()) return -1;
  free_script();
  ++generation_;
  std::string copy(text.substr(0, kScriptTextMax));
  CompileState cs;
  std::string_view rest = copy;
  size_t blank = rest.find(' ');
  std::string name(rest.substr(0, blank));
  cs.args.push_back(name);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
  while (static_cast<int>(cs.args.size()) <= kScriptMaxArguments) {
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = rest.find(' ');
    cs.args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  cs.args.resize(kScriptMaxArguments + 1);
  loaded_ = true;
  (void)compile_file(cs, name);
  resolve_targets();
  log_line(kDefaultLogColour, "%s", format_message(kMsgScriptLoaded, name.c_str()).c_str());
  return 0;
}

void ScriptEngine::free_script() {
  code_.clear();
  code_.shrink_to_fit();
  variables_.clear();
  loaded_ = false;
}

std::string ScriptEngine::config_substitution(std::string_view text) {
  return hooks_.substitute(text, defines_);
}

std::string ScriptEngine::argument_substitution(const CompileState& cs,
                                                std::string_view text) const {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      out += cs.args[static_cast<size_t>(text[i + 1] - '0')];
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int ScriptEngine::compile_file(CompileState& cs, const std::string& name) {
  if (name.empty()) return -1;
  if (++cs.depth > kScriptMaxFiles) {
    hooks_.show_message(message(kMsgTooDeep));
    log_line(kScriptErrorColour, "%s: %s", message(kMsgTooDeep), name.c_str());
    --cs.depth;
    return -4;
  }
  std::string path = name;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (name.find('\\') == std::string::npos && name.find('/') == std::string::npos) {
    path = hooks_.script_dir() + name;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    log_line(kScriptErrorColour, "%s", format_message(kMsgScriptOpenFailed, path.c_str()).c_str());
    --cs.depth;
    return -1;
  }
  const int file = ++cs.files;
  std::string raw;
  bool too_long = false;
  int line = 0;
  while (read_physical_line(f.get(), kScriptLineMax, &raw, &too_long)) {
    ++line;
    if (too_long) {
      // The rest of an overlong line would otherwise run as a line of its own.
      log_line(kScriptErrorColour, "Script line longer than %zu characters: %s line %d",
               kScriptLineMax, name.c_str(), line);
      hooks_.report_line_error(line, name);
      continue;
    }
    // An Include that failed ends the reading of every enclosing file.
    if (compile_line(cs, raw, line, file, name) != 0) {
      --cs.depth;
      return -1;
    }
  }
  --cs.depth;
  return 0;
}

int ScriptEngine::compile_line(CompileState& cs, const std::string& raw, int line, int file,
                               const std::string& name) {
  std::string_view probe = trim_left(raw);
  const char first = probe.empty() ? '\0' : probe[0];
  std::string cleaned = raw.substr(0, raw.find(';'));
  std::string text;
  for (char c : cleaned) {
    if (c == '\r' || c == '\n') continue;
    text.push_back(c == '\t' ? ' ' : c);
  }
  std::string_view l = trim(text);
  if (l.empty()) {
    if (cs.default_instruction.empty() || first == ';') return 0;
  }
  std::string conditioned;
  if (!l.empty() && l[0] == '[') {
    if (!hooks_.line_conditions(l, &conditioned)) return 0;
    l = trim(conditioned);
    if (l.empty() && cs.default_instruction.empty()) return 0;
  }
  if (istarts_with(l, "Defaultinstruction")) {
    cs.default_instruction.clear();
    std::string_view after = l.substr(18);
    size_t split = after.find_first_of(" =");
    if (split != std::string_view::npos) {
      std::string_view value = after_split(after.substr(split));
      if (!value.empty()) cs.default_instruction = config_substitution(value) + " ";
    }
    return 0;
  }
  if (istarts_with(l, "Include")) {
    size_t blank = l.find(' ');
    std::string_view target =
        blank == std::string_view::npos ? std::string_view() : trim_left(l.substr(blank));
    if (target.empty()) {
      hooks_.report_line_error(line, name);
      return 0;
    }
    return compile_file(cs, config_substitution(target)) == 0 ? 0 : -1;
  }
  if (istarts_with(l, "Define ")) {
    std::string_view rest = trim_left(l.substr(7));
    size_t split = rest.find_first_of(" =");
    if (split == std::string_view::npos || split == 0) {
      hooks_.report_line_error(line, name);
      return 0;
    }
    std::string value = config_substitution(after_split(rest.substr(split)));
    if (value.empty()) {
      hooks_.report_line_error(line, name);
      return 0;
    }
    if (static_cast<int>(defines_.size()) >= kScriptMaxDefines) return 0;
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' &&
          hex(value[i + 2]) >= 0 && hex(value[i + 3]) >= 0) {
        decoded.push_back(static_cast<char>(hex(value[i + 2]) * 16 + hex(value[i + 3])));
        i += 3;
      } else {
        decoded.push_back(value[i]);
      }
    }
    defines_.push_back({oem_upper(rest.substr(0, split)), decoded});
    return 0;
  }
  if (!interpret(cs, l, line, file, false)) hooks_.report_line_error(line, name);
  return 0;
}

bool ScriptEngine::interpret(CompileState& cs, std::string_view text, int line, int file,
                             bool retried) {
  ScriptInstruction ins;
  ins.file = file;
  ins.line = line;
  std::string_view l = text;
  // Prefixes, each followed by optional blanks.
  while (!l.empty() && (l[0] == '@' || l[0] == '-')) {
    if (l[0] == '@') ins.echo = true;
    if (l[0] == '-') ins.quiet = true;
    l = trim_left(l.substr(1));
  }
  size_t blank = l.find(' ');
  std::string_view word = l.substr(0, blank);
  std::string arg;
  if (blank != std::string_view::npos) {
    arg = config_substitution(argument_substitution(cs, trim_left(l.substr(blank))));
  }
  if (!word.empty() && word[0] == ':') {
    ins.op = ScriptOp::kLabel;
    ins.text = std::string(word.substr(1));
    code_.push_back(std::move(ins));
    return true;
  }
  for (const Word& w : kWords) {
    if (!iequals(word, w.name)) continue;
    ins.op = w.op;
    if (!parse_instruction(w.op, arg, &ins)) return false;
    code_.push_back(std::move(ins));
    return true;
  }
  if (!retried && !cs.default_instruction.empty()) {
    return interpret(cs, cs.default_instruction + std::string(text), line, file, true);
  }
  return false;
}

bool ScriptEngine::parse_instruction(ScriptOp op, std::string_view arg, ScriptInstruction* ins) {
  auto first_word_number = [&](std::string_view a, std::string_view* rest) {
    size_t b = a.find(' ');
    if (b == std::string_view::npos) {
      *rest = a;
      return false;
    }
    ins->number = number16(a.substr(0, b));
    *rest = trim_left(a.substr(b));
    return true;
  };
  std::string_view rest;
  switch (op) {
    case ScriptOp::kXmit:
      if (arg.empty()) return false;
      ins->text = std::string(arg);
      if (ins->text.back() == '|') ins->text.back() = '\r';
      return true;
    case ScriptOp::kXmitLn:
      ins->text = std::string(arg) + "\r\n";
      return true;
    case ScriptOp::kWait:
      if (arg.empty()) return false;
      first_word_number(arg, &rest);
      ins->text = std::string(rest);
      return !ins->text.empty();
    case ScriptOp::kMultiWait: {
      if (arg.empty()) return false;
      size_t colon = arg.rfind(':');
      if (colon == std::string_view::npos) return false;
      std::string_view pattern = trim_right(arg.substr(0, colon));
      ins->text2 = std::string(trim_left(arg.substr(colon + 1)));
      size_t b = pattern.find(' ');
      if (b != std::string_view::npos && all_digits(pattern.substr(0, b))) {
        ins->number = number16(pattern.substr(0, b));
        pattern = trim_left(pattern.substr(b));
      }
      ins->text = std::string(pattern);
      return !ins->text.empty();
    }
    case ScriptOp::kInput:
      if (arg.empty()) return false;
      first_word_number(arg, &rest);
      ins->text = std::string(rest);
      return !ins->text.empty() && ins->text[0] == '%';
    case ScriptOp::kLet: {
      if (arg.empty() || arg[0] != '%') return false;
      size_t split = arg.find_first_of("= ");
      if (split == std::string_view::npos) return false;
      ins->text = std::string(arg.substr(0, split));
      ins->text2 = std::string(after_split(arg.substr(split)));
      return ins->text.size() > 1;
    }
    case ScriptOp::kDelay:
    case ScriptOp::kTimer:
    case ScriptOp::kBaud:
      if (arg.empty()) return false;
      ins->number = number16(arg);
      return true;
    case ScriptOp::kGoto: {
      if (arg.empty()) return false;
      size_t b = arg.find(' ');
      ins->text = std::string(arg.substr(0, b));
      if (b != std::string_view::npos) ins->text2 = std::string(trim_left(arg.substr(b)));
      return true;
    }
    case ScriptOp::kWatchCarrier:
      ins->text2 = std::string(arg);
      return true;
    case ScriptOp::kCarrier:
    case ScriptOp::kErrorCorrection:
    case ScriptOp::kDisconnect:
    case ScriptOp::kExit:
    case ScriptOp::kZReceive:
    case ScriptOp::kLabel:
      return true;
    case ScriptOp::kAddress:
    case ScriptOp::kSet:
    case ScriptOp::kExec:
    case ScriptOp::kZSend:
      if (arg.empty()) return false;
      ins->text = std::string(arg);
      return true;
    case ScriptOp::kDial:
      if (arg.empty()) return false;
      ins->number = kDefaultDialAttempts;
      if (!first_word_number(arg, &rest)) ins->number = kDefaultDialAttempts;
      ins->text = std::string(rest);
      return !ins->text.empty();
  }
  return false;
}

void ScriptEngine::resolve_targets() {
  auto find = [&](int file, const std::string& label) {
    for (size_t i = 0; i < code_.size(); ++i) {
      if (code_[i].op == ScriptOp::kLabel && code_[i].file == file && iequals(code_[i].text, label))
        return static_cast<int>(i);
    }
    return kNoTarget;
  };
  auto report = [](const std::string& label) {
    log_line(kScriptErrorColour, "? Undefined script label: %s", label.c_str());
  };
  for (ScriptInstruction& ins : code_) {
    switch (ins.op) {
      case ScriptOp::kGoto:
        ins.target = find(ins.file, ins.text);
        if (ins.target == kNoTarget) report(ins.text);
        if (!ins.text2.empty()) ins.target2 = find(ins.file, ins.text2);
        break;
      case ScriptOp::kMultiWait:
        ins.target = find(ins.file, ins.text2);
        if (ins.target == kNoTarget) report(ins.text2);
        break;
      case ScriptOp::kWatchCarrier:
        if (ins.text2.empty()) break;
        ins.target = find(ins.file, ins.text2);
        if (ins.target == kNoTarget) report(ins.text2);
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- running

void ScriptEngine::idle_once() {
  clock_.sleep_ms(kScriptIdleMs);
  hooks_.idle();
}

void ScriptEngine::log_text(bool quiet, int message_number, const char* argument) {
  if (quiet) return;
  if (argument == nullptr) {
    log_line(kDefaultLogColour, "%s", message(message_number));
  } else {
    log_line(kDefaultLogColour, "%s", format_message(message_number, argument).c_str());
  }
}

void ScriptEngine::status_text(bool quiet, int message_number) {
  if (quiet || hooks_.terminal_mode()) return;
  hooks_.show_status(message(message_number));
}

int ScriptEngine::run_script() {
  if (run_depth_ >= kScriptMaxNestedRuns) {
    // A script that starts itself through EXEC would otherwise nest without end.
    log_line(kScriptErrorColour, "Script: scripts nested too deeply, not run");
    free_script();
    return -1;
  }
  ++run_depth_;
  const uint64_t generation = generation_;
  result_ = -1;
  flag_ = 0;
  watch_ = kNoTarget;
  deadline_ = clock_.now_hundredths() + kScriptDeadlineSeconds * 100;
  int pc = code_.empty() ? kNoTarget : 0;
  bool replaced = false;
  while (pc != kNoTarget && pc < static_cast<int>(code_.size())) {
    if (past_deadline()) {
      log_line(kDefaultLogColour, "%s", message(kMsgScriptTimeLimit));
      break;
    }
    if (hooks_.terminal_mode()) hooks_.terminal_serve();
    if (watch_ != kNoTarget && port_.carrier_raw() == kNoCarrier) {
      pc = watch_;
      watch_ = kNoTarget;
    }
    int next = pc + 1;
    bool stop = false;
    execute(pc, &next, &stop);
    if (generation != generation_) {
      // EXEC ran "Script ": the script this run belonged to is gone.
      replaced = true;
      break;
    }
    if (stop) break;
    pc = next;
    idle_once();
  }
  --run_depth_;
  if (replaced) return 0;
  free_script();
  if (hooks_.terminal_mode()) hooks_.terminal_restart_inactivity();
  return result_;
}

std::string ScriptEngine::substitute_variables(std::string_view text, bool* remote) const {
  std::string out(text.substr(0, kSubstituteCopy));
  size_t at = 0;
  while ((at = out.find('%', at)) != std::string::npos) {
    const Variable* hit = nullptr;
    for (const Variable& v : variables_) {
      if (out.size() - at >= v.name.size() &&
          iequals(std::string_view(out).substr(at, v.name.size()), v.name)) {
        hit = &v;
        break;
      }
    }
    if (hit == nullptr) {
      ++at;
      continue;
    }
    out.erase(at, hit->name.size());
    if (out.size() + hit->value.size() < kSubstituteLimit) {
      out.insert(at, hit->value);
      at += hit->value.size();
      if (hit->remote && remote != nullptr) *remote = true;
    }
  }
  return out;
}

void ScriptEngine::set_variable(const std::string& name, const std::string& value, bool remote) {
  for (Variable& v : variables_) {
    if (iequals(v.name, name)) {
      v.value = value;
      v.remote = remote;
      return;
    }
  }
  variables_.push_back({name, value, remote});
}

ScriptEngine::ReadEnd ScriptEngine::read_line(const std::vector<int>& group, int16_t timeout_s,
                                              bool echo, int* winner, std::string* line_out) {
  int64_t end = deadline_;
  if (timeout_s != 0) {
    const int64_t own =
        clock_.now_hundredths() + static_cast<int64_t>(static_cast<uint16_t>(timeout_s)) * 100;
    if (own < end) end = own;
  }
  std::string line;
  auto test = [&]() {
    for (int member : group) {
      if (ifind(line, code_[static_cast<size_t>(member)].text) != std::string::npos) {
        *winner = member;
        *line_out = line;
        return true;
      }
    }
    return false;
  };
  for (;;) {
    if (clock_.now_hundredths() >= end) {
      *line_out = line;
      return ReadEnd::kTimedOut;
    }
    if (watch_ != kNoTarget && port_.carrier_raw() == kNoCarrier) return ReadEnd::kCarrierJump;
    if (port_.ready() == 0) {
      idle_once();
      continue;
    }
    const uint8_t byte = static_cast<uint8_t>(port_.get());
    if (hooks_.terminal_mode()) hooks_.terminal_show(byte);
    if (echo) (void)port_.put_wait(byte == '\r' ? '\n' : byte);
    bool line_ends = false;
    if (byte == '\r') {
      line_ends = true;
    } else if (line.size() >= kScriptInputLine) {
      line_ends = true;  // the byte is dropped
    } else if (byte != '\n') {
      line.push_back(static_cast<char>(byte));
      if (!group.empty() && test()) return ReadEnd::kFound;
    }
    if (!line_ends) continue;
    if (group.empty()) {
      *line_out = line;
      return ReadEnd::kLine;
    }
    if (!line.empty()) {
      line.push_back('|');
      if (test()) return ReadEnd::kFound;
    }
    line.clear();
  }
}

void ScriptEngine::send_file(const std::string& name) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(name.c_str(), "rb"));
  if (!f) return;
  log_line(kDefaultLogColour, "%s %s", message(kMsgSendingFile), name.c_str());
  int c;
  bool carrier = true;
  while (carrier && (c = std::getc(f.get())) != EOF) {
    while (port_.put(static_cast<uint8_t>(c)) != kPortOk) {
      if (port_.carrier() == kNoCarrier) {
        carrier = false;
        break;
      }
      clock_.sleep_ms(kSendFileRetryMs);
    }
    if (port_.carrier() == kNoCarrier) carrier = false;
  }
  int failed = 0;
  if (port_.drain_tx(false) == kPortTimedOut) {
    failed = kMsgTransmitNotDrained;
  } else if (port_.drain_os(false) == kPortTimedOut) {
    failed = kMsgOutputQueueNotDrained;
  }
  if (failed != 0) {
    hooks_.show_status(message(failed));
    log_line(kScriptErrorColour, "%s", message(failed));
    (void)port_.purge_out();
    if (hooks_.port_open()) hooks_.drop_dtr(kDtrDropMs);
  }
}

void ScriptEngine::execute(int pc, int* next, bool* stop) {
  // A copy: EXEC may replace the script (and free code_) under our feet.
  const ScriptInstruction ins = code_[static_cast<size_t>(pc)];
  auto jump = [&](int target) {
    if (target == kNoTarget) {
      *stop = true;  // a jump to a missing label ends the run
    } else {
      *next = target;
    }
  };
  switch (ins.op) {
    case ScriptOp::kLabel:
      break;
    case ScriptOp::kXmit:
    case ScriptOp::kXmitLn: {
      bool remote = false;
      const std::string text = substitute_variables(ins.text, &remote);
      log_text(ins.quiet, kMsgScriptSending, text.c_str());
      if (!text.empty() && text[0] == '@') {
        if (remote) {
          log_line(kScriptErrorColour, "Script: a file named by the remote side is not sent: %s",
                   text.c_str() + 1);
          break;
        }
        send_file(text.substr(1));
      } else {
        (void)port_.put_block(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      }
      break;
    }
    case ScriptOp::kWait: {
      log_text(ins.quiet, kMsgScriptWaiting, ins.text.c_str());
      int winner = 0;
      std::string line;
      const ReadEnd end = read_line({pc}, ins.number, ins.echo, &winner, &line);
      if (end == ReadEnd::kCarrierJump) {
        jump(watch_);
        watch_ = kNoTarget;
      } else if (end == ReadEnd::kFound) {
        status_text(ins.quiet, kMsgScriptFound);
        log_text(ins.quiet, kMsgScriptGot, line.c_str());
        flag_ = 0;
      } else {
        flag_ = 1;
      }
      break;
    }
    case ScriptOp::kMultiWait: {
      std::vector<int> group;
      int after = pc;
      while (after < static_cast<int>(code_.size()) &&
             code_[static_cast<size_t>(after)].op == ScriptOp::kMultiWait) {
        group.push_back(after++);
      }
      if (!ins.quiet) log_line(kDefaultLogColour, "Script: Multiple wait");
      int winner = pc;
      std::string line;
      const ReadEnd end = read_line(group, ins.number, ins.echo, &winner, &line);
      if (end == ReadEnd::kCarrierJump) {
        jump(watch_);
        watch_ = kNoTarget;
      } else if (end == ReadEnd::kFound) {
        const ScriptInstruction& w = code_[static_cast<size_t>(winner)];
        status_text(w.quiet, kMsgScriptFound);
        log_text(w.quiet, kMsgScriptGot, line.c_str());
        flag_ = 0;
        jump(w.target);
      } else {
        status_text(ins.quiet, kMsgScriptTimeOut);
        flag_ = 1;
        *next = after;
      }
      break;
    }
    case ScriptOp::kInput: {
      if (!ins.quiet) log_line(kDefaultLogColour, "Script: Input in '%s'", ins.text.c_str());
      int winner = 0;
      std::string line;
      const ReadEnd end = read_line({}, ins.number, ins.echo, &winner, &line);
      if (end == ReadEnd::kCarrierJump) {
        jump(watch_);
        watch_ = kNoTarget;
      } else if (end == ReadEnd::kLine) {
        set_variable(ins.text, line, true);
        flag_ = 0;
      } else {
        set_variable(ins.text, "", false);
        status_text(ins.quiet, kMsgScriptTimeOut);
        flag_ = 1;
      }
      break;
    }
    case ScriptOp::kLet: {
      bool remote = false;
      const std::string value = substitute_variables(ins.text2, &remote);
      set_variable(ins.text, value, remote);
      break;
    }
    case ScriptOp::kDelay: {
      if (!ins.quiet) {
        log_line(kDefaultLogColour, "%s", format_message(kMsgScriptDelay, ins.number).c_str());
      }
      const int16_t count = static_cast<int16_t>(static_cast<uint16_t>(ins.number) * 2u);
      if (count < 0) break;
      for (int i = 0; i <= count; ++i) {
        clock_.sleep_ms(kDelayStepMs);
        if (hooks_.terminal_mode()) hooks_.terminal_serve();
      }
      break;
    }
    case ScriptOp::kTimer:
      deadline_ =
          clock_.now_hundredths() + static_cast<int64_t>(static_cast<uint16_t>(ins.number)) * 100;
      break;
    case ScriptOp::kGoto:
      jump(flag_ != 0 && ins.target2 != kNoTarget ? ins.target2 : ins.target);
      break;
    case ScriptOp::kWatchCarrier:
      watch_ = ins.target;
      if (watch_ != kNoTarget && !ins.quiet) {
        log_line(kDefaultLogColour, "Script: WatchCarrier enabled");
      }
      break;
    case ScriptOp::kCarrier:
      flag_ = port_.carrier_raw() == kNoCarrier ? 1 : 0;
      break;
    case ScriptOp::kBaud:
      flag_ = hooks_.current_speed() < static_cast<uint16_t>(ins.number) ? 1 : 0;
      break;
    case ScriptOp::kErrorCorrection:
      flag_ = hooks_.error_corrected() ? 0 : 1;
      break;
    case ScriptOp::kAddress:
      flag_ = hooks_.match_node_condition(ins.text) == 0 ? 1 : 0;
      break;
    case ScriptOp::kSet: {
      hooks_.configuration_changed_in_memory();
      bool remote = false;
      const std::string text = substitute_variables(ins.text, &remote);
      if (remote) {
        // Text from the line never chooses a setting or a file to read.
        log_line(kScriptErrorColour, "Script: SET with text from the remote side refused: %s",
                 text.c_str());
        break;
      }
      if (text[0] == '@') {
        hooks_.read_configuration_file(text.substr(1));
        break;
      }
      size_t split = text.find_first_of("= ");
      if (split == std::string::npos) break;
      const std::string keyword = text.substr(0, split);
      const std::string value(after_split(std::string_view(text).substr(split)));
      if (hooks_.apply_keyword(keyword, value) == 0 && !ins.quiet) {
        log_line(kDefaultLogColour, "%s '%s'='%s'", message(kMsgScriptSetting), keyword.c_str(),
                 value.c_str());
      }
      break;
    }
    case ScriptOp::kExec: {
      bool remote = false;
      const std::string text = substitute_variables(ins.text, &remote);
      if (remote) {
        // Text from the line never becomes part of a command.
        log_line(kScriptErrorColour, "Script: EXEC with text from the remote side refused: %s",
                 text.c_str());
        flag_ = -1;
        break;
      }
      const uint64_t generation = generation_;
      const int r = hooks_.run_command(text);
      if (generation != generation_) {
        // The command loaded another script: this one is gone.
        result_ = 0;
        return;
      }
      flag_ = r;
      break;
    }
    case ScriptOp::kDisconnect:
      log_text(ins.quiet, kMsgScriptDisconnect);
      hooks_.hang_up();
      break;
    case ScriptOp::kExit:
      log_text(ins.quiet, kMsgScriptExit);
      result_ = 0;
      *stop = true;
      break;
    case ScriptOp::kDial: {
      if (!hooks_.terminal_mode()) break;
      bool remote = false;
      std::string target(trim_left(substitute_variables(ins.text, &remote)));
      NodeRecord node;
      if (!target.empty() && target[0] == '#') {
        if (target.size() == 1) {
          flag_ = -1;
          break;
        }
        node.address = kBareNumber;
        node.lines.assign(1, DialLine{});
        node.lines[0].phone = target.substr(1);
        node.selected = 0;
        node.wait = 0;
        node.sysop.clear();
      } else if (!hooks_.lookup_node_text(target, &node)) {
        flag_ = -1;
        break;
      }
      const int64_t start = clock_.now_hundredths();
      flag_ = hooks_.terminal_dial(node, static_cast<uint16_t>(ins.number));
      deadline_ += clock_.now_hundredths() - start;
      break;
    }
    case ScriptOp::kZSend: {
      if (!hooks_.terminal_mode()) break;
      bool remote = false;
      const std::string files = substitute_variables(ins.text, &remote);
      if (remote) {
        log_line(kScriptErrorColour, "Script: files named by the remote side are not sent: %s",
                 files.c_str());
        flag_ = -1;
        break;
      }
      const int64_t start = clock_.now_hundredths();
      flag_ = hooks_.terminal_zsend(files);
      deadline_ += clock_.now_hundredths() - start;
      break;
    }
    case ScriptOp::kZReceive: {
      if (!hooks_.terminal_mode()) break;
      const int64_t start = clock_.now_hundredths();
      flag_ = hooks_.terminal_zreceive();
      deadline_ += clock_.now_hundredths() - start;
      break;
    }
  }
}

}  // namespace korvex
