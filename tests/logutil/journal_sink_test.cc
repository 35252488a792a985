/*
 * Checks the path of a log record to the systemd journal: whether a text names the stream behind a
 * descriptor, how a level and a message become one prefixed line, and what the sink writes.
 * Temporary files stand in for the journal, so no journal has to run. The expected stream texts
 * come from fstat on those files, and the sink's output is read back from disk.
 */
#include "logutil/journal_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace kestrel::logutil {
namespace {

using testing::read_file;
using testing::TempDir;

// Gives device and inode in decimal, joined by a colon, the form systemd uses for JOURNAL_STREAM.
// It uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::string stream_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStream, NamesOnlyTheDescriptorsOwnDeviceAndInode) {
  TempDir dir;
  int fd = ::open(dir.file("a").c_str(), O_CREAT | O_WRONLY, 0600);
  int other = ::open(dir.file("b").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  const std::string own = stream_of(fd);
  // Near misses derived from the true value: a text without its inode, with a trailing character,
  // without its device or with a negative device must not match.
  struct Row {
    std::optional<std::string> value;
    bool names;
  } rows[] = {
      {own, true},
      {stream_of(other), false},
      {std::nullopt, false},
      {"", false},
      {own.substr(0, own.find(':')), false},
      {own + "x", false},
      {":" + own.substr(own.find(':') + 1), false},
      {"-1:" + own.substr(own.find(':') + 1), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    EXPECT_EQ(names_stream(row.value, fd), row.names);
  }
  ::close(other);
  ::close(fd);
  // A closed descriptor is no journal.
  EXPECT_FALSE(names_stream(own, fd));
}

// The digit is the syslog priority, so it falls as severity rises. An empty message still gives a
// complete line.
TEST(JournalLine, PriorityPrefixPerLevelAndOneLinePerRecord) {
  struct Row {
    spdlog::level::level_enum level;
    std::string message;
    std::string line;
  } rows[] = {
      {spdlog::level::debug, "step", "<7>step\n"},
      {spdlog::level::info, "connected", "<6>connected\n"},
      {spdlog::level::warn, "slow", "<4>slow\n"},
      {spdlog::level::err, "failed", "<3>failed\n"},
      {spdlog::level::critical, "fatal", "<2>fatal\n"},
      {spdlog::level::err, "a\nb\r\nc", "<3>a\\nb\\r\\nc\n"},
      {spdlog::level::info, "", "<6>\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(journal_line(row.level, row.message), row.line);
}

TEST(JournalSink, WritesEachRecordAsAJournalLineToItsDescriptor) {
  TempDir dir;
  int fd = ::open(dir.file("journal").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  auto sink = make_journal_sink(fd);
  // Nothing flushes the sink before the file is read, so a record has to be written by the log
  // call itself.
  sink->log(spdlog::details::log_msg("c1", spdlog::level::info, "up"));
  sink->log(spdlog::details::log_msg("c1", spdlog::level::err, "down\nnow"));
  ::close(fd);
  EXPECT_EQ(read_file(dir.file("journal")), "<6>up\n<3>down\\nnow\n");
}

}  // namespace
}  // namespace kestrel::logutil
