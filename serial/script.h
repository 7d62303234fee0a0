// Dial and answer scripts: a small line-oriented language that talks over
// the serial line once a connection is up (login dialogues, menu choices,
// password exchanges before the mail handshake). A script file (and the
// files it includes) is compiled into one list of instructions, run once
// from the first and freed at the end of the run. The engine touches the
// line only through the port vector, takes time from a Clock and everything
// else (configuration, commands, the node record, the modem, the terminal)
// from ScriptHooks. Thread rules: main thread only; one script at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/node_record.h"
#include "common/port_vector.h"

namespace korvex {

// Limits of the language.
inline constexpr size_t kScriptTextMax = 199;  // script text taken from a caller
inline constexpr size_t kScriptLineMax = 180;  // characters of one script line
inline constexpr int kScriptMaxArguments = 9;  // %1 .. %9
inline constexpr int kScriptMaxFiles = 9;      // the file and eight levels of Include
inline constexpr int kScriptMaxDefines = 50;
inline constexpr int kScriptDeadlineSeconds = 60;
inline constexpr size_t kScriptInputLine = 79;  // characters of one line read
inline constexpr int kScriptIdleMs = 50;        // every instruction and poll costs this
inline constexpr int kScriptMaxNestedRuns = 8;  // "Script " run from a running script

// Colour of script error lines in the log.
inline constexpr uint16_t kScriptErrorColour = 0x0C;

// One Define of a script: the name in upper case and its value, in the
// order in which they were made.
struct ScriptDefine {
  std::string name;
  std::string value;
};

// What a script needs from the rest of the mailer. Every hook has a
// harmless default, so that tests override only what they watch.
class ScriptHooks {
 public:
  virtual ~ScriptHooks() = default;

  // Reading. The "[...]" conditions of a line, as in the configuration file:
  // false when the line does not apply; *rest is the line after them.
  virtual bool line_conditions(std::string_view line, std::string* rest);
  // The configuration substitution (environment, then the defines in the
  // order given). The default replaces the defines only.
  virtual std::string substitute(std::string_view text, const std::vector<ScriptDefine>& defines);
  // An error line ("Error in line N in FILE"); the default only logs it.
  virtual void report_line_error(int line, std::string_view file);
  // A text for the operator's eye (include files nested too deeply).
  virtual void show_message(std::string_view text) {}
  // Where a script file name without a directory is looked up: Script_Dir,
  // with its trailing '/', or empty.
  virtual std::string script_dir() { return {}; }

  // Running.
  virtual void show_status(std::string_view text) {}
  // The program's idle hook, after each 50 ms idle sleep.
  virtual void idle() {}
  // SET: one keyword at run time (0 accepted), a configuration file read as
  // at a reload, and the mark that the configuration changed in memory.
  virtual int apply_keyword(std::string_view keyword, std::string_view value) { return -1; }
  virtual void read_configuration_file(std::string_view path) {}
  virtual void configuration_changed_in_memory() {}
  // EXEC: a mailer command for the queue cursor; its result.
  virtual int run_command(std::string_view command) { return 0; }
  // ADDRESS: the node condition tested against the current node record's
  // address; 0 for no match.
  virtual int match_node_condition(std::string_view condition) { return 0; }
  // The connection: current speed, error correction, hanging up, DTR.
  virtual uint32_t current_speed() { return 0; }
  virtual bool error_corrected() { return false; }
  virtual void hang_up() {}
  virtual bool port_open() { return true; }
  virtual void drop_dtr(int ms) {}

  // Terminal mode (DIAL, ZSEND and ZRECEIVE work only there).
  virtual bool terminal_mode() { return false; }
  virtual void terminal_serve() {}
  virtual void terminal_show(uint8_t byte) {}
  virtual void terminal_restart_inactivity() {}
  // The node record for a DIAL target; false when not found.
  virtual bool lookup_node_text(std::string_view text, NodeRecord* out) { return false; }
  // The terminal's dialler, upload and download: 0 on success.
  virtual int terminal_dial(const NodeRecord& node, int attempts) { return -1; }
  virtual int terminal_zsend(std::string_view files) { return -1; }
  virtual int terminal_zreceive() { return -1; }
};

// The instruction words, and the label.
enum class ScriptOp : uint8_t {
  kLabel,
  kXmit,
  kXmitLn,
  kWait,
  kMultiWait,
  kInput,
  kLet,
  kDelay,
  kTimer,
  kBaud,
  kGoto,
  kWatchCarrier,
  kCarrier,
  kErrorCorrection,
  kDisconnect,
  kExit,
  kZReceive,
  kAddress,
  kSet,
  kExec,
  kDial,
  kZSend,
};

inline constexpr int kNoTarget = -1;

// One compiled instruction.
struct ScriptInstruction {
  ScriptOp op = ScriptOp::kLabel;
  int16_t number = 0;       // time-out, delay, speed, dial attempts
  bool echo = false;        // prefix "@"
  bool quiet = false;       // prefix "-"
  std::string text;         // argument, label name, first GOTO target
  std::string text2;        // LET value; second GOTO target; MULTIWAIT/WATCHCARRIER target
  int file = 0;             // the file it was read from (its label space)
  int line = 0;             // its line in that file
  int target = kNoTarget;   // resolved jump target (GOTO first, MULTIWAIT, WATCHCARRIER)
  int target2 = kNoTarget;  // GOTO second target
};

class ScriptEngine {
 public:
  ScriptEngine(PortVector& port, Clock& clock, ScriptHooks& hooks)
      : port_(port), clock_(clock), hooks_(hooks) {}

  // Compiles the script named by text (file name and up to nine
  // arguments). -1 for a missing or empty text; otherwise 0, also when the
  // file could not be read (the script is then empty or partial).
  int load_script(std::string_view text);
  // Runs the loaded script from its first instruction: 0 after EXIT, -1
  // after the last instruction, a jump to a missing label or the deadline.
  // Frees the script.
  int run_script();
  // Frees the instructions, the variables and the default instruction.
  void free_script();

  // What was compiled (for tests and for callers that report).
  const std::vector<ScriptInstruction>& instructions() const { return code_; }
  bool loaded() const { return loaded_; }
  // How many script runs are under way (nested through EXEC "Script ").
  int running() const { return run_depth_; }

 private:
  struct Variable {
    std::string name;  // with its '%'
    std::string value;
    bool remote = false;  // holds text that came from the line
  };
  struct CompileState {
    std::vector<std::string> args;  // %0 .. %9
    int depth = 0;
    int files = 0;
    std::string default_instruction;  // with a trailing blank, or empty
  };
  enum class ReadEnd { kFound, kLine, kTimedOut, kCarrierJump };

  int compile_file(CompileState& cs, const std::string& name);
  // 0, or -1 when an Include failed (reading stops).
  int compile_line(CompileState& cs, const std::string& raw, int line, int file,
                   const std::string& name);
  bool interpret(CompileState& cs, std::string_view text, int line, int file, bool retried);
  bool parse_instruction(ScriptOp op, std::string_view arg, ScriptInstruction* ins);
  void resolve_targets();
  std::string argument_substitution(const CompileState& cs, std::string_view text) const;
  std::string config_substitution(std::string_view text);

  // Running.
  void idle_once();
  bool past_deadline() { return clock_.now_hundredths() > deadline_; }
  void execute(int pc, int* next, bool* stop);
  // Reads line bytes until a pattern of group (or, with no patterns, the
  // end of a line) is found, the wait ends or the carrier watch jumps.
  ReadEnd read_line(const std::vector<int>& group, int16_t timeout_s, bool echo, int* winner,
                    std::string* line_out);
  std::string substitute_variables(std::string_view text, bool* remote) const;
  void set_variable(const std::string& name, const std::string& value, bool remote);
  void send_file(const std::string& name);
  void log_text(bool quiet, int message_number, const char* argument = nullptr);
  void status_text(bool quiet, int message_number);

  PortVector& port_;
  Clock& clock_;
  ScriptHooks& hooks_;
  std::vector<ScriptInstruction> code_;
  std::vector<Variable> variables_;
  std::vector<ScriptDefine> defines_;
  bool loaded_ = false;
  uint64_t generation_ = 0;  // counts loads; EXEC sees a replaced script by it
  int run_depth_ = 0;
  // Run state.
  int64_t deadline_ = 0;  // hundredths
  int flag_ = 0;
  int watch_ = kNoTarget;
  int result_ = -1;
};

}  // namespace korvex
