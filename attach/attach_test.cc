// attach as a program: each mode writes the right thing in the right place,
// and bad arguments end with their exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "netmail/netmail_packer.h"
#include "netmail/stored_message.h"
#include "outbound/own_outbound.h"
#include "platform/platform.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace korvex {
namespace {

using testing::TempTree;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test gets its own directory tree and runs the built program against it. A test changes the
// set-up by editing env before calling attach, then reads the results back through t.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"mail", "out", "boxes", "files", "sys"}) t.mkdir(d);
    t.write("files/a.txt", "alpha");
    t.write("files/b.txt", "beta!");
    t.write("files/c.txt", "gamma");
    // ADDRESS has to stay first: BadInputEndsWithItsExitCode replaces it as env[0].
    env = {"ADDRESS=2:5020/1", "MAIL=" + t.path("mail"), "OUTBOUND=" + t.path("out"),
           "FILEBOXES=" + t.path("boxes"), "KORVEX=" + t.path("sys")};
  }
  // Runs from files/, so bare names such as a.txt resolve there, and env -i limits the program to
  // PATH and the entries of env. The single quotes keep the shell from expanding *.txt, which
  // leaves the matching to the program; an argument must therefore hold no single quote itself.
  Outcome attach(const std::vector<std::string>& args, const std::string& input = "") {
    std::string cmd = "cd " + t.path("files") + " && env -i PATH=/usr/bin:/bin";
    for (const std::string& e : env) cmd += " '" + e + "'";
    cmd += " " KORVEX_BIN_DIR "/attach";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >" + t.path("stdout") + " 2>" + t.path("stderr");
    if (!input.empty()) {
      t.write("stdin", input);
      cmd += " <" + t.path("stdin");
    } else {
      cmd += " </dev/null";
    }
    const int status = std::system(cmd.c_str());
    Outcome r;
    // system() returns a wait status, not the exit code, so it is unpacked before tests compare
    // it.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = t.read("stdout");
    r.err = t.read("stderr");
    return r;
  }
  StoredMessage message(int n) {
    StoredMessage m;
    EXPECT_TRUE(read_stored_message(t.path("mail/" + std::to_string(n) + ".MSG"), &m).ok());
    return m;
  }

  TempTree t{"attach"};
  std::vector<std::string> env;
};

TEST_F(AttachTest, TooFewArgumentsPrintTheSyntax) {
  // Switches do not count towards the two required arguments, so -L -H a.txt is still one short;
  // -A drops the address but still needs a file.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"a.txt"}, {"-L", "-H", "a.txt"}, {"-A"}}) {
    Outcome r = attach(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.rfind("Syntax: AttachNt [switches] <filename> <address>\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-A       - prompt for a destination address.\n\n"), std::string::npos);
  }
}

TEST_F(AttachTest, FlowFileModeWritesTheNodesFlowFile) {
  const std::string a = t.path("files/a.txt");
  struct Case {
    std::vector<std::string> args;
    const char* flow;
    std::string line;
  };
  // The file name is net and node in four hex digits each: 5020 is 139C and 99 is 0063. Parts left
  // out come from the own address 2:5020/1, so 99 and 5020/99 mean the same node. Zone 1 is not
  // the own zone and goes to out.001; point 5 becomes 00000005 inside the node's .PNT directory.
  const Case cases[] = {
      {{"-L", "a.txt", "2:5020/99"}, "out/139C0063.FLO", a + "\r\n"},
      {{"-L", "-H", "a.txt", "99"}, "out/139C0063.HLO", a + "\r\n"},
      {{"-L", "-D", "-K", "a.txt", "5020/99"}, "out/139C0063.DLO", "^" + a + "\r\n"},
      {{"-l", "a.txt", "1:5020/99"}, "out.001/139C0063.FLO", a + "\r\n"},
      {{"-L", a, "2:5020/99.5"}, "out/139C0063.PNT/00000005.FLO", a + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    Outcome r = attach(c.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(t.read(c.flow), c.line);
    EXPECT_NE(r.out.find("Bink ], file " + a), std::string::npos) << r.out;
  }
}

TEST_F(AttachTest, NetmailModeWritesAFileAttachMessage) {
  Outcome r = attach({"-K", "-D", "-Ujohn_smith", "a.txt", "2:5020/99.5"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("#1 [ Dir Del/Snt ], file " + t.path("files/a.txt")), std::string::npos)
      << r.out;
  StoredMessage m = message(1);
  EXPECT_EQ(m.header.from, "john smith");
  EXPECT_EQ(m.header.to, "SysOp");
  EXPECT_EQ(m.header.subject, t.path("files/a.txt"));
  // 0x0191 is private 0x0001, file attached 0x0010, kill/sent 0x0080 and local 0x0100. -K and -D
  // leave no bit here; they show up in the FLAGS line.
  EXPECT_EQ(m.header.attributes, 0x0191);
  EXPECT_EQ(m.header.dest_point, 5);
  EXPECT_EQ(m.header.orig_node, 1);
  EXPECT_EQ(m.header.date.size(), 19u);
  EXPECT_NE(m.text.find("\x01TOPT 5\r"), std::string::npos);
  EXPECT_EQ(m.text.find("FMPT"), std::string::npos);
  // The check stops before the serial, which comes from the clock and differs between runs.
  EXPECT_NE(m.text.find("\x01MSGID: 2:5020/1.0 "), std::string::npos);
  EXPECT_NE(m.text.find("\x01PID: Korvex fileattach robot\r"), std::string::npos);
  EXPECT_NE(m.text.find("\x01INTL 2:5020/99 2:5020/1\r"), std::string::npos);
  // The literal is split because F is a hex digit: in one piece the escape would be read as \x01F.
  EXPECT_NE(m.text.find("\x01"
                        "FLAGS KFS DIR\r"),
            std::string::npos);

  // A node: no TOPT; hold; a pattern of three files gives three messages.
  r = attach({"-H", "*.txt", "2:5020/98"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Message 1 is still in the folder, so the three new ones are numbered 2 to 4.
  for (int n = 2; n <= 4; ++n) {
    StoredMessage k = message(n);
    EXPECT_EQ(k.header.attributes, 0x0191 | 0x0200);
    EXPECT_EQ(k.text.find("TOPT"), std::string::npos);
    EXPECT_EQ(k.text.find("FLAGS"), std::string::npos);
  }
  EXPECT_EQ(message(4).header.subject, t.path("files/c.txt"));

  // The packer takes the message: the file goes into the .FDX with kill.
  testing::LogCapture log;
  NetmailOptions o;
  o.mail_out = t.path("mail/");
  o.dirs.packets = t.path("packets/");
  o.own.main.address = {2, 5020, 1, 0};
  o.dirs.main_zone = 2;
  o.indirect_points = false;
  NetmailHooks hooks;
  FakeClock clock;
  NetmailPacker p(o, hooks, clock);
  bool own = false;
  // Number 1 is the message of the first run, to 2:5020/99.5 with KFS, hence the point in the
  // index path and kFdxDelete below.
  ASSERT_EQ(p.pack_message(1, &own), kPackDone);
  std::vector<FdxRecord> fdx;
  ASSERT_EQ(read_fdx(own_outbound_path(o.dirs, {2, 5020, 99, 5}, kExtFdx), &fdx), IndexRead::kOk);
  ASSERT_EQ(fdx.size(), 1u);
  EXPECT_EQ(fdx[0].path, t.path("files/a.txt"));
  EXPECT_EQ(fdx[0].flags, kFdxDelete | kFdxFinal);
}

TEST_F(AttachTest, BoxModesCopyMoveOrList) {
  const std::string a = t.path("files/a.txt");
  Outcome r = attach({"-B", "a.txt", "2:5020/99"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The short box name is in base 32: zone 2 is 02, net 5020 is 4SS (4*1024 + 28*32 + 28), node 99
  // is 033 (3*32 + 3) and point 0 is 00.
  EXPECT_EQ(t.read("boxes/024SS033.00/a.txt"), "alpha");
  EXPECT_TRUE(t.exists("files/a.txt"));
  r = attach({"-9", "-H", "-K", "b.txt", "2:5020/99"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The long name spells the address in decimal, with .H for -H; -K moves the file, so the source
  // must be gone.
  EXPECT_EQ(t.read("boxes/2.5020.99.0.H/b.txt"), "beta!");
  EXPECT_FALSE(t.exists("files/b.txt"));
  r = attach({"-$", "-K", "a.txt", "2:5020/99"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(t.read("boxes/024SS033.00/TOBESENT.$$$"), "^" + a + "\r\n");
  EXPECT_NE(r.out.find("[ Del/Snt Box/$ ]"), std::string::npos) << r.out;
  // -B and -$ together copy.
  r = attach({"-B", "-$", "c.txt", "2:5020/99"});
  EXPECT_EQ(t.read("boxes/024SS033.00/c.txt"), "gamma");
  // Short box names have no room for zone 1024.
  r = attach({"-B", "c.txt", "1024:5020/99"});
  // Two base 32 digits end at 31*32 + 31 = 1023, so zone 1024 has no short name and the run stops
  // with the set-up code.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Zone and point numbers must be in range 0-1023"), std::string::npos);
}

TEST_F(AttachTest, BadInputEndsWithItsExitCode) {
  t.mkdir("files/adir");
  struct Case {
    const char* name;
    std::vector<std::string> env_drop;
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"missing file",
       {},
       {"-L", "nothere.txt", "2:5020/99"},
       5,
       "File nothere.txt not found, skipped."},
      {"a directory", {}, {"-L", "adir", "2:5020/99"}, 5, "File adir not found, skipped."},
      {"bad address",
       {},
       {"-L", "a.txt", "2:50x20/99"},
       5,
       "Dest. address 2:50x20/99 is invalid, skipped."},
      {"wildcard address", {}, {"-L", "a.txt", "2:5020/*"}, 5, "is invalid, skipped."},
      {"missing list", {}, {"-L", "@nolist", "2:5020/99"}, 4, "Error opening file nolist"},
      {"no own address, no configuration",
       {"ADDRESS"},
       {"-L", "a.txt", "2:5020/99"},
       2,
       "Error reading file"},
      {"no outbound", {"OUTBOUND"}, {"-L", "a.txt", "2:5020/99"}, 2, "Error reading file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> saved = env;
    for (const std::string& d : c.env_drop) {
      // Including the = in the comparison makes the whole variable name count, not just its
      // beginning.
      std::erase_if(env, [&](const std::string& e) { return e.rfind(d + "=", 0) == 0; });
    }
    Outcome r = attach(c.args);
    env = saved;
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Skipped items are told on stdout and set-up errors on stderr, so both are searched.
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  EXPECT_TRUE(t.files().size() > 0);
  // Nothing was written for any of them.
  EXPECT_FALSE(t.exists("out/139C0063.FLO"));
  EXPECT_TRUE(t.files().empty() || t.files().front().rfind("files/", 0) == 0);

  // A flow line or a box copy that cannot be written is told, not reported
  // as done (the places are directories here).
  t.mkdir("out/139C0063.FLO");
  Outcome w = attach({"-L", "a.txt", "2:5020/99"});
  EXPECT_EQ(w.code, 5);
  EXPECT_NE(w.err.find("Error writing"), std::string::npos) << w.err;
  // The success line contains "file ", so its absence shows that the failed write was not also
  // reported as done.
  EXPECT_EQ(w.out.find("file "), std::string::npos) << w.out;
  t.mkdir("boxes/024SS033.00/a.txt");
  w = attach({"-B", "a.txt", "2:5020/99"});
  EXPECT_EQ(w.code, 5);
  EXPECT_NE(w.err.find("Error writing"), std::string::npos) << w.err;

  // An own address that does not parse.
  env[0] = "ADDRESS=zz";
  // zz is not empty, so the configuration file is not consulted; the parser refuses the letters
  // and the run ends with code 3.
  Outcome r = attach({"-L", "a.txt", "2:5020/99"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Orig. address not defined."), std::string::npos);
}

TEST_F(AttachTest, ListsAndTheConfigurationFile) {
  // The file's ADDRESS replaces the environment's once the file is read for
  // a missing directory; a relative directory is the system directory's.
  env = {"ADDRESS=2:5020/1", "KORVEX=" + t.path("sys")};
  // One line for each accepted form: a comment, a [..] prefix before a lower-case key, several
  // blanks before a value, and = as separator. netmail is relative and ends up below sys/, while
  // %OUTDIR% is left alone until the environment is expanded.
  t.write(
      "sys/korvex.ctl",
      "; test\n[1] address 2:463/1\nMAIL_OUT   netmail\nSysOp Op_Name\nBink_Outbound=%OUTDIR%\n");
  env.push_back("OUTDIR=" + t.path("out"));
  t.mkdir("sys/netmail");
  t.write("files/list", "a.txt ; first\n\nb.txt\n");
  t.write("files/dests", "2:5020/99\n2:5020/98\n");
  Outcome r = attach({"@list", "@dests"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Reading " + t.path("sys/korvex.ctl")), std::string::npos);
  StoredMessage m;
  // Two files for two destinations give four messages. Destinations are the outer loop, so 1 and 2
  // go to node 99, 3 and 4 to node 98, and number 4 carries b.txt.
  ASSERT_TRUE(read_stored_message(t.path("sys/netmail/4.MSG"), &m).ok()) << r.out;
  EXPECT_EQ(m.header.orig_net, 463);
  // The underscore stays: names from the configuration are not rewritten as the switch names are.
  EXPECT_EQ(m.header.from, "Op_Name");
  EXPECT_EQ(m.header.dest_node, 98);
  EXPECT_EQ(m.header.subject, t.path("files/b.txt"));
  // -A asks on the console.
  r = attach({"-A", "-L", "c.txt"}, "2:5020/77\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Enter destination address -> "), std::string::npos);
  EXPECT_EQ(t.read("out/139C004D.FLO"), t.path("files/c.txt") + "\r\n");
}

}  // namespace
}  // namespace korvex
