#include <gtest/gtest.h>

#include <string>

#include "config/env_config.h"
#include "files/state_file.h"
#include "net/host_journal_store.h"
#include "runtime/run.h"
#include "support/temp_dir.h"

namespace kestrel::runtime {
namespace {

// "connected" ends the problem that kept the connection from coming up;
// a host change left undone for want of its journal entry is not over
// (the tunnel is up without it) and stays in the record.
TEST(RecordStatus, ConnectedEndsOnlyTheProblemThatKeptItDown) {
  struct Case {
    std::string problem;
    bool stays;
  };
  const Case cases[] = {
      {"Cannot reach the controller, the HTTP library cannot be loaded", false},
      {"/etc/resolv.conf left unchanged - cannot write its journal entry office.resolv_conf.json - No space left",
       true},
      {"The hosts file left unchanged - cannot write its journal entry office.hosts.json - Read-only file system",
       true},
      {"The strict DNS settings left unchanged - cannot write its journal entry", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    testing::TempDir dir;
    config::EnvConfig env({{"PLATFORM", "linux"}, {"DATA_DIR", dir.path()}, {"STATE_DIR", dir.file("state")}});
    env.state_file = dir.file("connection.office");
    files::put_data_file(*env.state_file, Record{{"name", "office"}, {PROBLEM_KEY, c.problem}});
    runtime::Run run(env, nullptr);
    record_status(run, "connecting");
    EXPECT_EQ(files::parse_data_file(*env.state_file).value(PROBLEM_KEY, ""), c.problem);
    record_status(run, "connected");
    const Record after = files::parse_data_file(*env.state_file);
    EXPECT_EQ(after.value("status", ""), "connected");
    EXPECT_EQ(after.contains(PROBLEM_KEY), c.stays) << after.dump();
  }
}

}  // namespace
}  // namespace kestrel::runtime
