// Checks a printf format taken from outside (a language file text) against the
// arguments its caller passes, so a translated text can never make the mailer
// read an argument that is not there. Used by the language loader and by lngc.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Argument kinds, one character each in an argument list such as "sdl":
//   's' a text (const char*), 'd' an int-sized integer, 'l' a long integer.
inline constexpr char kArgText = 's';
inline constexpr char kArgInt = 'd';
inline constexpr char kArgLong = 'l';

enum class FormatVerdict {
  kOk = 0,          // every conversion matches the argument in its place
  kTooManyArgs,     // the text asks for more arguments than are passed
  kWrongType,       // a conversion reads another kind than the one passed
  kForbidden,       // %n, '*', positional "%1$", unknown or incomplete conversion
};

// Walks the conversions of text: the k-th conversion must read the k-th kind
// of args. Fewer conversions than args are fine; "%%" reads nothing. On a
// refusal *reason (when given) tells which conversion and why.
[[nodiscard]] FormatVerdict check_format(std::string_view text, std::string_view args,
                                         std::string* reason = nullptr);

// Turns a written argument list ("-" or "s,d,ld") into kinds ("sdl"); false
// for an unknown word.
[[nodiscard]] bool parse_arg_list(std::string_view written, std::string* kinds);

}  // namespace korvex
