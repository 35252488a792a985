/*
 * Checks the functions that put tunnels' DNS servers into the text of a resolv.conf and take them
 * out again, working on strings alone. Composing puts one marked block per tunnel before the
 * host's text; parsing splits such a text back into blocks and host part, and the set and remove
 * functions change a single tunnel's block. The rule behind most cases is that the host's own text
 * comes back byte for byte. In strict mode the host's server lines are hidden behind a comment
 * prefix, and in split mode one of them has to stay within the three that the resolver reads.
 */
#include "net/resolv_conf_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrel::net {
namespace {

// Has the points that are easy to lose on the way back: a tab after one "nameserver", server lines
// with another line between them, and no final line break.
const std::string kHost = "# generated\nnameserver 192.168.1.1\nsearch lan\nnameserver\t192.168.1.2\noptions edns0";

std::string block(const std::string& iface, const std::string& mode, const std::vector<std::string>& servers) {
  std::string out = "# Managed by kestrel for " + iface + " (" + mode + " DNS:";
  for (const std::string& s : servers) out += " " + s;
  out += ")\n";
  for (const std::string& s : servers) out += "nameserver " + s + "\n";
  return out + "# End of kestrel's lines for " + iface + "\n";
}

// Stands in front of a hidden line, which follows unchanged, tab included. Cutting the prefix off
// therefore restores the line exactly and in its old place.
const std::string kHidden = "# Hidden by kestrel while strict DNS is on: ";

TEST(ResolvConf, Compose) {
  struct Case {
    std::string name;
    std::string base;
    ResolvConfDns dns;
    std::string composed;
  };
  // Strict mode hides only lines that begin with the word "nameserver" followed by a blank or tab.
  // A comment, the longer word "nameservers" and a line indented by a space are left as they are.
  const Case cases[] = {
      {"split keeps the host's servers after the tunnel's", kHost, {"wg0", {"10.0.0.2", "fd00::53"}, false},
       block("wg0", "split", {"10.0.0.2", "fd00::53"}) + kHost},
      {"strict hides every host server line where it stands", kHost, {"wg0", {"10.0.0.2"}, true},
       block("wg0", "strict", {"10.0.0.2"}) + "# generated\n" + kHidden + "nameserver 192.168.1.1\nsearch lan\n" +
           kHidden + "nameserver\t192.168.1.2\noptions edns0"},
      {"empty base", "", {"wg1", {"10.0.0.2"}, true}, block("wg1", "strict", {"10.0.0.2"})},
      {"comments and look-alikes are no server lines", "#nameserver 1.1.1.1\nnameservers 2.2.2.2\n nameserver 3.3.3.3\n",
       {"wg0", {"10.0.0.2"}, true},
       block("wg0", "strict", {"10.0.0.2"}) + "#nameserver 1.1.1.1\nnameservers 2.2.2.2\n nameserver 3.3.3.3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_resolv_conf(c.base, c.dns), c.composed) << c.name;
}

TEST(ResolvConf, Marker) {
  for (bool strict : {true, false}) {
    ResolvConfDns dns{"wg-x.1", {"10.0.0.2", "fd00::53"}, strict};
    // Writes a marker and reads it back, so the two functions have to agree on the format; the
    // line break shows that a whole line from the file can be passed in.
    auto parsed = parse_resolv_conf_marker(resolv_conf_marker(dns) + "\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->iface, dns.iface);
    EXPECT_EQ(parsed->servers, dns.servers);
    EXPECT_EQ(parsed->strict, strict);
  }
  // Refused are a marker without mode and servers, one with an unknown mode, an ordinary server
  // line and a marker with another owner. Such lines belong to the host and must not be taken for
  // a block.
  for (const char* line : {"# Managed by kestrel for wg0", "# Managed by kestrel for wg0 (loose DNS: 1.1.1.1)",
                           "nameserver 10.0.0.2", "# Managed by someone for wg0 (split DNS: 1.1.1.1)"}) {
    EXPECT_FALSE(parse_resolv_conf_marker(line)) << line;
  }
}

// Whatever the host's file looks like, taking kestrel's lines out gives it
// back byte for byte, in either mode and with several blocks.
TEST(ResolvConf, UndoUnchangedGivesTheOriginalBack) {
  const std::string originals[] = {kHost,
                                   "",
                                   "nameserver 1.1.1.1",
                                   "\n\n",
                                   "search a\r\nnameserver 1.1.1.1\r\n",
                                   "# a comment\nnameserver 127.0.0.2",
                                   "nameserver 1.1.1.1\nnameserver 1.0.0.1\nnameserver 8.8.8.8\n"};
  // One block in each mode, three split blocks, and a split block followed by a strict one, where
  // the strict one alone decides that the host's servers are hidden.
  const std::vector<std::vector<ResolvConfDns>> layouts = {
      {{"wg0", {"10.0.0.2"}, false}},
      {{"wg0", {"10.0.0.2"}, true}},
      {{"wg0", {"10.0.0.2", "10.0.0.3"}, false}, {"wg1", {"10.1.0.2"}, false}, {"wg2", {"10.2.0.2"}, false}},
      {{"wg0", {"10.0.0.2"}, false}, {"wg1", {"10.1.0.2"}, true}},
  };
  for (const std::string& original : originals) {
    for (const auto& blocks : layouts) {
      std::string written = compose_resolv_conf(original, blocks);
      ResolvConfParts parts = parse_resolv_conf(written);
      EXPECT_EQ(parts.host, original) << written;
      EXPECT_EQ(parts.blocks.size(), blocks.size()) << written;
      // The undo gets the original only to compare with; as nobody else has changed the text, it
      // must report no change by others.
      ResolvConfUndo undo = undo_resolv_conf(written, original);
      EXPECT_EQ(undo.content, original);
      EXPECT_FALSE(undo.changed_by_others);
    }
  }
}

// Only kestrel's own lines go: the host's lines stay where they are, also
// those that look like a tunnel's.
TEST(ResolvConf, OnlyKestrelsLinesGo) {
  const std::string host_with_tunnel_server = "# host\nnameserver 198.18.1.1\n";
  // The second server is also the host's own, so the same address stands in the text twice and
  // only the copy inside the block may go.
  const ResolvConfDns tunnel{"wg0", {"100.64.0.53", "198.18.1.1"}, false};
  // kHost ends without a line break, so the lines appended in the cases below begin with one;
  // otherwise they would run into "options edns0".
  const std::string split = compose_resolv_conf(kHost, {"wg0", {"10.0.0.2"}, false});
  const std::string strict = compose_resolv_conf(kHost, {"wg0", {"10.0.0.2"}, true});
  struct Case {
    std::string name;
    std::string current;
    std::string after;
  };
  const Case cases[] = {
      {"the host's server in the tunnel's list stays", compose_resolv_conf(host_with_tunnel_server, tunnel),
       host_with_tunnel_server},
      {"the same, in strict mode", compose_resolv_conf(host_with_tunnel_server, {"wg0", tunnel.servers, true}),
       host_with_tunnel_server},
      {"a line appended after the block stays (split)", split + "\noptions rotate\n", kHost + "\noptions rotate\n"},
      {"an administrator's line appended while strict stays, the host's servers come back in place",
       strict + "\nnameserver 9.9.9.9\n", kHost + "\nnameserver 9.9.9.9\n"},
      {"a line above the blocks stays", "options rotate\n" + split, "options rotate\n" + kHost},
      {"an old block without end mark: its server lines only, in order",
       "# Managed by kestrel for wg0 (split DNS: 100.64.0.53 198.18.1.1)\nnameserver 100.64.0.53\n"
       "nameserver 198.18.1.1\nnameserver 198.18.1.1\n",
       "nameserver 198.18.1.1\n"},
      {"an old block whose server line was edited: that line stays",
       "# Managed by kestrel for wg0 (split DNS: 10.0.0.2)\nnameserver 10.0.0.9\n" + kHost,
       "nameserver 10.0.0.9\n" + kHost},
      {"no kestrel line at all: unchanged", kHost, kHost},
  };
  for (const auto& c : cases) {
    // Without an original the result can only come from the text itself, which shows that the
    // host's lines are not restored from a saved copy.
    EXPECT_EQ(remove_resolv_conf_block(c.current, std::nullopt, "wg0").content, c.after) << c.name;
  }
}

// The flag tells whether the text without kestrel's lines differs from the original. Without an
// original there is nothing to compare, so it is false even though a line was added.
TEST(ResolvConf, ChangedByOthers) {
  const std::string split = compose_resolv_conf(kHost, {"wg0", {"10.0.0.2"}, false});
  EXPECT_FALSE(undo_resolv_conf(split, kHost).changed_by_others);
  EXPECT_TRUE(undo_resolv_conf(split + "options rotate\n", kHost).changed_by_others);
  EXPECT_TRUE(undo_resolv_conf("nameserver 9.9.9.9\n", kHost).changed_by_others);
  EXPECT_FALSE(undo_resolv_conf(split + "options rotate\n", std::nullopt).changed_by_others);
}

// Blocks of several tunnels: each comes and goes on its own.
const ResolvConfDns kA{"wg0", {"10.0.0.2"}, false};
const ResolvConfDns kB{"wg1", {"10.1.0.2", "10.1.0.3"}, false};
// The same interface as kA, so in a file the two would replace each other and not stand side by
// side.
const ResolvConfDns kStrictA{"wg0", {"10.0.0.2"}, true};

TEST(ResolvConf, SetBlock) {
  struct Case {
    std::string name;
    std::string current;
    ResolvConfDns dns;
    // Says by interface name which of the other tunnels' blocks are to stay; left empty, it keeps
    // them all.
    KeepBlock keep;
    std::string after;
  };
  // A tunnel has one block: a new set replaces it where it stands, and a tunnel without one gets
  // its block after the others. Order matters because the resolver reads from the top. When the
  // strict wg0 is dropped through keep, no strict block remains, so the host's servers also become
  // visible again.
  const Case cases[] = {
      {"first block", kHost, kA, {}, compose_resolv_conf(kHost, kA)},
      {"second block after the first", compose_resolv_conf(kHost, kA), kB, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB})},
      {"same block again changes nothing", compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB}), kA, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB})},
      {"new servers in place of the old", compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB}),
       ResolvConfDns{"wg0", {"10.0.0.9"}, false}, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{{"wg0", {"10.0.0.9"}, false}, kB})},
      {"a strict block hides the host's servers", compose_resolv_conf(kHost, kB), kStrictA, {},
       compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kB, kStrictA})},
      {"blocks of tunnels that are gone go", compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kStrictA, kB}), kB,
       [](const std::string& iface) { return iface == "wg1"; }, compose_resolv_conf(kHost, kB)},
      {"an old block without end mark is rewritten with one",
       "# Managed by kestrel for wg0 (split DNS: 10.0.0.2)\nnameserver 10.0.0.2\n" + kHost, kA, {},
       compose_resolv_conf(kHost, kA)},
  };
  for (const auto& c : cases) EXPECT_EQ(set_resolv_conf_block(c.current, kHost, c.dns, c.keep), c.after) << c.name;
}

// The host's servers stay hidden as long as one strict block remains. From strict wg0 and split
// wg1, removing wg0 brings them back, while removing wg1 leaves them hidden.
TEST(ResolvConf, RemoveBlock) {
  const std::string both = compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kA, kB});
  const std::string strict_and_split = compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kStrictA, kB});
  struct Case {
    std::string name;
    std::string current;
    std::string iface;
    KeepBlock keep;
    std::string after;
    // Compares the host's part alone, so blocks of other tunnels that stay or go do not count as a
    // change.
    bool changed;
  };
  const Case cases[] = {
      {"the later leaves first", both, "wg1", {}, compose_resolv_conf(kHost, kA), false},
      {"the earlier leaves first", both, "wg0", {}, compose_resolv_conf(kHost, kB), false},
      {"the strict one leaves: the host's servers come back", strict_and_split, "wg0", {},
       compose_resolv_conf(kHost, kB), false},
      {"the split one leaves: the strict one keeps them hidden", strict_and_split, "wg1", {},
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
    // The original serves for the comparison and not as the result: in the last case the text has
    // no block left and differs from kHost, and it is kept while the change is reported.
    ResolvConfUndo undo = remove_resolv_conf_block(c.current, kHost, c.iface, c.keep);
    EXPECT_EQ(undo.content, c.after) << c.name;
    EXPECT_EQ(undo.changed_by_others, c.changed) << c.name;
  }
}

TEST(ResolvConf, Blocks) {
  auto blocks = resolv_conf_blocks(compose_resolv_conf(kHost, std::vector<ResolvConfDns>{kStrictA, kB}));
  // An assertion, since the lines below index both blocks, which come in the order of the text.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].iface, "wg0");
  EXPECT_TRUE(blocks[0].strict);
  EXPECT_EQ(blocks[1].servers, kB.servers);
  EXPECT_TRUE(resolv_conf_blocks(kHost).empty());
}

// The "nameserver" addresses of a text, in order.
std::vector<std::string> servers_of(const std::string& content) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = content.find("nameserver", at)) != std::string::npos) {
    // Counts the word only at the start of a line, which leaves out the lines hidden behind
    // kestrel's prefix.
    if (at == 0 || content[at - 1] == '\n') {
      size_t start = content.find_first_not_of(" \t", at + 10);
      // On a last line without a line break the search gives npos; the length is then larger than
      // the rest, and substr stops at the end of the text.
      out.push_back(content.substr(start, content.find_first_of(" \t\r\n", start) - start));
    }
    // Moves past the ten letters of the word whether it counted or not, or the search would find
    // the same place again.
    at += 10;
  }
  return out;
}

std::vector<ResolvConfDns> tunnels(const std::vector<size_t>& server_counts) {
  std::vector<ResolvConfDns> out;
  for (size_t i = 0; i < server_counts.size(); ++i) {
    ResolvConfDns dns{"wg" + std::to_string(i), {}, false};
    for (size_t k = 0; k < server_counts[i]; ++k) {
      dns.servers.push_back("10." + std::to_string(i) + ".0." + std::to_string(k + 2));
    }
    out.push_back(dns);
  }
  return out;
}

// The resolver reads three "nameserver" lines: in split mode the host's
// first server stays among them however many tunnels are up, and the
// tunnels whose servers fall after them are named.
TEST(ResolvConf, HostServerWithinTheResolversReach) {
  const std::string host = "# dhcp\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n";
  struct Case {
    std::string name;
    std::vector<size_t> counts;
    std::vector<std::string> first_three;
    // Tunnels with at least one server after the third place.
    std::vector<std::string> beyond;
  };
  // A copy of the host's first server is added only when its own line would come fourth or later.
  // With counts {1, 2}, wg0 takes one place and wg1 needs two, so the copy goes between them as
  // second; wg1's second server becomes fourth and wg1 is reported. With {3} one block would fill
  // all places, so the copy goes before it.
  const Case cases[] = {
      {"one tunnel: the host's own line is second", {1}, {"10.0.0.2", "192.168.1.1", "192.168.1.2"}, {}},
      {"two servers: the host's own line is third", {1, 1}, {"10.0.0.2", "10.1.0.2", "192.168.1.1"}, {}},
      {"three tunnels: a copy is third", {1, 1, 1}, {"10.0.0.2", "10.1.0.2", "192.168.1.1"}, {"wg2"}},
      {"ten tunnels", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {"10.0.0.2", "10.1.0.2", "192.168.1.1"},
       {"wg2", "wg3", "wg4", "wg5", "wg6", "wg7", "wg8", "wg9"}},
      {"a first tunnel of two servers, then one", {2, 1}, {"10.0.0.2", "10.0.0.3", "192.168.1.1"}, {"wg1"}},
      {"one server, then two: the copy before the block it would not fit beside",
       {1, 2},
       {"10.0.0.2", "192.168.1.1", "10.1.0.2"},
       {"wg1"}},
      {"a first tunnel of three servers: the copy comes first", {3}, {"192.168.1.1", "10.0.0.2", "10.0.0.3"},
       {"wg0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResolvConfDns> blocks = tunnels(c.counts);
    std::string composed = compose_resolv_conf(host, blocks);
    std::vector<std::string> servers = servers_of(composed);
    // An assertion, because the next line steps three places from the start.
    ASSERT_GE(servers.size(), 3u) << composed;
    EXPECT_EQ(std::vector<std::string>(servers.begin(), servers.begin() + 3), c.first_three) << composed;
    EXPECT_EQ(resolv_conf_beyond_reach(host, blocks), c.beyond);
    // The copy is kestrel's: it goes with the blocks.
    EXPECT_EQ(parse_resolv_conf(composed).host, host);
    ResolvConfParts parts = parse_resolv_conf(composed);
    EXPECT_EQ(parts.blocks.size(), blocks.size());
    // A text is parsed and composed again whenever a block changes, so the copy must not pile up
    // or move when this is repeated.
    EXPECT_EQ(compose_resolv_conf(parts.host, parts.blocks), composed) << "recomposing changes nothing";
  }
  // Strict mode is as it was: only the tunnels' servers, no copy.
  std::vector<ResolvConfDns> strict = tunnels({1, 1, 1, 1});
  // One strict block among four is enough to hide the host's servers, so no copy is due and all
  // four tunnel servers are listed.
  strict[3].strict = true;
  EXPECT_EQ(servers_of(compose_resolv_conf(host, strict)),
            (std::vector<std::string>{"10.0.0.2", "10.1.0.2", "10.2.0.2", "10.3.0.2"}));
  // A host without any server has nothing to keep within reach.
  EXPECT_EQ(servers_of(compose_resolv_conf("search lan\n", tunnels({1, 1, 1}))),
            (std::vector<std::string>{"10.0.0.2", "10.1.0.2", "10.2.0.2"}));
}

}  // namespace
}  // namespace kestrel::net
