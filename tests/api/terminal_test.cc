/*
 * Sends control characters and broken UTF-8 down three routes and compares what comes out. A table
 * runs escape_for_terminal with line feeds written out and with them kept; the second form is then
 * the yardstick for a TerminalFilter that gets one stream in pieces. The last test lets
 * run_filtered pass a child program's output to a file, then checks the bytes and the status
 * returned.
 */
#include "api/terminal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kestrel::api {
namespace {

struct EscapeCase {
  const char* what;
  std::string text;
  std::string shown;        // line feeds written out
  std::string shown_kept;   // line feeds kept
};

TEST(EscapeForTerminal, EveryControlCharacterIsWrittenOut) {
  // Two rows depend on how literals are read. The NUL row passes its length, 4, since the bare
  // literal would end after "a"; "\x9b" "1m" is split because the hex escape would take the 1 as a
  // further digit.
  const EscapeCase cases[] = {
      {"plain text", "office up 5s", "office up 5s", "office up 5s"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"line feed", "a\nb", "a\\nb", "a\nb"},
      {"carriage return", "a\rb", "a\\rb", "a\\rb"},
      {"escape sequences", "\x1b]0;t\x07\x1b[2J", "\\x1b]0;t\\x07\\x1b[2J", "\\x1b]0;t\\x07\\x1b[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f"},
      {"C1 characters", "\xc2\x80-\xc2\x9b-\xc2\x9f", "\\u0080-\\u009b-\\u009f", "\\u0080-\\u009b-\\u009f"},
      {"a lone C1 byte (CSI on an 8-bit terminal)", "\x9b" "1m", "\\x9b1m", "\\x9b1m"},
      {"UTF-8 text passes", "B\xc3\xbcro \xe5\x8a\x9e \xf0\x9f\x94\x91 \xc2\xa0", "B\xc3\xbcro \xe5\x8a\x9e \xf0\x9f\x94\x91 \xc2\xa0",
       "B\xc3\xbcro \xe5\x8a\x9e \xf0\x9f\x94\x91 \xc2\xa0"},
      {"overlong and surrogate forms", "\xc0\x9b\xed\xa0\x80", "\\xc0\\x9b\\xed\\xa0\\x80", "\\xc0\\x9b\\xed\\xa0\\x80"},
      {"a character cut at the end", "ok\xe5\x8a", "ok\\xe5\\x8a", "ok\\xe5\\x8a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape_for_terminal(c.text), c.shown);
    EXPECT_EQ(escape_for_terminal(c.text, true), c.shown_kept);
  }
}

// A stream read in pieces is escaped as the whole would be, wherever the
// pieces end (inside a character, inside an escape).
TEST(TerminalFilter, PiecesGiveWhatTheWholeGives) {
  const std::string stream = "line \xe5\x8a\x9e\xc2\x9b one\n\x1b[2Jtwo\r\n\xf0\x9f\x94\x91 end\xe5";
  const std::string whole = escape_for_terminal(stream, true);
  for (size_t size = 1; size <= 4; ++size) {
    TerminalFilter filter;
    std::string out;
    for (size_t at = 0; at < stream.size(); at += size) out += filter.feed(stream.substr(at, size));
    // The stream ends in the first byte of a three-byte character. feed has to hold such a byte
    // back, as the next piece may complete it, so it is finish that writes it out as \xe5.
    out += filter.finish();
    EXPECT_EQ(out, whole) << "pieces of " << size;
  }
}

// What a followed log prints reaches the terminal through the filter.
TEST(RunFiltered, TheProgramsOutputArrivesEscaped) {
  testing::TempDir dir;
  const std::string path = dir.file("out");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int status = run_filtered({"printf", "%s\\n%s\\n", "\x1b]0;owned\x07", "B\xc3\xbcro"}, fd);
  ::close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::read_file(path), "\\x1b]0;owned\\x07\nB\xc3\xbcro\n");
  EXPECT_EQ(run_filtered({"false"}, STDOUT_FILENO), 1);
  // -1 tells a program that could not be started from one that ran and failed, as an exit status
  // lies in 0 to 255.
  EXPECT_EQ(run_filtered({"/nonexistent/program"}, STDOUT_FILENO), -1);
}

}  // namespace
}  // namespace kestrel::api
