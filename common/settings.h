// The mailer's settings: one field per configuration keyword, its default as
// the member initializer, so Settings{} is "all defaults". Filled by the
// configuration loader (config/configuration.h), read by every subsystem.
// Thread rules: written by the main thread only (loads and run-time keywords).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"

namespace korvex {

// One time window: start and end day of week (0 Sunday .. 6; 7 in the
// "always" window), hour and minute. Applies on the days from start to end
// day, at times from the start up to, not including, the end.
struct TimeWindow {
  uint8_t start_day = 0, start_hour = 0, start_minute = 0;
  uint8_t end_day = 6, end_hour = 0, end_minute = 0;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};
using TimeWindows = std::vector<TimeWindow>;

// The default "always": day 0 0:00 to day 7 24:00.
inline TimeWindows always_window() { return {TimeWindow{0, 0, 0, 7, 24, 0}}; }

// A command of a PROCESS list with the CRC-16/XMODEM of its text.
struct ProcessCommand {
  std::string text;
  uint16_t crc = 0;
};
using CommandList = std::vector<ProcessCommand>;

// Hook words of PROCESS lists, in the order of Settings::process_hooks.
enum class ProcessHook : int {
  kSession = 0,
  kUndialable,
  kNodelist,
  kEmptyQueue,
  kFreq,
  kNoModem,
  kBbs,
  kHandshakeTimeout,
  kZPause,
  kCount
};

// Kind bits and mode bits of a PROCESS trigger entry.
inline constexpr uint8_t kTriggerArcmail = 0x08, kTriggerNetmail = 0x10, kTriggerTic = 0x20,
                         kTriggerFiles = 0x40, kTriggerRunMark = 0x80;
inline constexpr uint8_t kTriggerOnline = 2, kTriggerImm = 4;

struct ProcessTrigger {
  std::string mask;      // file mask; empty for the kind words
  uint8_t kind = 0;      // kTrigger* kind bits (+ run mark, set by session code)
  uint8_t mode = 0;      // kTriggerOnline / kTriggerImm
  uint32_t counter = 0;  // cleared with the run mark
  CommandList commands;
};

struct ProcessFlag {
  std::string name;  // flag file name watched in Flag_Dir
  CommandList commands;
};

// connect / connect_<speed>: the reply text for a line speed and five numbers
// (ZMaxBlock, ZStartBlock, ZTimeout, MinCPS_In, MinCPS_Out in that order).
struct ConnectEntry {
  uint32_t speed = 0;
  std::string text;
  std::array<int32_t, 5> numbers{8192, 512, 10, 0, 0};
};

struct DialPrefix {
  std::string flags;  // modem flag word as written (upper case); empty = any
  std::string prefix;
};

struct DialTranslation {
  std::string from, to;
};

struct DefaultOnlineHours {
  std::string nodes;  // node condition from "[...]"; empty = all
  std::string text;
};

struct ExternMailEntry {
  std::string mask;    // from "[...]"; empty = all
  std::string detect;  // text that identifies the mail program
  std::string command;
};

struct ExternResponse {
  std::string response;  // modem text
  std::string action;
};

struct ValidResponse {
  std::string text;
  std::string word;
};

struct UserFlag {
  std::string name;  // upper case
  std::string value;
  uint32_t bit = 0;  // 0x1000000 << index
};

struct BroadcastEntry {
  std::string mask;
  std::string text;
};

struct HighlightEntry {
  std::string pattern;  // upper case
  uint8_t attribute = 0;
  std::string text;
};

struct KeyDefinition {
  uint16_t code = 0;  // PC key code of the key name
  std::string key;    // key name as written
  std::string action;
};

struct MailBoxEntry {
  char flavour = 0;       // letter from "(...X)" before the mask, 0 = none
  std::string flavour_text;  // the whole text inside "(" ")"
  std::string mask;
  std::string direction;  // "=", "->" or "<-"
  std::string directory;
  std::string address;    // optional address after the directory
  std::string extra;      // optional text after "|"
};

struct SecurityEntry {
  Address address;
  std::string passwords;  // comma-separated fields, at most 39 characters
};

struct FreePollEntry {
  std::string caller_id;  // caller-ID mask
  int32_t size = 0;       // bytes
  int32_t seconds = 0;
  std::string condition;  // node condition
};

// CRC32_Enable: when ZModem sends CRC-32 frames.
enum class Crc32Mode : int16_t {
  kNever = 0,   // No, Never
  kSmart = 1,   // Smart, YES: CRC-32 unless the link is error-corrected
  kAlways = 2,  // Always
};

// ZFrameType: the ZModem frame end that closes a data subpacket in the
// middle of a frame (the byte values of ZCRCG, ZCRCQ and ZCRCW).
enum ZFrameType : uint8_t {
  kZFrameCrcG = 0x69,  // no answer expected (the default)
  kZFrameCrcQ = 0x6A,  // ZACK expected
  kZFrameCrcW = 0x6B,  // ZACK expected, sender waits
};

// HydraDirect: the bytes Hydra escapes; "YES" escapes none of them.
inline constexpr uint16_t kHydraEscapeXon = 1;      // XON/XOFF ("XON")
inline constexpr uint16_t kHydraEscapeTelnet = 2;   // the telnet IAC ("TLN")
inline constexpr uint16_t kHydraEscapeAll = 0xFFF;  // "NO"

// Busy_Flags_Scan and Busy_Flags_Create: which styles of busy flags.
inline constexpr uint16_t kFlagStyleOwn = 1;  // "Fdoor", "Normal"
inline constexpr uint16_t kFlagStyleBso = 2;  // "Bink"
inline constexpr uint16_t kFlagStyleSem = 4;  // "Sem"
inline constexpr uint16_t kFlagStyleAll = 7;  // "Full"

// Sort_QUEUE: the sort key bits.
inline constexpr uint16_t kSortReverse = 1;
inline constexpr uint16_t kSortAddress = 2;  // also set with "Custom"
inline constexpr uint16_t kSortSize = 4;
inline constexpr uint16_t kSortMail = 8;
inline constexpr uint16_t kSortFiles = 0x10;

// Sound: one bit per sound event; kSoundStop (all bits) ends the thread.
enum SoundCode : uint16_t {
  kSoundConnect = 1,
  kSoundBegin = 2,
  kSoundEnd = 4,
  kSoundUnpack = 8,
  kSoundChat = 0x10,
  kSoundHuman = 0x20,
  kSoundAbort = 0x40,
  kSoundError = 0x80,
  kSoundTick = 0x100,
  kSoundRing = 0x200,
  kSoundStop = 0xFFF,
};
inline constexpr uint16_t kSoundAll = 0xFFF;

// Event words of SoundOf, in the order of Settings::sound_of.
inline constexpr const char* kSoundEvents[] = {"Connect", "Begin", "End",   "Chat", "human",
                                               "abort",   "error", "Tick",  "Ring", "unpack"};
inline constexpr int kSoundEventCount = 10;

struct Settings {
  // ---- flags
  bool audit_send_msg = false;        // Audit_Send_Msg
  bool audit_rrq_msg = false;         // Audit_RRQ_Msg
  bool break_mode = false;            // Break_MODE
  bool busy_hang_off = false;         // Busy_Hang_off
  bool chat_enable = true;            // Chat_Enable
  bool crash_as_imm = false;          // Crash_as_Imm
  bool crash_poll_pause = true;       // Crash_Poll_Pause
  bool file_boxes_long_names = true;  // FileBoxesLongNames (off when File_Boxes cannot hold them)
  bool force_fossil = false;          // Force_Fossil
  bool freq_confirm = false;          // Freq_Confirm
  bool freq_hold = false;             // Freq_Hold
  bool freq_transit = false;          // Freq_Transit
  bool fts1_enable = false;           // FTS1_Enable
  bool hardware_ring = false;         // HARDware_ring
  bool hardware_flow = true;          // Hardware_Flow (RTS/CTS)
  bool ignore_msg_timestamp = false;  // Ignore_MsgTimestamp
  bool ignore_nrq = false;            // Ignore_NRQ
  bool inbound_long_names = false;    // InboundLongNames
  bool keep_port_closed = false;      // Keep_Port_Closed
  bool kill_empty = false;            // Kill_Empty
  bool kill_transit = false;          // Kill_Transit
  bool kill_transit_files = false;    // Kill_Transit_Files
  bool kill_truncate = false;         // Kill_Truncate
  bool optimal_msg_fill = false;      // Optimal_msg_fill
  bool port_share = false;            // Port_Share
  bool protocol_debug = false;        // ProtocolDebug: packet traces in the log
  bool reset_circle = false;          // Reset_Circle
  bool reverse_bits = false;          // Reverse_Bits
  bool rx_skip_manual = true;         // RxSkipManual
  bool stream_sending = false;        // Stream_Sending
  bool unpack = true;                 // Unpack
  bool yoohoo_enable = true;          // YooHoo_Enable
  bool zblock_check = true;           // ZBlockCheck
  bool purge_kbd = true;              // Purge_Kbd ("No" off)
  bool show_dial_prefix = true;       // Show_Dial_Prefix ("NO" off)
  bool init_after_dial = false;       // Init_After_Dial (anything but "NO" on)
  bool indirect_points = true;        // Indirect_points

  // ---- 16-bit numbers
  int16_t answer_ring = 1;               // Answer_Ring: rings before answering
  int16_t country = 7;                   // Country
  int16_t max_ring_interval = 7;         // Max_Ring_Interval, seconds
  int16_t min_cps_in = 0;                // MinCPS_In (connect table overrides)
  int16_t min_cps_out = 0;               // MinCPS_Out (connect table overrides)
  int16_t undial_on_call_tries = 0;      // Undial_On_CallTries
  int16_t undial_on_hs_tries = 0;        // Undial_On_HSTries
  int16_t undial_on_session_aborts = 0;  // Undial_On_SessionAborts
  int16_t wait_carrier = 50;             // WAIT_CARRIER, seconds
  int16_t wait_mailer = 14;              // Wait_mailer, seconds
  int16_t binkp_sessions = 8;            // Binkp_Sessions: binkp sessions at once
  int16_t binkp_timeout = 120;           // Binkp_Timeout: seconds a silent peer is kept
  int16_t zflush_size = 0;               // ZFlush_Size
  int16_t zpause = 0;                    // ZPause
  int16_t zstart_block = 0;              // ZStartBlock
  int16_t zmax_block = 0;                // ZMaxBlock (above 8191 becomes 8192)
  uint16_t xport = 0;                    // xPORT (hexadecimal)
  uint16_t min_baud_in = 0;              // Min_BAUD_in
  uint16_t min_baud_out = 0;             // Min_BAUD_out
  uint16_t freq_min_baud = 300;          // FREQ_MinBaud
  int16_t call_tries = 25;               // Call_Tries (capped)
  int16_t freq_number = 0;               // FREQ_Number (capped)
  int16_t freq_max_time = 32020;         // FREQ_MaxTime (capped)
  int16_t time_dial = 60;                // TIME_DIAL (capped)
  int16_t ztimeout = 0;                  // ZTimeout: the three ZModem time-outs (capped)

  // ---- 32-bit numbers
  uint32_t baud = 2400;         // BAUD: speed to open the port and current speed
  uint32_t freq_size = 2048;    // FREQ_Size
  uint32_t freq_day_lim = 0;    // FREQ_Day_Lim
  uint32_t freq_week_lim = 0;   // FREQ_Week_Lim
  uint32_t freq_month_lim = 0;  // FREQ_Month_Lim
  uint32_t unpack_size = 0;     // Unpack_Size
  uint32_t scan_circle = 0;     // Scan_circle
  uint32_t hydra_options = 0;   // HydraOptions (hexadecimal)

  // ---- minutes, stored in seconds
  int32_t ch_interval = 60 * 60;      // CH_interval
  int32_t init_interval = 20 * 60;    // Init_Interval
  int32_t saver_time = 0;             // Saver_Time (0: no screen saver)
  int32_t term_inactivity = 60 * 60;  // Term_Inactivity

  // ---- kilobytes, stored in bytes
  int32_t compress_mail_threshold = 0;  // Compress_Mail_Threshold
  int32_t hydra_rx_window = 0;          // HydraRxWindow
  int32_t hydra_tx_window = 0;          // HydraTxWindow
  int32_t send_only_disk_space = 0;     // SendOnly_DiskSpace

  // ---- texts
  std::string answer_on;                // AnswerOn
  std::string answer_script;            // Answer_Script
  std::string attempt_on;               // AttemptOn
  std::string accept_akas = "All";      // Accept_AKAs
  std::string accept_nodes = "All";     // Accept_Nodes
  std::string bbsname = "<Noname BBS>"; // bbsname
  std::string binkstyle_pack_for;       // Binkstyle_Pack_For
  std::string busy;                     // busy: modem busy command
  std::string callback_password;        // CallBack_password
  std::string call_script;              // Call_Script
  std::string compress_mail;            // Compress_Mail
  std::string compress_mail_for;        // Compress_Mail_For
  std::string dial_suffix;              // dial_suffix
  std::string dial_terminate;           // dial_Terminate
  std::string error_correction;         // Error_Correction
  std::string event_list = "EVENTS.CTL";  // EventList
  std::string flags = "<No flags>";     // FLAGS: our nodelist flags
  std::string flag_noscan;              // FLAG_NoScan
  std::string flag_session;             // FLAG_Session
  std::string force_bbs = "Press ESC twice to force loading BBS software..";  // Force_BBS
  std::string force_nobbs = "Mail only system. Please hang up!              ";  // Force_NoBBS
  std::string freq_password;            // Freq_password
  std::string freq_nodes;               // FREQ_Nodes
  std::string half_duplex;              // HalfDuplex
  std::string init1;                    // init1 (alias init): modem init string
  std::string init2;                    // init2
  std::string init_terminal;            // init_terminal
  std::string k_password;               // k-password
  std::string loading_external_string;  // Loading_External_String
  std::string modem_ok;                 // modem_ok
  std::string modem_answer;             // Modem_answer
  std::string modem_reject_answer;      // Modem_reject_answer
  std::string no_dial;                  // NO_DIAL
  std::string offhook;                  // offhook
  std::string onhook;                   // onhook
  std::string phone = "-Unpublished-";  // PHONE
  // Remote_Exec: the node condition of the senders whose robot EXEC and SET
  // commands may run (with k-password, in a password-protected session
  // with them); empty: never.
  std::string remote_exec;
  // Remote_Exec_Command: the command an allowed EXEC runs, "*F" replaced by
  // the path of the file holding the message's lines; empty: EXEC is off.
  std::string remote_exec_command;
  std::string place = "<Noname city>";  // PLACE
  std::string ring;                     // ring
  std::string ringing;                  // ringing
  std::string saver = "\xFE Korvex screen saver. Press any key. \xFE";  // Saver
  std::string snoop;                    // SNoop
  std::string statistics;               // Statistics
  std::string sysop = "<Noname sysop>"; // sysop
  std::string terminal;                 // terminal
  std::string term_download;            // term_download
  std::string term_upload;              // term_upload
  std::string title_prefix;             // TitlePrefix
  std::string transit_files_for = "All";   // transit_files_for
  std::string transit_files_from = "All";  // transit_files_from
  std::string transmit_order;           // TransmitOrder (upper case)
  std::string protocol_order;           // ProtocolOrder (upper case; "R" without "H" gets "1H")
  std::string swap_order = "XED";       // Swap_Order (at most 8, upper case)
  std::string emsi_oh;                  // EMSI_OH (blank/comma runs become ",")
  std::string emsi_fr;                  // EMSI_FR (likewise)

  // ---- files (absolute, or as written when they hold a '/')
  std::string address_aliases;  // AddressAliases
  std::string bbs_banner;       // BBS_BANNER (alias BANNER)
  std::string chat_log;         // Chat_Log
  std::string emsi_log;         // Emsi_Log
  std::string free_poll;        // FreePoll
  std::string freq_note;        // freq_note
  std::string freq_policy;      // freq_policy
  std::string freq_dir;         // FREQ_DIR
  std::string freq_ndx;         // FREQ_NDX
  std::string log;              // Log
  std::string nobbs_banner;     // NoBBS_BANNER
  std::string security;         // Security
  std::string substlist;        // SUBSTLIST
  std::string term_log;         // Term_Log

  // ---- directories (trailing '/'; empty until set; the loader fills the
  // defaults that depend on the system directory after each load)
  std::string bink_outbound;      // BinkOutbound (alias Bink_Outbound)
  std::string files;              // FILES (alias Inbound) [FILES/]
  std::string files_unsecured;    // FILES_UnSecured (alias InboundUnProtected) [FILES]
  std::string file_boxes;         // File_Boxes (alias FileBoxes)
  std::string flag_dir;           // Flag_Dir [FLAGS/]
  std::string mail_boxes_export;  // mail_boxes_export
  std::string mail_in;            // mail_in [MAIL/]
  std::string mail_out;           // mail_out [MAIL/]
  std::string nodelist_path;      // NODELISTPath (alias Path) [NODELIST/]
  std::string packets;            // PACKETS: the own outbound
  std::string script_dir;         // Script_Dir
  std::string sys_path;           // Sys_Path [the system directory]
  std::string term_down_dir;      // term_downDir [FILES]
  std::string term_up_dir;        // term_upDir [FILES]
  std::string unpack_from;        // Unpack_From
  std::string task_temp_dir;      // derived: PACKETS "K-$$-<task>/" (created at load)

  // ---- time windows
  TimeWindows answer;                      // ANSWER [none: never answer]
  TimeWindows bbs_time;                    // BBS_TIME [none]
  TimeWindows call_time = always_window(); // Call_Time [always]
  TimeWindows freq_time = always_window(); // FREQ_Time [always]

  // ---- keywords with their own syntax
  int16_t port_index = -1;        // PORT: COM number - 1 (-1 none); refused at run time
  std::string port_name;          // PORT as written: number, device path or tcp:HOST:PORT
  uint32_t lock_baud = 0;         // Lock_BAUD: fixed port speed, 0 none
  int32_t carrier_delay = 0;      // Carrier_Delay, hundredths of a second
  int32_t modem_delay = 10;       // Modem_delay (tenths x 100, at most 16000)
  int32_t utc_offset = 0;         // UTC: local offset in seconds (east positive)
  bool utc_given = false;         // UTC was in the configuration
  int16_t max_rings = 0;          // Max_Rings (& 0x7FFF, above 100 becomes 0)
  int32_t total_messages = 1000;  // Total_Messages: 100..16300, first load only
  int32_t log_buffer = 0;         // Log_Buffer in bytes (0 none), first setting only
  bool log_buffer_given = false;  // Log_Buffer has been set once
  int16_t circle = 60;            // CIRCLE: base wait between calls, seconds
  int16_t circle_spread = 0;      // CIRCLE "(n)": random spread, seconds
  bool circle_dynamic = false;    // CIRCLE "(Dynamic)"
  bool task_master = true;        // TASK_Mode MASTER (or not given)
  bool task_mode_given = false;   // TASK_Mode was given
  Crc32Mode crc32_enable = Crc32Mode::kSmart;  // CRC32_Enable
  uint16_t hydra_direct = kHydraEscapeAll;     // HydraDirect: kHydraEscape bits
  uint8_t zframe_type = kZFrameCrcG;           // ZFrameType
  uint16_t busy_flags_scan = kFlagStyleOwn;    // Busy_Flags_Scan: kFlagStyle bits
  uint16_t busy_flags_create = kFlagStyleOwn;  // Busy_Flags_Create: likewise
  uint16_t sort_queue = kSortAddress;          // Sort_QUEUE: kSort bits
  std::string sort_custom_order;  // Sort_QUEUE "Custom <order>"
  uint16_t sound = kSoundAll;     // Sound: SoundCode bits (letters C B S U D H A E T R)
  std::array<std::string, kSoundEventCount> sound_of;  // SoundOf tunes by kSoundEvents
  bool synchronize_set = false;   // Synchronize: clock source given
  Address synchronize_address;    // Synchronize address
  int32_t synchronize_period = 0; // Synchronize hours, in seconds
  bool k_server_notify_set = false;  // k-servernotify given and valid
  Address k_server_notify;           // k-servernotify address

  // ---- lists
  std::vector<ConnectEntry> connect_table;     // connect / connect_<speed>
  std::vector<DialPrefix> dial_prefixes;       // dial_prefix, at most 16, flagless last
  std::string dial_international;              // Dial international
  std::string dial_insert;                     // Dial insert
  std::vector<DialTranslation> dial_translations;  // Dial from=to
  std::vector<DefaultOnlineHours> default_oh;  // Default_OH
  std::vector<ExternMailEntry> extern_mail;    // ExternMail, at most 16
  std::vector<ExternResponse> extern_responses;  // Extern..., at most 16
  std::vector<ValidResponse> valid_responses;  // Valid..., at most 10
  std::vector<std::string> hydra_chat_ignore;  // HydraChatIgnore, at most 16
  std::vector<UserFlag> user_flags;            // UserDef_Flag, at most 8
  std::vector<BroadcastEntry> broadcasts;      // Broadcast
  std::vector<std::string> rx_overwrite;       // RxOverwrite masks
  std::vector<std::string> rx_skip_file;       // RxSkipfile masks
  std::vector<std::string> rx_refuse_file;     // RxRefusefile masks
  std::vector<HighlightEntry> highlights;      // Highlight
  std::vector<KeyDefinition> keys;             // Key
  std::vector<MailBoxEntry> mail_boxes;        // MailBOX
  std::vector<std::string> direct_from;        // Direct / Direct_From (no effect), at most 16
  std::vector<std::string> direct_to;          // Direct_To (no effect), at most 16

  // ---- PROCESS lists
  std::array<CommandList, static_cast<int>(ProcessHook::kCount)> process_hooks;
  std::vector<ProcessTrigger> process_triggers;
  std::vector<ProcessFlag> process_flags;

  // ---- side files (kept across loads; each re-read when its file changes)
  std::vector<SecurityEntry> security_list;   // from Security
  std::vector<FreePollEntry> free_poll_list;  // from FreePoll
  std::vector<uint8_t> colours;               // korvex.clr: attributes 3.. (empty: built in)

  const CommandList& process_hook(ProcessHook h) const {
    return process_hooks[static_cast<int>(h)];
  }
};

}  // namespace korvex
