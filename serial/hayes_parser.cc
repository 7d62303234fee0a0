/*
 * Interprets the command mode of a virtual modem one byte at a time. Bytes are echoed and scanned
 * for an AT prefix, the body after it is collected until a carriage return, and execute then
 * changes the settings at once and returns what remains for the caller to carry out. The
 * unfinished line, the last body and the settings live in the parser, so input may be split
 * anywhere between calls. Replies are formatted separately, under the settings in force when the
 * caller asks, and splitting a dial target uses no parser state.
 */
#include "serial/hayes_parser.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace korvex {
namespace {

constexpr int kDefaultTcpPort = 60179;
// Bounds the stored body; further characters are dropped, and the carriage return still ends the
// line.
constexpr size_t kMaxLine = 120;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional decimal number at body[*i].
int number_at(std::string_view body, size_t* i) {
  int value = 0;
  while (*i < body.size() && is_digit(body[*i])) {
    value = value * 10 + (body[*i] - '0');
    // The clamp stops a long run of digits from overflowing the int, and keeps a huge register
    // number outside the register range.
    if (value > 9999) value = 9999;
    ++*i;
  }
  return value;
}

const char* result_word(HayesResult code) {
  switch (code) {
    case HayesResult::kOk: return "OK";
    case HayesResult::kConnect: return "CONNECT";
    case HayesResult::kRing: return "RING";
    case HayesResult::kNoCarrier: return "NO CARRIER";
    case HayesResult::kError: return "ERROR";
    case HayesResult::kNoDialtone: return "NO DIALTONE";
    case HayesResult::kBusy: return "BUSY";
    case HayesResult::kNoAnswer: return "NO ANSWER";
  }
  return "ERROR";
}

}  // namespace

// Leaves the line buffers and last_ alone, since execute calls this in the middle of a line and A/
// must still find the previous body.
void HayesParser::reset() {
  echo_ = true;
  verbose_ = true;
  quiet_ = false;
  s_registers_.fill(0);
  s_registers_[2] = 43;  // escape character
  s_registers_[3] = 13;  // carriage return
  s_registers_[4] = 10;  // line feed
  s_registers_[5] = 8;   // backspace
  s_registers_[7] = 50;  // wait for carrier
  s_registers_[12] = 50; // escape guard time
}

void HayesParser::feed(std::string_view bytes, std::string* out,
                       std::vector<HayesLine>* lines) {
  for (char c : bytes) {
    // Tested for each byte before it is acted on, so the carriage return of a line with E0 is
    // still echoed.
    if (echo_) out->push_back(c);
    if (!in_line_) {
      // Looking for "AT" (or "A/"); anything else is line noise.
      char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (seen_a_ && u == 'T') {
        in_line_ = true;
        seen_a_ = false;
        line_.clear();
      } else if (seen_a_ && c == '/') {
        seen_a_ = false;
        // A/ runs without a carriage return, so the line break is supplied here.
        if (echo_) out->append("\r\n");
        lines->push_back(execute(last_));
      } else {
        // A repeated A keeps the prefix open: in AAT the second A starts the command.
        seen_a_ = (u == 'A');
      }
      continue;
    }
    if (c == '\r') {
      in_line_ = false;
      last_ = line_;
      lines->push_back(execute(line_));
      line_.clear();
    } else if (c == '\b' || c == 0x7F) {
      if (!line_.empty()) line_.pop_back();
    } else if (c != '\n' && line_.size() < kMaxLine) {
      line_.push_back(c);
    }
  }
}

// Runs the body from left to right. Settings made before a bad command stay changed, and of
// several actions the last one stands, so H0Z gives a reset.
HayesLine HayesParser::execute(std::string_view body) {
  HayesLine line;
  size_t i = 0;
  while (i < body.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
    switch (c) {
      case ' ':
        break;
      case 'D': {
        // Dial letters: tone, pulse; the rest of the line is the target.
        if (i < body.size() && std::strchr("TPtp", body[i]) != nullptr) ++i;
        std::string_view rest = body.substr(i);
        while (!rest.empty() && (rest.front() == ' ')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == ';')) rest.remove_suffix(1);
        line.action = HayesAction::kDial;
        line.dial = std::string(rest);
        return line;
      }
      case 'A':
        line.action = HayesAction::kAnswer;
        return line;
      case 'H':
        line.off_hook = number_at(body, &i) == 1;
        line.action = HayesAction::kHangUp;
        break;
      case 'O':
        number_at(body, &i);
        line.action = HayesAction::kOnline;
        break;
      case 'Z':
        number_at(body, &i);
        reset();
        line.action = HayesAction::kReset;
        break;
      case 'E':
        echo_ = number_at(body, &i) != 0;
        break;
      case 'V':
        verbose_ = number_at(body, &i) != 0;
        break;
      case 'Q':
        quiet_ = number_at(body, &i) != 0;
        break;
      case 'I':
        number_at(body, &i);
        line.info += "Korvex virtual modem\r\n";
        break;
      case 'S': {
        int reg = number_at(body, &i);
        if (i < body.size() && body[i] == '=') {
          ++i;
          int value = number_at(body, &i);
          if (reg < static_cast<int>(s_registers_.size())) {
            // A register holds one byte, so S7=300 stores 44.
            s_registers_[static_cast<size_t>(reg)] = static_cast<uint8_t>(value & 0xFF);
          }
        } else if (i < body.size() && body[i] == '?') {
          ++i;
          // A register beyond the array reads as 000, just as a write to it is ignored.
          int value = reg < static_cast<int>(s_registers_.size())
                          ? s_registers_[static_cast<size_t>(reg)] : 0;
          char text[16];
          std::snprintf(text, sizeof text, "%03d\r\n", value);
          line.info += text;
        } else {
          line.error = true;
          return line;
        }
        break;
      }
      case 'B': case 'C': case 'F': case 'L': case 'M': case 'N': case 'P':
      case 'T': case 'W': case 'X': case 'Y':
        // The number must be consumed even though it has no effect, or its digits would reach the
        // default case as an error.
        number_at(body, &i);
        break;
      case '&': case '\\': case '%': {
        if (i >= body.size() || !std::isalpha(static_cast<unsigned char>(body[i]))) {
          line.error = true;
          return line;
        }
        char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
        number_at(body, &i);
        if (c == '&' && letter == 'F') {
          reset();
          line.action = HayesAction::kReset;
        }
        break;
      }
      case '+':
        // Extended commands (AT+FCLASS=0, AT+MS=...) are accepted whole.
        return line;
      default:
        line.error = true;
        return line;
    }
  }
  return line;
}

std::string HayesParser::result(HayesResult code, std::string_view suffix) const {
  if (quiet_) return {};
  // Numeric form: a busy line gives 7 and a carriage return, and the CONNECT suffix is left out.
  if (!verbose_) return std::to_string(static_cast<int>(code)) + "\r";
  std::string text = "\r\n";
  text += result_word(code);
  if (code == HayesResult::kConnect) text += suffix;
  text += "\r\n";
  return text;
}

// Writes *host and *port only on success, so the caller's values survive a failed parse.
bool HayesParser::parse_target(std::string_view text, std::string* host, int* port) {
  if (text.empty()) return false;
  std::string_view name = text;
  std::string_view port_text;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    // The last colon splits off the port. An IPv6 address without brackets, such as ::1, leaves a
    // colon in the name and is refused below.
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      name = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
    }
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
        return false;
      }
    }
  }
  if (name.empty()) return false;
  int value = kDefaultTcpPort;
  if (!port_text.empty()) {
    value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
      // Checked at every digit, so the value cannot grow large enough to overflow.
      if (value > 65535) return false;
    }
    if (value == 0) return false;
  }
  *host = std::string(name);
  *port = value;
  return true;
}

}  // namespace korvex
