/*
 * Checks the Windows DNS handling by comparing the PowerShell scripts it issues as tunnels come
 * up, go down, get cleaned up at start or are recovered after a power cut. The expected script
 * text sits in constants and small builders; a DnsHost plays the machine, answering the queries
 * set on its runner and recording commands, which scripts() drains and checks. Draining empties
 * the record, so an expectation covers just what ran since the previous drain, and the order of
 * calls within a test matters. Beside the commands, the tests look at the state carried between
 * calls: the registry of active tunnels, the snapshot of earlier settings and the journal entry
 * for strict settings.
 */
#include "net/dns_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "net/dns.h"
#include "net/dns_fixture.h"
#include "net/host_recovery.h"

namespace kestrel::net {
namespace {

using dnstest::answer;
using dnstest::dns_props;
using dnstest::DnsHost;
using dnstest::read_file;
using Lines = std::vector<std::string>;

const std::string kPs = "powershell -NoProfile -Command ";
// Serves both as the key the fake runner answers to and as the expected first script of a
// snapshot, so the text has to match the production script exactly.
const std::string kAdapters =
    "(Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.InterfaceDescription -notmatch "
    "'Hyper-V|Virtual|WSL|Docker|TAP|TUN' }).Name";
// Selects rules for the root namespace whatever their comment. ConvertTo-Json prints a lone rule
// as an object and several as an array, which is why RuleSnapshot tries both shapes.
const std::string kRules = "Get-DnsClientNrptRule | Where-Object { $_.Namespace -eq '.' } | ConvertTo-Json -Compress";
// Ends an apply as well as a clean-up. The empty catch and the fixed exit code keep a failed cache
// flush from showing up as a failed command.
const std::string kFlush = "try { Clear-DnsClientCache } catch {} ; exit 0";
// Creates each registry key when it is missing before writing to it, because Set-ItemProperty
// needs an existing path. Both values are DWORDs set to 1.
const std::string kStrictValues =
    "try {   $p1 = 'HKLM:\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient';   if (-not (Test-Path $p1)) { "
    "New-Item -Path $p1 -Force | Out-Null };   Set-ItemProperty -Path $p1 -Name 'DisableSmartNameResolution' -Value "
    "1 -Type DWord -Force -ErrorAction SilentlyContinue;   $p2 = "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters';   if (-not (Test-Path $p2)) { New-Item -Path "
    "$p2 -Force | Out-Null };   Set-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -Value 1 -Type DWord "
    "-Force -ErrorAction SilentlyContinue } catch {} ; exit 0";
// Removes the tagged rule and both values in one script, while the last tunnel down uses
// kRemoveRule and kRemoveValues. The differing text lets a test tell a split-mode apply from a
// final clean-up.
const std::string kSplitPolicy =
    "try {   Get-DnsClientNrptRule -ErrorAction SilentlyContinue |   Where-Object { $_.Comment -eq 'TarnwickVPN' } |   "
    "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue;   $p1 = "
    "'HKLM:\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient';   if (Test-Path $p1) { Remove-ItemProperty -Path "
    "$p1 -Name 'DisableSmartNameResolution' -Force -ErrorAction SilentlyContinue };   $p2 = "
    "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters';   if (Test-Path $p2) { Remove-ItemProperty "
    "-Path $p2 -Name 'DisableParallelQueries' -Force -ErrorAction SilentlyContinue } } catch {} ; exit 0";
// Matches on the comment tag and not on the namespace, so root rules that carry another comment or
// none stay.
const std::string kRemoveRule =
    "try {   Get-DnsClientNrptRule -ErrorAction SilentlyContinue |   Where-Object { $_.Comment -eq 'TarnwickVPN' } |   "
    "Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue } catch {} ; exit 0";
const std::string kRemoveValues =
    "try {   $p1 = 'HKLM:\\Software\\Policies\\Microsoft\\Windows NT\\DNSClient';   if (Test-Path $p1) {     if "
    "(Get-ItemProperty -Path $p1 -Name 'DisableSmartNameResolution' -ErrorAction SilentlyContinue) {       "
    "Remove-ItemProperty -Path $p1 -Name 'DisableSmartNameResolution' -Force -ErrorAction SilentlyContinue     }   };"
    "   $p2 = 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters';   if (Test-Path $p2) {     if "
    "(Get-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -ErrorAction SilentlyContinue) {       "
    "Remove-ItemProperty -Path $p2 -Name 'DisableParallelQueries' -Force -ErrorAction SilentlyContinue     }   } } "
    "catch {} ; exit 0";

// Expects servers already quoted and comma-separated, as windows_server_list prints them, since
// the text goes straight into @(...). The alias lands inside single quotes.
std::string set_servers(const std::string& alias, const std::string& servers) {
  return "try {   Set-DnsClientServerAddress -InterfaceAlias '" + alias + "' -ServerAddresses @(" + servers +
         ") -ErrorAction Stop } catch {} ; exit 0";
}
// A tagged rule that is already there gets new servers in place; otherwise one is added with the
// tag. The server list therefore appears twice in the text, and a repeated strict apply doesn't
// pile up rules.
std::string strict_rule(const std::string& servers) {
  return "try {   $rule = Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Where-Object { $_.Comment -eq "
         "'TarnwickVPN' };   if ($rule) {     Set-DnsClientNrptRule -Name $rule.Name -NameServers @(" +
         servers +
         ") -ErrorAction Stop   } else {     Add-DnsClientNrptRule -Namespace '.' -NameServers @(" + servers +
         ") -Comment 'TarnwickVPN' -ErrorAction Stop   } } catch {} ; exit 0";
}
std::string exists_query(const std::string& alias) {
  return "(Get-NetAdapter -InterfaceAlias '" + alias + "' -ErrorAction SilentlyContinue) -ne $null";
}

// The scripts recorded since the last call (the text after the fixed
// "powershell -NoProfile -Command " prefix, which every command must have).
Lines scripts(DnsHost& host) {
  Lines out;
  for (const auto& inv : host.take_invocations()) {
    const Lines& args = inv.command.args;
    EXPECT_EQ(args.size(), 4u);
    EXPECT_TRUE(inv.command.is_list);
    EXPECT_FALSE(inv.shell);
    EXPECT_TRUE(inv.no_window);
    // The expectations above don't stop the function, so the size is tested again before indexing.
    // A command of another form is reported and left out of the result.
    if (args.size() != 4 || args[0] != "powershell" || args[1] != "-NoProfile" || args[2] != "-Command") {
      ADD_FAILURE() << kestrel::testing::command_text(inv.command);
      continue;
    }
    out.push_back(args[3]);
  }
  return out;
}

// Two physical adapters (Ethernet with one server and metric 25, Wi-Fi
// with none and an empty metric) and one root rule, printed as a single
// object.
void windows_host(DnsHost& host) {
  host.add_interface("Ethernet");
  host.add_interface("Wi-Fi");
  host.runner.always(kAdapters, answer("Ethernet\r\nWi-Fi\r\n"));
  // The keys for the per-adapter queries are just the start of the script; the full text, as
  // TwoTunnels expects it, goes on with the address family and the property to read.
  host.runner.always("(Get-DnsClientServerAddress -InterfaceAlias 'Ethernet'", answer("192.168.1.1\r\n"));
  host.runner.always("(Get-DnsClientServerAddress -InterfaceAlias 'Wi-Fi'", answer(""));
  host.runner.always("(Get-NetIPInterface -InterfaceAlias 'Ethernet'", answer("25"));
  // This query fails with exit code 1. The snapshot must still be written, with "" as the metric
  // for Wi-Fi.
  host.runner.always("(Get-NetIPInterface -InterfaceAlias 'Wi-Fi'", answer("", 1, "not found"));
  host.runner.always(kRules, answer(R"({"Name":"{A1}","Namespace":["."],"NameServers":["192.168.1.53"]})"));
}

// Compared as exact text, so key order, indentation and the missing final newline all count. The
// printed "\r\n" is gone from names and servers, the single rule object has become a one-element
// array, and the metric 25 is kept as a string.
const char* const kSnapshot = R"({
  "interfaces": {
    "Ethernet": [
      "192.168.1.1"
    ],
    "Wi-Fi": []
  },
  "nrpt_rules": [
    {
      "Name": "{A1}",
      "Namespace": [
        "."
      ],
      "NameServers": [
        "192.168.1.53"
      ]
    }
  ],
  "metrics": {
    "Ethernet": "25",
    "Wi-Fi": ""
  }
})";

// Runs two tunnels up and then down in the same order, once in strict and once in split mode. The
// first up takes the snapshot, the second must not replace it, and just the last one down restores
// from it.
TEST(WindowsDns, TwoTunnels) {
  struct Case {
    std::string name;
    bool strict;
    Lines policy;   // after the servers and the metric
    Lines cleanup;  // of the last one down
  };
  // Strict mode has no extra policy step here because apply() below adds its rule and values
  // itself. A split tunnel leaving last has nothing strict to remove, so its clean-up is a lone
  // flush.
  const Case cases[] = {
      {"strict", true, {}, {kRemoveRule, kRemoveValues, kFlush}},
      {"split", false, {kSplitPolicy}, {kFlush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dnstest::ScopedIpv6 ipv6(true);
    DnsHost host("windows");
    windows_host(host);
    host.add_interface("wg0");
    host.add_interface("wg1");
    client::Props wg0 = dns_props("wg0", "10.0.0.2, fd00::53", c.strict);
    client::Props wg1 = dns_props("wg1", "10.1.0.2", c.strict);
    // Split mode clears the strict settings only while no other tunnel is
    // registered: one of them may be strict.
    auto apply = [&](const std::string& iface, const std::string& servers, bool alone = true) {
      // The tunnel's adapter gets metric 1, and Windows prefers the lowest, so it goes ahead of
      // Ethernet with its 25. The flush comes last, after the new servers and rules are in place.
      Lines out = {set_servers(iface, servers), "Set-NetIPInterface -InterfaceAlias '" + iface + "' -InterfaceMetric 1"};
      if (c.strict) {
        out.push_back(strict_rule(servers));
        out.push_back(kStrictValues);
      }
      if (alone) out.insert(out.end(), c.policy.begin(), c.policy.end());
      out.push_back(kFlush);
      return out;
    };

    add_clientpack_dns(host.env(), wg0);
    // Every query runs before the first change; a snapshot taken later could record the tunnel's
    // own settings as the ones to restore. The order is the adapter list, then servers and metric
    // for each adapter, then the root rules.
    Lines first = {kAdapters,
                   "(Get-DnsClientServerAddress -InterfaceAlias 'Ethernet' -AddressFamily IPv4).ServerAddresses",
                   "(Get-NetIPInterface -InterfaceAlias 'Ethernet' -AddressFamily IPv4).InterfaceMetric",
                   "(Get-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -AddressFamily IPv4).ServerAddresses",
                   "(Get-NetIPInterface -InterfaceAlias 'Wi-Fi' -AddressFamily IPv4).InterfaceMetric",
                   kRules};
    Lines applied = apply("wg0", R"("10.0.0.2","fd00::53")");
    first.insert(first.end(), applied.begin(), applied.end());
    EXPECT_EQ(scripts(host), first);
    EXPECT_EQ(read_file(host.snapshot), kSnapshot);
    EXPECT_EQ(host.registry_content(), R"(["wg0"])");

    add_clientpack_dns(host.env(), wg1);
    // With wg0 registered and its adapter present, the second tunnel asks just whether wg0 exists.
    // None of the snapshot queries runs again, so the saved state stays the one from before both
    // tunnels.
    Lines second = {exists_query("wg0")};
    applied = apply("wg1", R"("10.1.0.2")", false);
    second.insert(second.end(), applied.begin(), applied.end());
    EXPECT_EQ(scripts(host), second);
    EXPECT_EQ(host.registry_content(), R"(["wg0", "wg1"])");

    // The first one down leaves the rule, the values and the snapshot.
    remove_clientpack_dns(host.env(), wg0);
    EXPECT_EQ(scripts(host), Lines{exists_query("wg1")});
    EXPECT_EQ(host.registry_content(), R"(["wg1"])");
    EXPECT_EQ(read_file(host.snapshot), kSnapshot);
    EXPECT_TRUE(host.log().has("info Tunnel(s) ['wg1'] still active — leaving DNS/NRPT in place"));
    host.drop_interface("wg0");

    remove_clientpack_dns(host.env(), wg1);
    // The tunnel's own rule and values go first, followed by a flush; only then are the saved
    // rules, servers and metrics put back, with a second flush at the end.
    Lines last = c.cleanup;
    Lines restore = {
        "try {   Add-DnsClientNrptRule -Namespace '.' -NameServers @(\"192.168.1.53\") -ErrorAction Stop } catch {} ; "
        "exit 0",
        exists_query("Ethernet"),
        "try { Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @(\"192.168.1.1\") -ErrorAction "
        "Stop } catch {} ; exit 0",
        exists_query("Wi-Fi"),
        "try { Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses -ErrorAction Stop } catch {} ; "
        "exit 0",
        exists_query("Ethernet"),
        "try { Set-NetIPInterface -InterfaceAlias 'Ethernet' -InterfaceMetric 25 -ErrorAction Stop } catch {} ; exit 0",
        kFlush};
    last.insert(last.end(), restore.begin(), restore.end());
    EXPECT_EQ(scripts(host), last);
    EXPECT_EQ(host.registry_content(), "[]");
    // The snapshot is deleted once used, so the next first tunnel up has to record the state
    // afresh.
    EXPECT_FALSE(host.has_snapshot());
  }
}

// The literal is meant for the inside of @(...): each address in double quotes, a comma without a
// space between them.
TEST(WindowsDns, ServerLiteral) {
  EXPECT_EQ(windows_server_list({"10.0.0.2", "fd00::53"}), R"("10.0.0.2","fd00::53")");
  EXPECT_EQ(windows_server_list({"10.0.0.2"}), R"("10.0.0.2")");
}

// The root rules as the system printed them.
TEST(WindowsDns, RuleSnapshot) {
  // An object is wrapped in an array and an array is kept as it is, even with an empty server
  // list. Empty output, text that isn't JSON, and valid JSON of another type such as 42 are all
  // stored as an empty array, so an odd answer doesn't stop the tunnel from coming up.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"NameServers":"10.9.9.9"})", R"([{"NameServers":"10.9.9.9"}])"},
      {R"([{"NameServers":["1.1.1.1"]},{"NameServers":[]}])", R"([{"NameServers":["1.1.1.1"]},{"NameServers":[]}])"},
      {"", "[]"},
      {"WARNING: not json", "[]"},
      {"42", "[]"},
  };
  for (const auto& [printed, stored] : cases) {
    DnsHost host("windows");
    host.runner.always(kRules, answer(printed));
    host.add_interface("wg0");
    client::Props props = dns_props("wg0", "10.0.0.2");
    add_clientpack_dns(host.env(), props);
    EXPECT_EQ(Json::parse(read_file(host.snapshot))["nrpt_rules"].dump(), stored) << printed;
  }
}

// The restore skips adapters that are gone, metrics that are not
// numbers, and entries whose servers or aliases may not go into a script.
TEST(WindowsDns, RestoreSkips) {
  DnsHost host("windows");
  host.add_interface("wg0");
  host.add_interface("Ethernet");
  host.add_interface("LAN 2");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  // Replaces the snapshot the apply has just written. The raw string needs the json delimiter
  // because the server "x')" contains a parenthesis followed by a double quote, which would end a
  // plain R"(...)" literal. JSON turns the \n in the last alias into a real line break.
  host.dir().write("dns_snapshot.json", R"json({
  "interfaces": {"Gone": ["10.1.1.1"], "Ethernet": ["10.2.2.2; Remove-Item C:\\"], "LAN 2": ["10.3.3.3"],
                 "Eth'x": ["10.4.4.4"], "Eth`x": [], "Eth\nx": []},
  "nrpt_rules": [{"NameServers": ["1.1.1.1", "x')"]}, {"NameServers": []}, {"Name": "n"}, {"NameServers": "9.9.9.9"}],
  "metrics": {"Gone": "5", "Ethernet": "", "LAN 2": "abc", "Eth'x": "7"}
})json");
  // Discards the scripts of the apply, so that the next expectation holds those of the removal
  // alone.
  scripts(host);
  remove_clientpack_dns(host.env(), props);
  EXPECT_EQ(scripts(host),
            (Lines{kFlush,
                   "try {   Add-DnsClientNrptRule -Namespace '.' -NameServers @(\"9.9.9.9\") -ErrorAction Stop } catch "
                   "{} ; exit 0",
                   exists_query("Gone"), exists_query("LAN 2"),
                   "try { Set-DnsClientServerAddress -InterfaceAlias 'LAN 2' -ServerAddresses @(\"10.3.3.3\") "
                   "-ErrorAction Stop } catch {} ; exit 0",
                   exists_query("Gone"), kFlush}));
}

// Aliases are placed inside single-quoted PowerShell text, where a quote would end the literal.
// The refused names must be absent from the snapshot queries too, not just from the scripts that
// change something.
TEST(WindowsDns, RefusedAdapterAliasesNeverReachAScript) {
  DnsHost host("windows");
  host.runner.always(kAdapters, answer("Eth'ernet\nWi`Fi\nLAN\n"));
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  add_clientpack_dns(host.env(), props);
  for (const std::string& script : scripts(host)) {
    EXPECT_EQ(script.find("Eth'ernet"), std::string::npos) << script;
    EXPECT_EQ(script.find("Wi`Fi"), std::string::npos) << script;
  }
  // Refusing two names must not lose the third: LAN is still recorded in the snapshot.
  EXPECT_NE(read_file(host.snapshot).find("\"LAN\""), std::string::npos);
  // A refused alias counts as an adapter that doesn't exist.
  EXPECT_FALSE(windows_interface_exists(host.env(), "a'b"));
}

TEST(WindowsDns, MissingSnapshotIsLogged) {
  DnsHost host("windows");
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2", true);
  add_clientpack_dns(host.env(), props);
  // Removed while the tunnel is up, so the removal finds itself last out with nothing to restore
  // from.
  std::filesystem::remove(host.snapshot);
  scripts(host);
  remove_clientpack_dns(host.env(), props);
  // The strict settings still go without a snapshot, since removing them needs no saved state. The
  // run ends at the first flush; the second one belongs to a restore.
  EXPECT_EQ(scripts(host), (Lines{kRemoveRule, kRemoveValues, kFlush}));
  EXPECT_TRUE(host.log().has("warning No Windows DNS snapshot found — cannot restore previous system state"));
}

// No tunnel is registered and nothing was applied beforehand, so the mode in the props alone
// decides whether the strict settings are removed. The flush runs either way.
TEST(WindowsDns, StartupCleanup) {
  const std::pair<bool, Lines> cases[] = {
      {true, {kRemoveRule, kRemoveValues, kFlush}},
      {false, {kFlush}},
  };
  for (const auto& [strict, expected] : cases) {
    DnsHost host("windows");
    client::Props props = dns_props("wg0", "10.0.0.2", strict);
    cleanup_dns_windows(host.env(), props);
    EXPECT_EQ(scripts(host), expected);
  }
}

// Another connection registered and up keeps its strict settings: the
// start-up clean-up and a split-mode apply leave them; once it is gone,
// they are orphans and go.
TEST(WindowsDns, LiveTunnelKeepsItsStrictSettings) {
  DnsHost host("windows");
  windows_host(host);
  host.add_interface("wg1");
  host.add_interface("wg0");
  // Writes the registry directly, so wg1 counts as active without having been applied in this
  // test.
  host.dir().write("active_tunnels.json", R"(["wg1"])");
  client::Props props = dns_props("wg0", "10.0.0.2", true);
  cleanup_dns_windows(host.env(), props);
  // The props are strict and would on their own bring both removals, as in StartupCleanup. The
  // live wg1 holds them back, and the cache is flushed all the same.
  EXPECT_EQ(scripts(host), (Lines{exists_query("wg1"), kFlush}));
  EXPECT_TRUE(host.log().has("info Tunnel(s) ['wg1'] still active — leaving DNS/NRPT in place"));

  client::Props split = dns_props("wg0", "10.0.0.2", false);
  add_clientpack_dns(host.env(), split);
  Lines applied = scripts(host);
  EXPECT_FALSE(dnstest::has_line(applied, kSplitPolicy));
  EXPECT_FALSE(dnstest::has_line(applied, kRemoveRule));

  host.drop_interface("wg1");
  // The split apply above has registered wg0, whose adapter still exists, so the registry is set
  // back to wg1 alone. A registered name whose adapter is gone no longer counts as active, and the
  // clean-up goes ahead.
  host.dir().write("active_tunnels.json", R"(["wg1"])");
  cleanup_dns_windows(host.env(), props);
  EXPECT_EQ(scripts(host), (Lines{exists_query("wg1"), kRemoveRule, kRemoveValues, kFlush}));
}

// The registry text lacks its closing bracket. Reading it as empty would make a tunnel believe it
// is alone and undo settings that another one still uses, so both up and down throw instead.
TEST(WindowsDns, BrokenRegistryFails) {
  DnsHost host("windows");
  host.dir().write("active_tunnels.json", "[\"wg0\"");
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2");
  EXPECT_THROW(add_clientpack_dns(host.env(), props), std::runtime_error);
  EXPECT_THROW(remove_clientpack_dns(host.env(), props), std::runtime_error);
}

// Strict mode writes settings that outlive a reboot (the tagged NRPT rule
// and the two registry values): they are journalled first, and after a
// power cut the next command takes them out unless another tunnel is
// still registered; then the entry stays until the last tunnel leaves.
TEST(WindowsDns, StrictSettingsAreJournalledAndUndoneAfterAPowerCut) {
  for (bool other_tunnel_up : {false, true}) {
    SCOPED_TRACE(other_tunnel_up ? "another tunnel up" : "alone");
    DnsHost host("windows");
    windows_host(host);
    host.add_interface("wg0");
    client::Props props = dns_props("wg0", "10.0.0.2", true);
    // The name forms the journal file's name, here office.windows_dns.json.
    props.set("name", "office");
    add_clientpack_dns(host.env(), props);
    const std::string entry = journal_folder(host.env()) + "/office.windows_dns.json";
    ASSERT_TRUE(std::filesystem::exists(entry));
    if (other_tunnel_up) {
      host.add_interface("wg1");
      client::Props other = dns_props("wg1", "10.1.0.2", true);
      other.set("name", "lab");
      add_clientpack_dns(host.env(), other);
    }
    // The power cut: the runtime ran in an earlier boot, its adapter is gone.
    Record written = Record::parse(read_file(entry));
    // A changed boot id makes the entry look as if it was written before the last start; together
    // with the dropped adapter this stands for the power cut.
    written["boot_id"] = "earlier-boot";
    // The temporary stream closes at the end of this statement, so the new text is on disk before
    // the recovery reads it.
    std::ofstream(entry, std::ios::trunc) << written.dump();
    host.drop_interface("wg0");
    host.take_invocations();

    recover_host_changes(host.env());
    Lines run = scripts(host);
    bool removed_rule = std::find(run.begin(), run.end(), kRemoveRule) != run.end();
    bool removed_values = std::find(run.begin(), run.end(), kRemoveValues) != run.end();
    // Alone, the recovery removes rule and values, deletes the entry and empties the registry.
    // With wg1 up it just takes wg0 off the registry and keeps the entry, so the strict settings
    // can still be undone later.
    EXPECT_EQ(removed_rule, !other_tunnel_up);
    EXPECT_EQ(removed_values, !other_tunnel_up);
    EXPECT_EQ(std::filesystem::exists(entry), other_tunnel_up);
    EXPECT_EQ(host.registry_content(), other_tunnel_up ? "[\"wg1\"]" : "[]");
  }
}

// The strict rule and values outlive every tunnel unless the last one out
// removes them: it does whenever any tunnel set them, whatever its own
// mode, and the strict tunnel's journal entry stays until then.
TEST(WindowsDns, TheLastTunnelOutRemovesWhatAStrictOneSet) {
  struct Case {
    std::string name;
    bool strict_first;
  };
  const Case cases[] = {{"strict then split", true}, {"split then strict", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsHost host("windows");
    windows_host(host);
    host.add_interface("wg0");
    host.add_interface("wg1");
    client::Props strict = dns_props("wg0", "10.0.0.2", true);
    strict.set("name", "office");
    client::Props split = dns_props("wg1", "10.1.0.2", false);
    split.set("name", "lab");
    const std::string entry = journal_folder(host.env()) + "/office.windows_dns.json";
    add_clientpack_dns(host.env(), c.strict_first ? strict : split);
    add_clientpack_dns(host.env(), c.strict_first ? split : strict);
    // Holds the scripts of both applies, whichever order they ran in.
    Lines up = scripts(host);
    EXPECT_TRUE(dnstest::has_line(up, strict_rule("\"10.0.0.2\"")));
    EXPECT_TRUE(dnstest::has_line(up, kStrictValues));
    // The split tunnel that comes second leaves the strict one's settings.
    EXPECT_EQ(dnstest::has_line(up, kSplitPolicy), !c.strict_first);
    ASSERT_TRUE(std::filesystem::exists(entry));

    // The strict tunnel leaves first: its settings stay, and its entry.
    remove_clientpack_dns(host.env(), strict);
    Lines first_out = scripts(host);
    EXPECT_FALSE(dnstest::has_line(first_out, kRemoveRule));
    EXPECT_FALSE(dnstest::has_line(first_out, kRemoveValues));
    EXPECT_TRUE(std::filesystem::exists(entry));

    // The split tunnel is the last out: it removes them.
    remove_clientpack_dns(host.env(), split);
    Lines last_out = scripts(host);
    // In TwoTunnels a split tunnel that leaves last merely flushes, because the other one was
    // split as well. Here the same mode must remove both settings, since a strict tunnel had set
    // them.
    EXPECT_TRUE(dnstest::has_line(last_out, kRemoveRule)) << ::testing::PrintToString(last_out);
    EXPECT_TRUE(dnstest::has_line(last_out, kRemoveValues));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(host.has_snapshot());
  }
}

// Without its journal entry no strict rule or value is set (the servers on
// the tunnel's own adapter are, which go with it); the record names the
// problem.
TEST(WindowsDns, NoStrictSettingsWithoutTheirJournalEntry) {
  DnsHost host("windows");
  windows_host(host);
  host.add_interface("wg0");
  // Puts a plain file where the state folder should be, so the journal entry can't be written.
  std::ofstream(host.env().get_text("STATE_DIR")) << "not a folder";
  const std::string record = host.dir().write("connection.office", "status:connecting");
  // Points the environment at a connection record, which is where the problem line checked below
  // is expected.
  host.env().state_file = record;
  client::Props props = dns_props("wg0", "10.0.0.2", true);
  props.set("name", "office");
  add_clientpack_dns(host.env(), props);
  Lines run = scripts(host);
  EXPECT_TRUE(dnstest::has_line(run, set_servers("wg0", "\"10.0.0.2\"")));
  EXPECT_FALSE(dnstest::has_line(run, strict_rule("\"10.0.0.2\"")));
  EXPECT_FALSE(dnstest::has_line(run, kStrictValues));
  EXPECT_EQ(host.log().at("error").size(), 1u) << host.log().text();
  // The leading line break in the search text requires the problem to start its own line after the
  // existing status.
  EXPECT_NE(read_file(record).find("\nproblem:The strict DNS settings left unchanged - "), std::string::npos)
      << read_file(record);
}

// Split mode writes nothing that outlives a reboot: no entry.
TEST(WindowsDns, SplitModeWritesNoJournalEntry) {
  DnsHost host("windows");
  windows_host(host);
  host.add_interface("wg0");
  client::Props props = dns_props("wg0", "10.0.0.2", false);
  props.set("name", "office");
  add_clientpack_dns(host.env(), props);
  EXPECT_FALSE(std::filesystem::exists(journal_folder(host.env()) + "/office.windows_dns.json"));
}

}  // namespace
}  // namespace kestrel::net
