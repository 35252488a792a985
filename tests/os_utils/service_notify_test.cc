/*
 * Sends service state messages through a notifier and reads them back from a test socket standing
 * in for the service manager. The notifier takes its socket name from the environment or directly
 * from the constructor, so the variable must be set before from_environment() runs. Unusable names
 * must make send() return false.
 */
#include "os_utils/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace kestrel::os_utils {
namespace {

using testing::NotifySocket;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ServiceNotifier, EachMessageIsOneDatagramToTheNamedSocket) {
  TempDir dir;
  NotifySocket manager(dir.file("notify"));
  ScopedEnv env(NOTIFY_SOCKET_VARIABLE, manager.path());
  const ServiceNotifier notifier = ServiceNotifier::from_environment();
  ASSERT_TRUE(notifier.enabled());
  EXPECT_TRUE(notifier.send("READY=1\nSTATUS=Connected through endpoint 192.0.2.1"));
  EXPECT_TRUE(notifier.send("STOPPING=1"));
  // The newline inside the first message does not split it: two sends give two entries, in sending
  // order.
  EXPECT_EQ(manager.messages(),
            (std::vector<std::string>{"READY=1\nSTATUS=Connected through endpoint 192.0.2.1", "STOPPING=1"}));
}

TEST(ServiceNotifier, AnAbstractSocketIsNamedWithAnAt) {
  // Abstract names are shared across a network namespace, so the pid keeps parallel runs apart.
  const std::string name = "@kestrel-notify-test-" + std::to_string(::getpid());
  // The manager's socket in the abstract namespace: a leading NUL byte.
  std::string abstract = name;
  abstract[0] = '\0';
  NotifySocket manager(abstract);
  EXPECT_TRUE(ServiceNotifier(name).send("READY=1"));
  EXPECT_EQ(manager.messages(), std::vector<std::string>{"READY=1"});
}

TEST(ServiceNotifier, WithoutAUsableSocketNothingIsSent) {
  TempDir dir;
  struct Row {
    const char* what;
    std::optional<std::string> variable;
    // Enabled only means a non-empty name was given; the 201-byte path still counts, though it
    // exceeds the 108 bytes of a Linux socket address.
    bool enabled;
  } rows[] = {
      {"no variable", std::nullopt, false},
      {"empty", "", false},
      {"a relative name", "notify", true},
      {"a path where no socket listens", dir.file("nobody"), true},
      {"a path too long for a socket", "/" + std::string(200, 'x'), true},
  };
  for (const auto& row : rows) {
    ScopedEnv env(NOTIFY_SOCKET_VARIABLE, row.variable);
    const ServiceNotifier notifier = ServiceNotifier::from_environment();
    EXPECT_EQ(notifier.enabled(), row.enabled) << row.what;
    EXPECT_FALSE(notifier.send("READY=1")) << row.what;
  }
}

}  // namespace
}  // namespace kestrel::os_utils
