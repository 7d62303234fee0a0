// lngc: compiles a language source (lang/english.txt) into the binary
// language file KORVEX.LNG, writes or checks the table of message arguments
// (core/message_formats.cc) that the mailer's loader uses, and writes the
// header of message names the code refers to messages by.
//
//   lngc SOURCE OUTPUT.LNG [--check-formats TABLE.cc]
//   lngc --formats SOURCE TABLE.cc
//   lngc --names SOURCE NAMES.h
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/crc.h"
#include "common/messages.h"
#include "core/format_check.h"

namespace korvex {
namespace {

struct Message {
  std::string name;   // empty when the code does not refer to the message
  std::string kinds;  // argument kinds, "sdl"
  std::string text;
  std::string source;  // the text as written in the source, escapes kept
};

bool is_name(std::string_view s) {
  if (s.empty() || !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool hex_digit(char c, int* v) {
  if (c >= '0' && c <= '9') *v = c - '0';
  else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
  else return false;
  return true;
}

// Resolves the escapes \\ \t \r \n \xNN; false on a bad one or a NUL.
bool unescape(std::string_view in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    if (++i >= in.size()) {
      *error = "backslash at the end of the text";
      return false;
    }
    switch (in[i]) {
      case '\\': out->push_back('\\'); break;
      case 't': out->push_back('\t'); break;
      case 'r': out->push_back('\r'); break;
      case 'n': out->push_back('\n'); break;
      case 'x': {
        int hi, lo;
        if (i + 2 >= in.size() || !hex_digit(in[i + 1], &hi) || !hex_digit(in[i + 2], &lo)) {
          *error = "\\x needs two hexadecimal digits";
          return false;
        }
        if (hi == 0 && lo == 0) {
          *error = "a text cannot hold a NUL";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + in[i];
        return false;
    }
  }
  return true;
}

bool read_source(const char* path, std::vector<Message>* messages) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "lngc: cannot open %s\n", path);
    return false;
  }
  messages->clear();
  std::set<std::string> names;
  std::string line;
  int line_no = 0;
  bool ok = true;
  auto fail = [&](const std::string& what) {
    fprintf(stderr, "%s:%d: %s\n", path, line_no, what.c_str());
    ok = false;
  };
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab0 = line.find('\t');
    size_t tab1 = tab0 == std::string::npos ? tab0 : line.find('\t', tab0 + 1);
    size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) {
      fail("expected NUMBER<TAB>NAME<TAB>ARGUMENTS<TAB>TEXT");
      continue;
    }
    const std::string number = line.substr(0, tab0);
    const int expected = static_cast<int>(messages->size()) + 1;
    if (number != std::to_string(expected)) {
      fail("expected message " + std::to_string(expected) + ", found '" + number + "'");
      continue;
    }
    Message m;
    const std::string name = line.substr(tab0 + 1, tab1 - tab0 - 1);
    if (name != "-") {
      if (!is_name(name)) {
        fail("bad name '" + name + "' (letters and digits, or - for none)");
      } else if (names.count(name) != 0) {
        fail("name '" + name + "' given twice");
      }
      names.insert(name);
      m.name = name;
    }
    m.source = line.substr(tab2 + 1);
    if (!parse_arg_list(std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1), &m.kinds)) {
      fail("bad argument list (use -, or s, d, ld separated by commas)");
    }
    std::string error;
    if (!unescape(std::string_view(line).substr(tab2 + 1), &m.text, &error)) fail(error);
    std::string why;
    if (check_format(m.text, m.kinds, &why) != FormatVerdict::kOk) {
      fail("message " + number + " does not fit its arguments: " + why);
    }
    messages->push_back(std::move(m));
  }
  if (ok && messages->size() != static_cast<size_t>(kMessageCount)) {
    fprintf(stderr, "%s: %zu messages instead of %d\n", path, messages->size(), kMessageCount);
    ok = false;
  }
  return ok;
}

bool write_language_file(const std::vector<Message>& messages, const char* path) {
  std::string bytes;
  uint16_t crc = 0;
  for (const Message& m : messages) {
    crc = crc16_xmodem(text_bytes(m.text), crc);
    bytes += m.text;
    bytes.push_back('\0');
  }
  bytes.push_back(static_cast<char>(crc & 0xFF));
  bytes.push_back(static_cast<char>(crc >> 8));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    fprintf(stderr, "lngc: cannot write %s\n", path);
    return false;
  }
  return true;
}

std::string formats_source(const std::vector<Message>& messages) {
  std::ostringstream s;
  s << "// Generated by lngc --formats from lang/english.txt; do not edit.\n"
       "// Argument kinds per language message: s text, d int, l long.\n"
       "#include \"core/message_formats.h\"\n\n"
       "namespace korvex {\n"
       "namespace {\n\n"
       "const char* const kArguments[] = {\n"
       "    nullptr,\n";
  for (size_t i = 0; i < messages.size(); ++i) {
    s << "    \"" << messages[i].kinds << "\",  // " << i + 1 << "\n";
  }
  s << "};\n\n"
       "}  // namespace\n\n"
       "const char* message_arguments(int n) {\n"
       "  if (n < 1 || n >= static_cast<int>(sizeof kArguments / sizeof kArguments[0])) {\n"
       "    return nullptr;\n"
       "  }\n"
       "  return kArguments[n];\n"
       "}\n\n"
       "}  // namespace korvex\n";
  return s.str();
}

std::string names_header(const std::vector<Message>& messages) {
  std::ostringstream s;
  s << "// Generated by lngc --names from lang/english.txt; do not edit.\n"
       "// The numbers of the language messages the code refers to by name.\n"
       "#pragma once\n\n"
       "namespace korvex {\n\n";
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.name.empty()) continue;
    std::string shown = m.source;
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    // A comment must not end in a backslash (it would continue the line).
    if (!shown.empty() && shown.back() == '\\') shown += '.';
    s << "inline constexpr int kMsg" << m.name << " = " << i + 1 << ";  // " << shown << "\n";
  }
  s << "\n}  // namespace korvex\n";
  return s.str();
}

// Writes `text` unless the file holds it already, so that an unchanged
// header does not make its users rebuild.
bool write_if_changed(const char* path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream have;
    if (in) {
      have << in.rdbuf();
      if (have.str() == text) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) fprintf(stderr, "lngc: cannot write %s\n", path);
  return static_cast<bool>(out);
}

int usage() {
  fprintf(stderr,
          "usage: lngc SOURCE OUTPUT.LNG [--check-formats TABLE.cc]\n"
          "       lngc --formats SOURCE TABLE.cc\n"
          "       lngc --names SOURCE NAMES.h\n");
  return 2;
}

int run(int argc, char** argv) {
  std::vector<Message> messages;
  if (argc == 4 && std::string_view(argv[1]) == "--formats") {
    if (!read_source(argv[2], &messages)) return 1;
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << formats_source(messages);
    out.close();
    return out ? 0 : 1;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--names") {
    if (!read_source(argv[2], &messages)) return 1;
    return write_if_changed(argv[3], names_header(messages)) ? 0 : 1;
  }
  if (argc != 3 && !(argc == 5 && std::string_view(argv[3]) == "--check-formats")) {
    return usage();
  }
  if (!read_source(argv[1], &messages)) return 1;
  if (argc == 5) {
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream have;
    have << in.rdbuf();
    if (have.str() != formats_source(messages)) {
      fprintf(stderr,
              "lngc: %s does not match the arguments in %s;\n"
              "      regenerate it: lngc --formats %s %s\n",
              argv[4], argv[1], argv[1], argv[4]);
      return 1;
    }
  }
  return write_language_file(messages, argv[2]) ? 0 : 1;
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) { return korvex::run(argc, argv); }
