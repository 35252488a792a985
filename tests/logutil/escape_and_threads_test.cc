// Log lines that no message can break, and loggers that may be configured
// again or closed while other threads write through them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "files/text.h"
#include "logutil/logging.h"
#include "support/temp_dir.h"
#include "logutil/output_lines.h"

namespace kestrel::logutil {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

using test_output::lines_of;

struct EscapeCase {
  const char* what;
  std::string message;
  std::string written;
};

const EscapeCase kEscapes[] = {
    {"plain text", "connected to 10.1.0.1", "connected to 10.1.0.1"},
    {"LF", "first\nsecond", "first\\nsecond"},
    {"CR LF forging a configuration", "connect failure: x\r\n[Interface]\r\nPreUp = id",
     "connect failure: x\\r\\n[Interface]\\r\\nPreUp = id"},
    {"a line break at the end", "output\n", "output\\n"},
    {"tab stays", "a\tb", "a\tb"},
    {"escape sequence", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
    {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
    {"backslashes stay", "C:\\Users\\n", "C:\\Users\\n"},
    {"non-ASCII stays", "B\xC3\xBCro", "B\xC3\xBCro"},
};

TEST(LogEscaping, ControlBytesOfTheText) {
  for (const auto& c : kEscapes) EXPECT_EQ(escape_log_text(c.message), c.written) << c.what;
}

// Every line of a connection's file is one message, whatever it holds;
// the connection's name is written the same way.
TEST(LogEscaping, ConnectionFileHasOneLinePerMessage) {
  TempDir dir;
  const std::string path = dir.file("c.log");
  const std::string name = "evil\nname-" + std::to_string(getpid());
  Logger l = configure_client_logger(name, "DEBUG", path, "%(levelname)s [%(name)s] %(message)s");
  ASSERT_NE(l, nullptr);
  for (const auto& c : kEscapes) info(l, c.message);
  l->flush();
  clear_handlers(l);
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), std::size(kEscapes)) << read_file(path);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "INFO [evil\\nname-" + std::to_string(getpid()) + "] " + kEscapes[i].written)
        << kEscapes[i].what;
  }
}

// The console: set up by the command line (standard output), or not set up
// (warnings on standard error as the bare text).
TEST(LogEscaping, ConsoleHasOneLinePerMessage) {
  for (bool set_up : {true, false}) {
    TempDir dir;
    const std::string out = dir.file("out"), err = dir.file("err");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(99);
      Logger l = set_up ? setup_root_logging_stdout("debug") : package_logger();
      warning(l, "Failed to stop connection x: boom\n[level=ERROR] forged");
      l->flush();
      fflush(stdout);
      fflush(stderr);
      _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    auto lines = lines_of(read_file(set_up ? out : err));
    ASSERT_EQ(lines.size(), 1u) << read_file(set_up ? out : err);
    EXPECT_TRUE(text::ends_with(lines[0], "Failed to stop connection x: boom\\n[level=ERROR] forged")) << lines[0];
  }
}

// A stop or a status check goes on when the log file cannot be opened: one
// warning says why, on standard error, and the connection's own lines never
// reach the console logger, whose standard output holds the result.
TEST(ClientLoggerOrPackage, UnopenableFileKeepsStandardOutputForTheResult) {
  TempDir dir;
  const std::string blocker = dir.write("not-a-dir", "x");
  const std::string out = dir.file("out"), err = dir.file("err");
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(99);
    // As the command line sets it up at the default level.
    setup_root_logging_stdout(std::nullopt);
    Logger l = client_logger_or_package("office", "INFO", blocker + "/c.log", "%(message)s");
    if (!l || l == package_logger()) _exit(3);
    info(l, "Stopping connection office");
    debug(l, "a step of the stop");
    error(l, "Could not remove the route");
    l->flush();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(out), "");
  auto lines = lines_of(read_file(err));
  ASSERT_EQ(lines.size(), 2u) << read_file(err);
  EXPECT_TRUE(text::starts_with(lines[0], "Cannot open the log file of connection office: ")) << lines[0];
  EXPECT_THAT(lines[0], ::testing::HasSubstr(blocker + ": Not a directory")) << lines[0];
  EXPECT_TRUE(text::ends_with(lines[0], "Going on without it.")) << lines[0];
  EXPECT_EQ(lines[1], "Could not remove the route");

  const std::string path = dir.file("ok.log");
  Logger l = client_logger_or_package("ok-" + std::to_string(getpid()), "INFO", path, "%(message)s");
  ASSERT_NE(l, package_logger());
  info(l, "to the file");
  l->flush();
  clear_handlers(l);
  EXPECT_EQ(read_file(path), "to the file\n");
  EXPECT_EQ(client_logger_or_package("x", "INFO", "", "%(message)s"), nullptr);
}

// Several threads log through one connection logger while another thread
// configures it again (alternating between two files), clears its outputs
// and closes its files. No line is lost to a freed output or torn.
TEST(ClientLoggerThreads, ReconfiguringAndClosingWhileOthersLog) {
  TempDir dir;
  const std::string name = "busy-" + std::to_string(getpid());
  const std::string files[] = {dir.file("a.log"), dir.file("b.log")};
  Logger logger = configure_client_logger(name, "INFO", files[0], "%(levelname)s %(message)s");
  ASSERT_NE(logger, nullptr);
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        // Looked up afresh now and then, as a runtime's threads do.
        Logger l = i % 100 == 0 ? spdlog::get(name) : logger;
        if (l) info(l, "writer " + std::to_string(w) + " line " + std::to_string(i) + " " + std::string(40, 'x'));
      }
    });
  }
  std::thread reconfigurer([&] {
    for (int round = 0; writing; ++round) {
      Logger l = configure_client_logger(name, round % 2 ? "DEBUG" : "INFO", files[round % 2],
                                         "%(levelname)s %(message)s");
      if (round % 5 == 0) clear_handlers(l);
      if (round % 7 == 0) close_log_file(files[round % 2]);
      std::this_thread::yield();
    }
  });
  for (auto& t : writers) t.join();
  writing = false;
  reconfigurer.join();
  logger->flush();
  clear_handlers(logger);

  const std::regex whole_line("INFO writer [0-9] line [0-9]+ x{40}");
  size_t total = 0;
  for (const auto& file : files) {
    for (const auto& line : lines_of(read_file(file))) {
      ++total;
      EXPECT_TRUE(std::regex_match(line, whole_line)) << file << ": " << line;
    }
  }
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, static_cast<size_t>(kWriters * kLines));
}

}  // namespace
}  // namespace kestrel::logutil
