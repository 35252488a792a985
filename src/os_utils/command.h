#pragma once

// The one seam through which every outside command runs.
//
// A CommandRunner starts a command and collects its exit status and both
// output streams. The process-wide runner is the real one unless a test
// installs another (ScopedCommandRunner). The runners with their failure
// rules (os_utils/run_command.h) are built on top of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::os_utils {

// One command-line text, or an argument list (program first).
struct Command {
  std::string text;
  std::vector<std::string> args;
  bool is_list = false;

  Command(const char* t) : text(t) {}
  Command(std::string t) : text(std::move(t)) {}
  Command(std::vector<std::string> a) : args(std::move(a)), is_list(true) {}
  Command(std::initializer_list<std::string> a) : args(a), is_list(true) {}

  // The text, or the list as ['prog', 'arg'] (used in failure texts).
  std::string display() const;
};

struct Invocation {
  Command command;
  // Through the system shell. A list given to the shell is joined into one
  // command line first (Windows quoting rules on Windows, shell quoting on
  // POSIX). A text not given to the shell runs as the words the shell would
  // have made of it when it is a plain command line (below); any other text
  // (a Windows command line) still needs the shell to be split here.
  bool shell = true;
  std::optional<std::string> input;  // written to standard input, then closed
  bool no_window = false;            // Windows: create no console window
  // The command runs on Windows (the settings' platform): an argument list
  // becomes one command line by list2cmdline, never by shell quoting.
  bool windows = false;
};

// The one command line an invocation hands the system when it is not an
// argument vector: a text as it is; a list joined by list2cmdline for
// Windows, else by shell_quote. (A POSIX list without a shell runs as its
// argument vector and needs none.)
std::string command_line(const Invocation& invocation);

struct ProcessResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs to completion; never throws for a command that fails or cannot be
  // started (that is a non-zero status with the reason on standard error).
  virtual ProcessResult run(const Invocation& invocation) = 0;
};

// Runs real processes: both output streams are drained together, and the
// child inherits no descriptor of ours beyond its three standard ones.
class ProcessRunner : public CommandRunner {
 public:
  ProcessResult run(const Invocation& invocation) override;
};

CommandRunner& command_runner();
// Installs a runner for the whole process (null restores the real one);
// returns the previous one.
CommandRunner* set_command_runner(CommandRunner* runner);

class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunner* runner) : previous_(set_command_runner(runner)) {}
  ~ScopedCommandRunner() { set_command_runner(previous_); }
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunner* previous_;
};

// A command line that a POSIX shell would run as nothing but words: words
// separated by blanks, each made of letters, digits and _ - . / : , = + @ %
// and of quoted parts (single quotes around anything, double quotes around
// text without $, ` or \). Leading words NAME=value are assignments, handed
// to the program as environment variables. nullopt for anything else
// (pipes, redirections, expansions, globs, an open quote, no program), which
// only a shell can run.
struct PlainCommandLine {
  std::vector<std::string> assignments;  // "NAME=value"
  std::vector<std::string> args;         // program first
};
std::optional<PlainCommandLine> plain_command_line(std::string_view line);
// Whether the runners start this text without a shell: a plain command
// line on a POSIX platform.
bool runs_without_shell(const Command& command, bool windows);

// The standard Windows rules for joining arguments into one command line.
std::string list2cmdline(const std::vector<std::string>& args);
// POSIX shell quoting: 'a b' -> "'a b'"; safe words stay bare.
std::string shell_quote(const std::string& arg);

}  // namespace kestrel::os_utils
