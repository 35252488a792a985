// The README's walk-through, run as written: every fenced block marked
// `readme-test` is a shell script run in order, as root, inside the lab's
// client namespace against the stand-in controllers, with `kestrel` on
// PATH and a throw-away data folder; every block marked
// `readme-file <name>` is a file written beside them first, with the lab's
// keys and token put in for its placeholders. Each block ends with its
// connection deleted, so the host is as before every block.

#include "e2e/kestrel_lab.h"

namespace kestrel::testing {
namespace {

struct ReadmeBlock {
  std::string kind;  // "readme-test" or "readme-file"
  std::string file;  // the name of a readme-file
  std::string text;
  int line = 0;  // of the opening fence
};

// The marked fenced blocks of a Markdown text, in order. A fence line is
// ```<language> <mark> [<file name>]; unmarked blocks are left out.
std::vector<ReadmeBlock> readme_blocks(const std::string& markdown) {
  std::vector<ReadmeBlock> out;
  std::istringstream in(markdown);
  std::optional<ReadmeBlock> open;
  bool in_other = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!text::starts_with(line, "```")) {
      if (open) open->text += line + "\n";
      continue;
    }
    if (open) {
      out.push_back(*open);
      open.reset();
      continue;
    }
    if (in_other) {
      in_other = false;
      continue;
    }
    std::istringstream words(line.substr(3));
    std::string language, mark, file;
    words >> language >> mark >> file;
    if (mark == "readme-test" || mark == "readme-file") {
      open = ReadmeBlock{mark, file, "", number};
    } else {
      in_other = true;
    }
  }
  EXPECT_FALSE(open || in_other) << "a fenced block of the README is not closed";
  return out;
}

class Readme : public KestrelEndToEnd {
 protected:
  LabTopologyOptions topology() const override {
    LabTopologyOptions options = KestrelEndToEnd::topology();
    options.controllers = 2;  // the clientpack's endpoint and its secondary one
    return options;
  }

  void SetUp() override {
    KestrelEndToEnd::SetUp();
    if (IsSkipped()) return;
    for (const auto& site : t_.controllers)
      site.controller->call({{"cmd", "login"}, {"mode", "token"}, {"api_token", kE2eToken}});
    // The README's commands use kestrel's defaults, interface names
    // included (wg0, ...). A userspace interface's control socket lies in
    // /run/wireguard, which every namespace shares: the place gets one of
    // its own, so that wg0 here is no other test's wg0.
    RunResult mounted = lab_->run(place_, {"sh", "-c",
                                           "mkdir -p /run/wireguard && mount -t tmpfs -o "
                                           "mode=0755,size=1m kestrel-readme-wg /run/wireguard"});
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    const char* path = std::getenv("PATH");
    env_ = {
        {"HOME", "/tmp/kestrel"},
        {"KESTREL_DATA_DIR", "/tmp/kestrel/data"},
        {"PATH", std::string("/tmp/kestrel/bin:") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
        {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"},
    };
    std::filesystem::create_directories(lab_->tmp_path(place_, "kestrel/walk"));
  }

  void TearDown() override {
    // Whatever a failed block left running is stopped by the fixture.
    if (lab_) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(lab_->tmp_path(place_, "kestrel/data"), ec)) {
        const std::string file = entry.path().filename().string();
        if (text::starts_with(file, "connection.")) started_.push_back(file.substr(std::string("connection.").size()));
      }
    }
    KestrelEndToEnd::TearDown();
  }

  // The README's placeholders, filled in with the lab's values.
  std::string filled(std::string text) const {
    text = text::replace_all(text, "<the client's private key>", t_.client_keys.private_key);
    text = text::replace_all(text, "<the controller's public key>", t_.controller_keys.public_key);
    text = text::replace_all(text, "<the peer's public key>", t_.controller_keys.public_key);
    text = text::replace_all(text, "<the API token>", kE2eToken);
    return text;
  }

  RunResult run_block(const ReadmeBlock& block, size_t index) {
    const std::string script = "kestrel/walk/block-" + std::to_string(index) + ".sh";
    std::ofstream(lab_->tmp_path(place_, script)) << block.text;
    return lab_->run(place_, {"sh", "-c", "cd /tmp/kestrel/walk && exec sh -e -x /tmp/" + script}, env_, 300s);
  }
};

TEST_F(Readme, TheWalkThroughRunsAsWritten) {
  const std::vector<ReadmeBlock> blocks = readme_blocks(read_file(source_dir() + "/README.md"));
  ASSERT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const ReadmeBlock& b) { return b.kind == "readme-test"; }))
      << "no block of the README is marked readme-test";

  for (const auto& block : blocks) {
    if (block.kind != "readme-file") continue;
    ASSERT_FALSE(block.file.empty()) << "README line " << block.line << ": readme-file without a file name";
    const std::string content = filled(block.text);
    EXPECT_THAT(content, ::testing::Not(::testing::ContainsRegex("<[a-z' ]+>")))
        << "README line " << block.line << ": a placeholder the test does not know";
    std::ofstream(lab_->tmp_path(place_, "kestrel/walk/" + block.file)) << content;
  }

  const HostState before = host_state();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != "readme-test") continue;
    RunResult r = run_block(blocks[i], i);
    ASSERT_EQ(r.status, 0) << "README line " << blocks[i].line << ":\n"
                           << blocks[i].text << "--- output\n"
                           << r.out << "--- trace and errors\n"
                           << r.err;
    std::cout << "README line " << blocks[i].line << ":\n" << r.err << r.out;
    // The block ended with its connection deleted: no record, nothing of
    // it on the host.
    expect_listed({});
    expect_host_state(before, "after the README block of line " + std::to_string(blocks[i].line));
  }
}

}  // namespace
}  // namespace kestrel::testing
