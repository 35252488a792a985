#include "api/wait_connected.h"

#include <gtest/gtest.h>

#include <sstream>

#include "files/exception.h"
#include "files/state_file.h"
#include "launcher_fixture.h"

namespace kestrel::api::test {
namespace {

using testing::FakeSleeper;

// A sleeper that brings the record to "connected" at its n-th pause.
class ConnectingSleeper : public os_utils::Sleeper {
 public:
  ConnectingSleeper(std::string data_file, int connect_at)
      : data_file_(std::move(data_file)), connect_at_(connect_at), previous_(os_utils::set_sleeper(this)) {}
  ~ConnectingSleeper() override { os_utils::set_sleeper(previous_); }
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    if (static_cast<int>(sleeps.size()) == connect_at_) files::update_data_file(data_file_, {{"status", "connected"}});
  }
  std::vector<double> sleeps;

 private:
  std::string data_file_;
  int connect_at_;
  os_utils::Sleeper* previous_;
};

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientException& e) {
    return e.what();
  }
  return "<no ClientException>";
}

TEST(WaitConnected, ReturnsTheRecordOnceConnectedWithProgress) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  const std::string file = f.save(env, "office", {{"status", "connecting"}});
  ConnectingSleeper sleeper(file, 3);
  std::ostringstream progress;
  Record record = wait_connected(env, "office", 10, &progress);
  EXPECT_EQ(record["status"], "connected");
  EXPECT_EQ(sleeper.sleeps, (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(progress.str(),
            "\rWaiting for office: connecting (0s)\rWaiting for office: connecting (0.5s)"
            "\rWaiting for office: connecting (1s)\rWaiting for office: connected (1.5s)\n");
}

TEST(WaitConnected, AlreadyConnectedReturnsAtOnceWithoutProgress) {
  LauncherFixture f;
  EnvConfig env = f.launcher_env();
  f.save(env, "office", {{"status", "connected"}});
  FakeSleeper sleeper;
  EXPECT_EQ(wait_connected(env, "office", 0, nullptr)["status"], "connected");
  EXPECT_TRUE(sleeper.sleeps.empty());
}

struct TimeUpCase {
  const char* what;
  std::string log;  // "" for no log file
  std::string tail;
};

TEST(WaitConnected, TimeUpFailsWithTheLastErrorOfTheLog) {
  const TimeUpCase cases[] = {
      {"the last of two errors",
       "[2026-01-01 10:00:00,000] [level=ERROR] Bring-up failed: wg-quick exited with 1\n"
       "[2026-01-01 10:00:01,000] [level=INFO] Retrying\n"
       "[2026-01-01 10:00:02,000] [level=ERROR] Controller refused the connection: invalid token\n"
       "[2026-01-01 10:00:03,000] [level=DEBUG] Sleeping 5 seconds\n",
       " Last error in its log: [2026-01-01 10:00:02,000] [level=ERROR] Controller refused the connection: invalid "
       "token"},
      {"no error", "[2026-01-01 10:00:00,000] [level=INFO] Connecting\n", " No error in its log "},
      {"no log file", "", " No error in its log "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherFixture f;
    EnvConfig env = f.launcher_env();
    f.save(env, "office", {{"status", "connecting"}});
    const std::string log_file = f.read("office")["log_file"];
    if (!c.log.empty()) f.data.write(log_file.substr(log_file.rfind("/logs/") + 1), c.log);
    FakeSleeper sleeper;
    const std::string message = failure_of([&] { wait_connected(env, "office", 2, nullptr); });
    EXPECT_EQ(sleeper.sleeps.size(), 4u) << "2 seconds in pauses of 0.5";
    EXPECT_EQ(message.rfind("Connection office is not connected after 2 seconds (status connecting).", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.tail), std::string::npos) << message;
    if (c.log.empty() || c.tail.find("No error") != std::string::npos) {
      EXPECT_NE(message.find(log_file), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace kestrel::api::test
