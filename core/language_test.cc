/*
 * Tests the language file from both ends: the parser and loader on one side, the lngc compiler on
 * the other. The fixture reads the texts out of the file the build made; tests alter copies of
 * these texts or bytes, rebuild the file with make_file where a correct CRC is wanted, and expect
 * acceptance or a reason with certain words in it. An installed language is state of the whole
 * process, so the fixture unloads it after each test.
 */
#include "core/language.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/crc.h"
#include "common/messages.h"
#include "core/format_check.h"
#include "core/message_formats.h"
#include "platform/platform.h"

namespace korvex {
namespace {

const char kBuiltFile[] = KORVEX_BIN_DIR "/KORVEX.LNG";

// A missing file gives an empty string here; SetUp then reports it through the count of texts.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The texts of the built language file.
std::vector<std::string> built_texts() {
  std::string bytes = read_all(kBuiltFile);
  std::vector<std::string> texts;
  if (bytes.size() < 2) return texts;
  std::string area = bytes.substr(0, bytes.size() - 2);
  size_t pos = 0;
  while (pos < area.size()) {
    size_t end = area.find('\0', pos);
    if (end == std::string::npos) end = area.size();
    texts.push_back(area.substr(pos, end - pos));
    pos = end + 1;
  }
  return texts;
}

// A language file of the given texts with a correct CRC.
std::string make_file(const std::vector<std::string>& texts) {
  std::string out;
  uint16_t crc = 0;
  for (const std::string& t : texts) {
    // The running CRC is handed on from text to text, and the NUL is appended without entering it,
    // because the parser leaves NULs out of its sum.
    crc = crc16_xmodem(text_bytes(t), crc);
    out += t;
    out.push_back('\0');
  }
  out.push_back(static_cast<char>(crc & 0xFF));
  out.push_back(static_cast<char>(crc >> 8));
  return out;
}

LanguageResult parse(const std::string& bytes, LanguageTable* table, std::string* reason) {
  return parse_language({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                        table, reason);
}

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    texts_ = built_texts();
    // A fatal failure in SetUp keeps the test body from running, so the tests can index texts_ up
    // to 596 without checking.
    ASSERT_EQ(texts_.size(), 597u) << "the build did not produce " << kBuiltFile;
  }
  void TearDown() override { unload_language(); }
  // Message n is at index n - 1, so the last one, 597, is texts_[596].
  std::vector<std::string> texts_;
};

TEST_F(LanguageTest, BuiltFileIsAcceptedAndAnswersByNumber) {
  std::string reason;
  ASSERT_EQ(load_language_file(kBuiltFile, &reason), LanguageResult::kAccepted) << reason;
  EXPECT_STREQ(message(428), "Log buffer of %d KB");
  EXPECT_STREQ(message(22), "Unable to open the log file");
  EXPECT_STREQ(message(460), "not ");
  EXPECT_STREQ(message(1), "\r\nEntering the BBS, please wait...\r\n");
  EXPECT_STREQ(message(597), texts_[596].c_str());
  // 598 and 599 have offsets to the closing NUL, while 0 and 600 are outside the table's range.
  EXPECT_STREQ(message(598), "");
  EXPECT_STREQ(message(599), "");
  EXPECT_STREQ(message(0), "");
  EXPECT_STREQ(message(600), "");
}

TEST_F(LanguageTest, EveryBuiltTextFitsItsArguments) {
  for (int n = 1; n <= kMessageCount; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NE(message_arguments(n), nullptr);
    std::string why;
    EXPECT_EQ(check_format(texts_[static_cast<size_t>(n - 1)], message_arguments(n), &why),
              FormatVerdict::kOk)
        << why;
  }
  // Numbers next to the valid range have no argument list at all. Within it the pointer must not
  // be null, since parse_language hands it to check_format as it is.
  EXPECT_EQ(message_arguments(0), nullptr);
  EXPECT_EQ(message_arguments(598), nullptr);
}

TEST_F(LanguageTest, DamagedFilesAreRefused) {
  std::string good = make_file(texts_);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 1] ^= 0x01;
  std::vector<std::string> fewer(texts_.begin(), texts_.end() - 1);
  std::vector<std::string> more = texts_;
  more.push_back("one more");
  std::string changed_text = good;
  // Message 1 starts with a line break and "Entering", so byte 5 turns from 'e' into 'E'. No NUL
  // appears, the count stays 597, and only the CRC can tell.
  changed_text[5] ^= 0x20;  // a text byte changed, CRC left as it was
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason_part;
  };
  // reason_part shows which check refused the file. In the last row 598 zero bytes plus a zero
  // trailer pass the CRC and fail on the count, 598 texts instead of 597. The row of two NULs
  // gives an explicit length, since a plain literal would end at the first one.
  const Case kCases[] = {
      {"wrong CRC", bad_crc, "CRC"},
      {"text changed", changed_text, "CRC"},
      {"596 texts", make_file(fewer), "596 texts"},
      {"598 texts", make_file(more), "598 texts"},
      {"empty", "", "shorter"},
      {"two bytes", std::string("\0\0", 2), "shorter"},
      {"only NULs", std::string(600, '\0'), "texts instead"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LanguageTable table;
    std::string reason;
    EXPECT_EQ(parse(c.bytes, &table, &reason), LanguageResult::kRefused);
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
  }
  LanguageTable table;
  std::string reason;
  EXPECT_EQ(parse(good, &table, &reason), LanguageResult::kAccepted) << reason;
}

TEST_F(LanguageTest, LastTextWithoutItsNulIsStillSplit) {
  std::string bytes = make_file(texts_);
  // Drop the NUL of text 597; the CRC covers the same text bytes.
  bytes.erase(bytes.size() - 3, 1);
  LanguageTable table;
  std::string reason;
  ASSERT_EQ(parse(bytes, &table, &reason), LanguageResult::kAccepted) << reason;
  EXPECT_STREQ(table.text(597), texts_[596].c_str());
  EXPECT_STREQ(table.text(596), texts_[595].c_str());
  // 598 and 599 point at the NUL the parser appended, which here also ends text 597.
  EXPECT_STREQ(table.text(598), "");
  EXPECT_STREQ(table.text(599), "");
}

TEST_F(LanguageTest, TranslatedPlaceholdersAreCheckedAgainstTheCallers) {
  struct Case {
    int number;
    const char* text;
    bool accepted;
  };
  // The rows show what the callers pass: one int for 428, one text for 2, an int and three longs
  // for 165. So a fourth conversion %s in 165 fails where %ld passes, and the %x after %-5d in 428
  // finds nothing left to read.
  const Case kCases[] = {
      {428, "Buffer %s KB", false},           // a text where an int is passed
      {428, "Buffer %ld KB", false},          // a long where an int is passed
      {521, "Free %d KB", false},             // an int where a long is passed
      {2, "Connect %s %s", false},            // one argument too many
      {3, "Handshake failed %s", false},      // a message printed without arguments
      {2, "Connect %n", false},               // %n writes through a pointer
      {13, "Zone %*d", false},                // '*' reads an extra int
      {13, "Zone %.*d", false},               // so does '.*'
      {2, "Connect %1$s", false},             // positional arguments
      {2, "Connect %", false},                // incomplete conversion
      {2, "Connect %f", false},               // no floating arguments
      {2, "Connect %p", false},               // nor pointers
      {2, "Connect %lld", false},             // nor long long
      {2, "Connect %ls", false},              // nor wide texts
      {165, "%d files, %ld bytes, %ld min, %s", false},
      {2, "Connect", true},                   // fewer placeholders
      {165, "%d files", true},
      {165, "%d files, %ld bytes, %ld min. at %ld bps", true},
      {3, "100%% failed", true},              // "%%" reads nothing
      {428, "Buffer %-5d KB (%x)", false},    // second conversion has no argument
      {428, "Buffer %-5d KB", true},
      {428, "Buffer %05X", true},             // any int conversion reads an int
      {428, "Buffer %hd", true},
      {2, "Connect %-20.20s", true},
      {440, "%s %08lX %lu", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.number) + ": " + c.text);
    std::vector<std::string> texts = texts_;
    // Just one text differs and make_file computes a fresh CRC, so of the parser's checks only the
    // format check can refuse the file.
    texts[static_cast<size_t>(c.number - 1)] = c.text;
    LanguageTable table;
    std::string reason;
    EXPECT_EQ(parse(make_file(texts), &table, &reason),
              c.accepted ? LanguageResult::kAccepted : LanguageResult::kRefused);
    if (!c.accepted) {
      EXPECT_NE(reason.find("message " + std::to_string(c.number)), std::string::npos)
          << reason;
    }
  }
}

TEST_F(LanguageTest, RefusedFileLeavesTheInstalledTextsInPlace) {
  ASSERT_EQ(load_language_file(kBuiltFile), LanguageResult::kAccepted);
  std::string reason;
  // The read fails before a new table is made, so the table of the first load still answers below.
  EXPECT_EQ(load_language_file(KORVEX_BIN_DIR "/no-such-file.lng", &reason),
            LanguageResult::kRefused);
  EXPECT_FALSE(reason.empty());
  EXPECT_STREQ(message(428), "Log buffer of %d KB");
}

// The compiler refuses a source whose text asks for other arguments than
// its annotation, so a bad English text fails the build, not the mailer.
TEST_F(LanguageTest, CompilerRefusesATextThatDoesNotFitItsArguments) {
  std::string source;
  ASSERT_TRUE(read_file(KORVEX_SOURCE_DIR "/lang/english.txt", &source).ok());
  // The process id keeps test runs at the same time from sharing files.
  const std::string dir = KORVEX_BIN_DIR "/lngc-test-" + std::to_string(process_id());
  ASSERT_TRUE(make_dirs(dir).ok());
  const std::string lngc = KORVEX_BIN_DIR "/lngc";
  struct Case {
    const char* from;
    const char* to;
    int exit_code;
  };
  // The first row replaces the line by itself, a control that must compile. The others each break
  // one rule, such as a text that reads another kind than its annotation, an unknown kind, a gap
  // in the numbers or a name used twice.
  const Case kCases[] = {
      {"428\tLogBuffer\td\tLog buffer of %d KB", "428\tLogBuffer\td\tLog buffer of %d KB", 0},
      {"428\tLogBuffer\td\tLog buffer of %d KB", "428\tLogBuffer\td\tLog buffer of %s KB", 1},
      {"428\tLogBuffer\td\tLog buffer of %d KB", "428\tLogBuffer\td\tLog buffer of %d KB %d", 1},
      {"428\tLogBuffer\td\tLog buffer of %d KB", "428\tLogBuffer\tq\tLog buffer of %d KB", 1},
      {"\n597\t", "\n598\t", 1},
      {"428\tLogBuffer\t", "428\tLog-Buffer\t", 1},  // not a name
      {"428\tLogBuffer\t", "428\tStarted\t", 1},     // the name of message 228 too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.to);
    std::string text = source;
    const size_t at = text.find(c.from);
    // If the English source no longer holds the line, the case fails here instead of running lngc
    // on an unchanged text.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, strlen(c.from), c.to);
    ASSERT_TRUE(write_file(dir + "/src.txt", text).ok());
    EXPECT_EQ(run_command(lngc + " " + dir + "/src.txt " + dir + "/OUT.LNG 2>/dev/null"),
              c.exit_code);
  }
  // Only the first case is accepted, and the refused runs after it are given the same output name.
  // Equality with the built file therefore also shows that they left OUT.LNG as it was.
  std::string built;
  ASSERT_TRUE(read_file(dir + "/OUT.LNG", &built).ok());
  EXPECT_EQ(built, read_all(kBuiltFile));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_dir(dir, "*", &entries).ok());
  for (const DirEntry& e : entries) (void)remove_file(dir + "/" + e.name);
  ASSERT_TRUE(remove_dir(dir).ok());
}

TEST(LanguageFileName, GivenNameWinsElseSystemDirectory) {
  EXPECT_EQ(language_file_name("my.lng", "/fido/"), "my.lng");
  EXPECT_EQ(language_file_name("", "/fido/"), "/fido/KORVEX.LNG");
}

TEST(ParseArgList, ReadsTheWrittenForm) {
  std::string kinds;
  EXPECT_TRUE(parse_arg_list("-", &kinds));
  EXPECT_EQ(kinds, "");
  EXPECT_TRUE(parse_arg_list("s,d,ld", &kinds));
  EXPECT_EQ(kinds, "sdl");
  // An unknown word, an empty form and a trailing comma are refused; a message without arguments
  // has to be written as "-".
  EXPECT_FALSE(parse_arg_list("s,x", &kinds));
  EXPECT_FALSE(parse_arg_list("", &kinds));
  EXPECT_FALSE(parse_arg_list("s,", &kinds));
}

}  // namespace
}  // namespace korvex
