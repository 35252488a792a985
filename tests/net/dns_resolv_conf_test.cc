/*
 * Checks the text functions that put tunnel DNS blocks into a resolv.conf and take them out again,
 * working on strings without touching a file. A block is a marker line naming the interface, mode
 * and servers, followed by one nameserver line per server, and composing puts blocks ahead of the
 * host's own text. Set and remove edit one tunnel's block, and undo returns the content to write
 * back with a flag for changes made by others. The original is passed along because strict mode
 * drops host nameserver lines that the composed text cannot give back.
 */
#include "net/dns_resolv_conf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrel::net {
namespace {

// The text has servers on both sides of the search line, a tab as separator and a last line
// without a newline, all of which must survive a round trip.
const std::string kHost = "# generated\nnameserver 192.168.1.1\nsearch lan\nnameserver\t192.168.1.2\noptions edns0";

TEST(ResolvConf, Compose) {
  struct Case {
    std::string name;
    std::string base;
    ResolvConfDns dns;
    std::string composed;
  };
  // A server line has nameserver at its very start, followed by a space or tab. Strict mode
  // therefore drops both server lines of kHost but keeps the commented, the longer-worded and the
  // indented look-alikes.
  const Case cases[] = {
      {"split keeps the host's servers after the tunnel's", kHost, {"wg0", {"10.0.0.2", "fd00::53"}, false},
       "# Managed by kestrel for wg0 (split DNS: 10.0.0.2 fd00::53)\nnameserver 10.0.0.2\nnameserver fd00::53\n" +
           kHost},
      {"strict drops every host server line", kHost, {"wg0", {"10.0.0.2"}, true},
       "# Managed by kestrel for wg0 (strict DNS: 10.0.0.2)\nnameserver 10.0.0.2\n# generated\nsearch lan\n"
       "options edns0"},
      {"empty base", "", {"wg1", {"10.0.0.2"}, true},
       "# Managed by kestrel for wg1 (strict DNS: 10.0.0.2)\nnameserver 10.0.0.2\n"},
      {"comments and look-alikes are no server lines", "#nameserver 1.1.1.1\nnameservers 2.2.2.2\n nameserver 3.3.3.3\n",
       {"wg0", {"10.0.0.2"}, true},
       "# Managed by kestrel for wg0 (strict DNS: 10.0.0.2)\nnameserver 10.0.0.2\n#nameserver 1.1.1.1\n"
       "nameservers 2.2.2.2\n nameserver 3.3.3.3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_resolv_conf(c.base, c.dns), c.composed) << c.name;
}

TEST(ResolvConf, Marker) {
  for (bool strict : {true, false}) {
    ResolvConfDns dns{"wg-x.1", {"10.0.0.2", "fd00::53"}, strict};
    // Writing and parsing must agree, since a block is recognised by its marker; the added newline
    // shows that a line with its ending is accepted.
    auto parsed = parse_resolv_conf_marker(resolv_conf_marker(dns) + "\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->iface, dns.iface);
    EXPECT_EQ(parsed->servers, dns.servers);
    EXPECT_EQ(parsed->strict, strict);
  }
  for (const char* line : {"# Managed by kestrel for wg0", "# Managed by kestrel for wg0 (loose DNS: 1.1.1.1)",
                           "nameserver 10.0.0.2", "# Managed by someone for wg0 (split DNS: 1.1.1.1)"}) {
    EXPECT_FALSE(parse_resolv_conf_marker(line)) << line;
  }
}

TEST(ResolvConf, UndoUnchangedGivesTheOriginalBack) {
  // An empty text, a missing last newline, blank lines and CRLF endings must come back byte for
  // byte, even where strict mode had removed a server line.
  const std::string originals[] = {kHost, "", "nameserver 1.1.1.1", "\n\n", "search a\r\nnameserver 1.1.1.1\r\n"};
  for (const std::string& original : originals) {
    for (bool strict : {true, false}) {
      std::string written = compose_resolv_conf(original, {"wg0", {"10.0.0.2"}, strict});
      ResolvConfUndo undo = undo_resolv_conf(written, original);
      EXPECT_EQ(undo.content, original);
      EXPECT_FALSE(undo.changed_by_others);
    }
  }
}

TEST(ResolvConf, UndoAfterOthersChangedIt) {
  const std::string split = compose_resolv_conf(kHost, {"wg0", {"10.0.0.2"}, false});
  const std::string strict = compose_resolv_conf(kHost, {"wg0", {"10.0.0.2"}, true});
  struct Case {
    std::string name;
    std::string current;
    std::optional<std::string> original;
    std::string content;
    bool changed;
  };
  const Case cases[] = {
      {"rewritten without our lines", "nameserver 9.9.9.9\n", kHost, "nameserver 9.9.9.9\n", true},
      {"never written", kHost, kHost, kHost, false},
      {"line appended (split)", split + "\noptions rotate\n", kHost, kHost + "\noptions rotate\n", true},
      {"line appended (strict): the host's servers come back where ours were", strict + "\noptions rotate\n", kHost,
       "nameserver 192.168.1.1\nnameserver\t192.168.1.2\n# generated\nsearch lan\noptions edns0\noptions rotate\n",
       true},
      {"our server line edited by hand is kept", split.substr(0, split.find("nameserver 10.0.0.2")) +
                                                     "nameserver 10.0.0.9\n" + kHost,
       kHost, "nameserver 10.0.0.9\n" + kHost, true},
      {"original unknown, unchanged", split, std::nullopt, kHost, false},
      {"original unknown, our lines changed",
       split.substr(0, split.find("nameserver 10.0.0.2")) + "nameserver 10.0.0.9\n" + kHost, std::nullopt,
       "nameserver 10.0.0.9\n" + kHost, true},
  };
  for (const auto& c : cases) {
    ResolvConfUndo undo = undo_resolv_conf(c.current, c.original);
    EXPECT_EQ(undo.content, c.content) << c.name;
    EXPECT_EQ(undo.changed_by_others, c.changed) << c.name;
  }
}

// Blocks of several tunnels: each comes and goes on its own.
const ResolvConfDns kA{"wg0", {"10.0.0.2"}, false};
const ResolvConfDns kB{"wg1", {"10.1.0.2", "10.1.0.3"}, false};
const ResolvConfDns kStrictA{"wg0", {"10.0.0.2"}, true};

TEST(ResolvConf, SetBlock) {
  struct Case {
    std::string name;
    std::string current;
    ResolvConfDns dns;
    KeepBlock keep;
    std::string after;
  };
  const Case cases[] = {
      {"first block", kHost, kA, {}, compose_resolv_conf(kHost, kA)},
      {"second block after the first", compose_resolv_conf(kHost, kA), kB, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB})},
      {"same block again changes nothing", compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB}), kA, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB})},
      {"new servers in place of the old", compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB}),
       ResolvConfDns{"wg0", {"10.0.0.9"}, false}, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{{"wg0", {"10.0.0.9"}, false}, kB})},
      {"a strict block drops the host's servers", compose_resolv_conf(kHost, kB), kStrictA, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kB, kStrictA})},
      {"blocks of tunnels that are gone go", compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kStrictA, kB}), kB,
       [](const std::string& iface) { return iface == "wg1"; }, compose_resolv_conf(kHost, kB)},
  };
  for (const auto& c : cases) EXPECT_EQ(set_resolv_conf_block(c.current, kHost, c.dns, c.keep), c.after) << c.name;
}

TEST(ResolvConf, RemoveBlock) {
  const std::string both = compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB});
  const std::string strict_and_split = compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kStrictA, kB});
  struct Case {
    std::string name;
    std::string current;
    std::string iface;
    KeepBlock keep;
    std::string after;
    bool changed;
  };
  // The host's servers follow the blocks that remain: taking strict wg0 out restores them, taking
  // split wg1 out leaves them dropped. Removing or pruning our own blocks does not set the flag;
  // the appended option and the rewritten file do.
  const Case cases[] = {
      {"the later leaves first", both, "wg1", {}, compose_resolv_conf(kHost, kA), false},
      {"the earlier leaves first", both, "wg0", {}, compose_resolv_conf(kHost, kB), false},
      {"the strict one leaves: the host's servers come back", strict_and_split, "wg0", {},
       compose_resolv_conf(kHost, kB), false},
      {"the split one leaves: the strict one keeps them out", strict_and_split, "wg1", {},
       compose_resolv_conf(kHost, kStrictA), false},
      {"the last leaves: the original", compose_resolv_conf(kHost, kB), "wg1", {}, kHost, false},
      {"a tunnel without a block: nothing changes", compose_resolv_conf(kHost, kB), "wg7", {},
       compose_resolv_conf(kHost, kB), false},
      {"the others' blocks go too when they are gone", both, "wg1", [](const std::string&) { return false; }, kHost,
       false},
      {"an option added meanwhile stays", both + "\noptions rotate\n", "wg0", {},
       compose_resolv_conf(kHost + "\noptions rotate\n", kB), true},
      {"undone already, file changed since: kept as it is", "nameserver 9.9.9.9\n", "wg0", {},
       "nameserver 9.9.9.9\n", true},
  };
  for (const auto& c : cases) {
    ResolvConfUndo undo = remove_resolv_conf_block(c.current, kHost, c.iface, c.keep);
    EXPECT_EQ(undo.content, c.after) << c.name;
    EXPECT_EQ(undo.changed_by_others, c.changed) << c.name;
  }
}

TEST(ResolvConf, Blocks) {
  // Blocks are read back in file order, and a text without markers gives an empty list.
  auto blocks = resolv_conf_blocks(compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kStrictA, kB}));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].iface, "wg0");
  EXPECT_TRUE(blocks[0].strict);
  EXPECT_EQ(blocks[1].servers, kB.servers);
  EXPECT_TRUE(resolv_conf_blocks(kHost).empty());
}

}  // namespace
}  // namespace kestrel::net
