/*
 * Checks the PowerShell lookup of an adapter's index against a recording runner, with the host set
 * to Windows: the exact command, its output trimmed to the bare number, and an unfit name that
 * runs nothing.
 */
#include "net/route_commands_windows.h"

#include <gtest/gtest.h>

#include "net/route_fixture.h"
#include "support/recording_runner.h"

namespace kestrel::net {
namespace {

using kestrel::testing::RecordingRunner;
using routetest::Host;

TEST(GetWgAdapterIndex, RunsPowershellList) {
  Host host("windows");
  RecordingRunner runner;
  runner.set_default({0, " 17 \r\n", ""});
  EXPECT_EQ(get_wg_adapter_index(host.env(), "wg0"), "17");
  ASSERT_EQ(runner.invocations().size(), 1u);
  const os_utils::Command cmd = runner.invocations()[0].command;
  ASSERT_TRUE(cmd.is_list);
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"powershell",
                                                "Get-NetAdapter -Name wg0 | select -ExpandProperty ifIndex -first 1"}));
  EXPECT_TRUE(runner.invocations()[0].no_window);
  // The semicolon would start a second PowerShell statement, so the name gives an empty index and
  // the invocation count stays at 1.
  EXPECT_EQ(get_wg_adapter_index(host.env(), "wg0; Remove-Item x"), "");
  EXPECT_EQ(runner.invocations().size(), 1u);
}

}  // namespace
}  // namespace kestrel::net
