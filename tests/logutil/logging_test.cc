/*
 * Checks the console logger, the log files of single connections with their rotation, and the JSON
 * text used for logging, all by the output they produce. Console set-up changes state of the whole
 * process, so those tests run in a forked child whose output the parent reads from files once the
 * child has ended. The file tests mostly run in the test process: configure a logger, write,
 * flush, clear its handlers, then compare the files. Logger names carry the process id, since
 * loggers are found by name across the process.
 */
#include "logutil/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "files/text.h"
#include "support/temp_dir.h"
#include "logutil/output_lines.h"

namespace kestrel::logutil {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The status is the raw value from waitpid, not an exit code: 0 means a normal exit with 0, while
// an exit with 99 shows up as 99 * 256 = 25344. It stays -1 if waitpid fails.
struct Captured {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `body` in a child process whose standard output and error go to
// files, with the given environment variables set (nullopt unsets). The
// package logger's set-up stays inside the child.
Captured in_child(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars,
                  const std::function<void()>& body) {
  TempDir dir;
  std::string out = dir.file("out"), err = dir.file("err");
  // Text still buffered at the fork would be copied into the child and come out a second time, in
  // the captured files.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Loggers write to descriptors 1 and 2, so these are replaced before the body sets anything
    // up. _exit keeps the child from running the exit handlers it inherited from the test program.
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(99);
    for (const auto& [k, v] : vars) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    body();
    // _exit flushes nothing, so everything is flushed by hand. apply_all reaches the loggers
    // registered with spdlog; the package logger is flushed separately so that it does not depend
    // on being registered.
    spdlog::apply_all([](const Logger& l) { l->flush(); });
    package_logger()->flush();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  Captured c;
  // Waiting comes before reading: the files are complete once the child has ended.
  waitpid(pid, &c.status, 0);
  c.out = read_file(out);
  c.err = read_file(err);
  return c;
}

// Writes one line per level in rising severity, so the lines that appear show where the threshold
// lies. The logger must not be null.
void log_all_levels(const Logger& logger) {
  debug(logger, "debug line");
  info(logger, "info line");
  warning(logger, "warning line");
  error(logger, "error line");
  logger->critical("critical line");
}

using test_output::lines_of;

// A pattern fragment for date, time, a comma and three digits. It has no anchors because the tests
// join it into longer patterns; regex_match then demands that the whole line fits.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";

TEST(ConsoleLogging, LineFormat) {
  Captured c = in_child({{"KESTREL_LOG_LEVEL", std::nullopt}}, [] {
    Logger l = setup_root_logging_stdout("debug");
    // The message looks like both a printf and an fmt format. It has to come out unchanged, so it
    // may not be used as a format string.
    info(l, "hello %s {} 100%");
    warning(l, "careful");
  });
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  auto lines = lines_of(c.out);
  ASSERT_EQ(lines.size(), 2u) << c.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[)" + kStamp +
                                                    R"(\] \[name=kestrelclient\] \[level=INFO\] hello %s \{\} 100%)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[)" + kStamp + R"(\] \[name=kestrelclient\] \[level=WARNING\] careful)")))
      << lines[1];
}

TEST(ConsoleLogging, LevelFromOptionOrVariable) {
  using V = std::vector<std::string>;
  const V all = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  const V from_info = {"INFO", "WARNING", "ERROR", "CRITICAL"};
  // Both sources ignore case, but the aliases WARN and FATAL count in the variable alone. An
  // unknown name gives INFO. With option "Error" and variable "debug", the option decides and two
  // levels remain.
  struct Case {
    std::optional<std::string> option;
    std::optional<std::string> variable;
    V levels;
  } cases[] = {
      {"debug", std::nullopt, all},
      {"DEBUG", "ERROR", all},  // the option wins
      {"verbose", std::nullopt, from_info},
      {"WARN", std::nullopt, from_info},  // the option knows no aliases
      {"warning", std::nullopt, {"WARNING", "ERROR", "CRITICAL"}},
      {"Error", "debug", {"ERROR", "CRITICAL"}},
      {std::nullopt, std::nullopt, from_info},
      {std::nullopt, "debug", all},
      {std::nullopt, "WARN", {"WARNING", "ERROR", "CRITICAL"}},
      {std::nullopt, "warning", {"WARNING", "ERROR", "CRITICAL"}},
      {std::nullopt, "FATAL", {"CRITICAL"}},
      {std::nullopt, "critical", {"CRITICAL"}},
      {std::nullopt, "verbose", from_info},
  };
  for (const auto& c : cases) {
    // A fresh child per row keeps the set-up of one row from reaching the next.
    Captured r = in_child({{"KESTREL_LOG_LEVEL", c.variable}}, [&] { log_all_levels(setup_root_logging_stdout(c.option)); });
    V seen;
    for (const auto& line : lines_of(r.out)) {
      std::smatch m;
      // A line without a level field ends the test here, so stray output cannot pass unnoticed.
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[level=([A-Z]+)\])"))) << line;
      seen.push_back(m[1]);
    }
    EXPECT_EQ(seen, c.levels) << "option " << c.option.value_or("-") << ", variable " << c.variable.value_or("-");
  }
}

// The variable asks for DEBUG, yet it has no effect before the console is set up: warnings and
// above appear as bare text.
TEST(ConsoleLogging, WarningsGoToStandardErrorWhenNotSetUp) {
  Captured c = in_child({{"KESTREL_LOG_LEVEL", "DEBUG"}}, [] { log_all_levels(package_logger()); });
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "warning line\nerror line\ncritical line\n");
}

TEST(ClientLogger, EmptyArgumentsGiveNothing) {
  TempDir dir;
  const std::string f = dir.file("c.log");
  const std::string fmt = "%(message)s";
  // Each row leaves a different argument empty. Three of them name the file f, which must not be
  // created on the way to the null result.
  struct Case {
    std::string name, level, file, format;
  } cases[] = {{"", "INFO", f, fmt}, {"conn", "", f, fmt}, {"conn", "INFO", "", fmt}, {"conn", "INFO", f, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(configure_client_logger(c.name, c.level, c.file, c.format), nullptr);
  }
  EXPECT_FALSE(fs::exists(f));
}

TEST(ClientLogger, WritesItsFormatAtItsLevelOnly) {
  TempDir dir;
  struct Case {
    std::string level;
    std::string format;
    std::vector<std::string> expected;  // regexes, one per line
  } cases[] = {
      {"INFO", "[%(asctime)s] [level=%(levelname)s] %(message)s",
       {R"(\[)" + kStamp + R"(\] \[level=INFO\] info line)", R"(\[)" + kStamp + R"(\] \[level=WARNING\] warning line)",
        R"(\[)" + kStamp + R"(\] \[level=ERROR\] error line)", R"(\[)" + kStamp + R"(\] \[level=CRITICAL\] critical line)"}},
      {"debug", "%(levelname)s|%(name)s|%(message)s",
       {"DEBUG\\|office-\\d+-1\\|debug line", "INFO\\|office-\\d+-1\\|info line", "WARNING\\|office-\\d+-1\\|warning line",
        "ERROR\\|office-\\d+-1\\|error line", "CRITICAL\\|office-\\d+-1\\|critical line"}},
      {"WARNING", "100% {} %(message)s", {"100% \\{\\} warning line", "100% \\{\\} error line", "100% \\{\\} critical line"}},
      {"error", "%(message)s", {"error line", "critical line"}},
  };
  // The row number goes into the logger name and the file name, so no two rows share either. The
  // second row's patterns contain it as "-1": moving that row means changing them.
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "office-" + std::to_string(getpid()) + "-" + std::to_string(n);
    const std::string path = dir.file("logs/connection.office" + std::to_string(n++) + ".log");
    fs::create_directories(dir.file("logs"));
    Logger l = configure_client_logger(name, c.level, path, c.format);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(fs::exists(path));  // created at once
    log_all_levels(l);
    l->flush();
    auto lines = lines_of(read_file(path));
    // The counts must agree before the loop, which uses the same index for both lists.
    ASSERT_EQ(lines.size(), c.expected.size()) << c.level << "\n" << read_file(path);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.expected[i]))) << lines[i];
    }
    clear_handlers(l);
  }
}

// The second configuration has to replace the first output, or "once" would be written twice. The
// console is set up at debug level so that a line passed on to it would show in the captured
// output.
TEST(ClientLogger, ConfiguredTwiceWritesOnceAndNotToTheConsole) {
  TempDir dir;
  const std::string path = dir.file("twice.log");
  const std::string name = "twice-" + std::to_string(getpid());
  Captured c = in_child({}, [&] {
    setup_root_logging_stdout("debug");
    configure_client_logger(name, "INFO", path, "%(message)s");
    Logger l = configure_client_logger(name, "INFO", path, "%(message)s");
    info(l, "once");
  });
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(read_file(path), "once\n");
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
}

TEST(ClientLogger, UnopenableFileFails) {
  TempDir dir;
  // A regular file in the place of a folder makes the open fail even for root, which missing
  // permissions would not.
  std::string file = dir.write("not-a-dir", "x");
  EXPECT_ANY_THROW(configure_client_logger("bad-" + std::to_string(getpid()), "INFO", file + "/c.log", "%(message)s"));
}

TEST(ClientLogger, LineThatStaysBelowTheLimitDoesNotRotate) {
  TempDir dir;
  const std::string path = dir.file("almost.log");
  // The file is filled before the logger opens it, so the size already on disk has to count
  // towards the limit.
  dir.write("almost.log", std::string(LOG_MAX_BYTES - 11, 'o'));
  Logger l = configure_client_logger("almost-" + std::to_string(getpid()), "INFO", path, "%(message)s");
  info(l, "next line");  // 10 bytes with its line end: one byte short of the limit
  l->flush();
  clear_handlers(l);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"almost.log"});
  EXPECT_EQ(fs::file_size(path), LOG_MAX_BYTES - 1);
}

// Backups are named "<file>.1" .. "<file>.3".
TEST(ClientLogger, FileAtTheLimitRotatesOnTheNextLine) {
  TempDir dir;
  const std::string path = dir.file("full.log");
  const std::string old(LOG_MAX_BYTES - 10, 'o');
  dir.write("full.log", old);
  Logger l = configure_client_logger("full-" + std::to_string(getpid()), "INFO", path, "%(message)s");
  info(l, "next line");  // 10 bytes with its line end: reaches the limit
  l->flush();
  clear_handlers(l);
  ASSERT_TRUE(fs::exists(path + ".1"));
  // Rotation comes before the write: (LOG_MAX_BYTES - 10) + 10 reaches the limit, so the old
  // content moves to the backup as it was and the new line starts an empty file.
  EXPECT_EQ(fs::file_size(path + ".1"), old.size());
  EXPECT_EQ(read_file(path), "next line\n");
}

TEST(ClientLogger, KeepsThreeBackups) {
  TempDir dir;
  const std::string path = dir.file("rot.log");
  Logger l = configure_client_logger("rot-" + std::to_string(getpid()), "INFO", path, "%(message)s");
  const std::string pad(1000, 'x');
  // Each line is 1000 + 7 digits + 2 bytes: 4.5 files' worth of lines.
  const size_t line_size = pad.size() + 9;
  // Lines are 1009 bytes long. Four and a half files' worth needs more than the current file and
  // three backups can hold, so the oldest lines must go.
  const size_t count = (LOG_MAX_BYTES * 9 / 2) / line_size;
  // Seven padded digits keep the line length constant, as the size checks below need; this holds
  // for counts up to ten million.
  char num[16];
  for (size_t i = 0; i < count; ++i) {
    snprintf(num, sizeof num, "%07zu", i);
    info(l, std::string(num) + " " + pad);
  }
  l->flush();
  clear_handlers(l);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory listing comes in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"rot.log", "rot.log.1", "rot.log.2", "rot.log.3"}));
  for (const char* suffix : {".1", ".2", ".3"}) {
    size_t size = fs::file_size(path + suffix);
    // Together these bound the moment of rotation: a backup stays under the limit, but one more
    // line would have reached it.
    EXPECT_LT(size, LOG_MAX_BYTES) << suffix;
    EXPECT_GE(size + line_size, LOG_MAX_BYTES) << suffix;
  }
  // The oldest generation was dropped: .3 does not start with the first line.
  EXPECT_NE(read_file(path + ".3").substr(0, 7), "0000000");
  std::string last = read_file(path);
  snprintf(num, sizeof num, "%07zu", count - 1);
  // The last line begins line_size bytes before the end of the file, and its number must be that
  // of the last line written.
  EXPECT_EQ(last.substr(last.size() - line_size, 7), num);
}

// A rotation that cannot move the file (here every backup name is a
// folder that cannot be removed or replaced) keeps the file and appends,
// with one warning however many lines come.
TEST(ClientLogger, FailedRotationKeepsAppending) {
  TempDir dir;
  const std::string path = dir.file("stuck.log");
  // The file "keep" makes each backup name a folder with content, which neither a rename of a file
  // onto it nor a plain remove can get rid of.
  for (const char* suffix : {".1", ".2", ".3"}) dir.write(std::string("stuck.log") + suffix + "/keep", "x");
  const std::string old(LOG_MAX_BYTES - 10, 'o');
  dir.write("stuck.log", old);
  Logger l = configure_client_logger("stuck-" + std::to_string(getpid()), "INFO", path,
                                     "%(levelname)s %(message)s");
  // With its level and line end this line has 11 bytes, one more than fits up to the limit, so it
  // calls for a rotation. The second line finds the file over the limit as well but must not
  // repeat the warning.
  info(l, "first");
  info(l, "second");
  l->flush();
  clear_handlers(l);
  const std::string content = read_file(path);
  ASSERT_GE(content.size(), old.size());
  EXPECT_EQ(content.substr(0, old.size()), old) << "the current file was not emptied";
  // The old content has no line end, so the new text is cut off by length before it is split into
  // lines.
  const std::string tail = content.substr(old.size());
  auto lines = lines_of(tail);
  ASSERT_EQ(lines.size(), 3u) << tail;
  // rfind with position 0 tests for a prefix; whatever follows the two paths is left open.
  EXPECT_EQ(lines[0].rfind("WARNING Log rotation failed: cannot move " + path + " to " + path + ".1", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "INFO first");
  EXPECT_EQ(lines[2], "INFO second");
  for (const char* suffix : {".1", ".2", ".3"}) EXPECT_TRUE(fs::is_directory(path + suffix)) << suffix;
}

// Closing one connection's log (before its files are removed) leaves the
// other connections of the process writing.
TEST(ClientLogger, ClosingOneLogFileLeavesTheOthers) {
  TempDir dir;
  const std::string a = dir.file("a.log"), b = dir.file("b.log");
  const std::string suffix = std::to_string(getpid());
  Logger la = configure_client_logger("close-a-" + suffix, "INFO", a, "%(message)s");
  Logger lb = configure_client_logger("close-b-" + suffix, "INFO", b, "%(message)s");
  info(la, "a before");
  info(lb, "b before");
  // The path is spelled differently from the one the logger was given, so the file must be
  // recognised by more than equal text. After this, writing through the first logger is harmless
  // but leaves no line.
  close_log_file(dir.path() + "/./a.log");
  info(la, "a after");
  info(lb, "b after");
  la->flush();
  lb->flush();
  EXPECT_EQ(read_file(a), "a before\n");
  EXPECT_EQ(read_file(b), "b before\nb after\n");
  clear_handlers(la);
  clear_handlers(lb);
}

TEST(JsonStringify, SortedKeysSpacedSeparatorsAsciiOnly) {
  struct Case {
    Record value;
    std::string expected;
  } cases[] = {
      {Record::parse(R"({"b": 1, "a": [1, "x", null, true]})"), R"({"a": [1, "x", null, true], "b": 1})"},
      {Record::parse(R"({"z": {"y": 1, "x": {"d": 0, "c": 2.5}}})"), R"({"z": {"x": {"c": 2.5, "d": 0}, "y": 1}})"},
      {Record::parse(R"({"k": "a,b:c", "a:b": "x, y: z"})"), R"({"a:b": "x, y: z", "k": "a,b:c"})"},
      {Record::parse(R"({"q": "say \"hi\",ok:", "p": "C:\\", "r": "x"})"), R"({"p": "C:\\", "q": "say \"hi\",ok:", "r": "x"})"},
      {Record::parse(R"({"name": "caf\u00e9 \ud83d\ude00"})"), R"({"name": "caf\u00e9 \ud83d\ude00"})"},
      {Record::object(), "{}"},
      {Record::array(), "[]"},
      {Record::parse(R"([{"b": 2, "a": 1}, []])"), R"([{"a": 1, "b": 2}, []])"},
      {Record("plain, text: here"), R"("plain, text: here")"},
      {Record(true), "true"},
      {Record(nullptr), "null"},
      {Record(42), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_stringify(c.value), c.expected) << c.expected;
}

// A clientpack with a stray Latin-1 byte must not break parameter logging.
TEST(JsonStringify, InvalidUtf8IsReplacedNotThrown) {
  Record r = Record::object();
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  r["k"] = std::string("a\xff" "b");
  EXPECT_EQ(json_stringify(r), R"({"k": "a\ufffdb"})");
}

}  // namespace
}  // namespace kestrel::logutil
