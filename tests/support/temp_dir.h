#pragma once

// Test fixtures for files and the process environment.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const;
  // Writes a file below the folder (parents created); returns its path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// Sets (or unsets, with nullopt) environment variables for its life.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs `body` in a forked child that has dropped to the user nobody
// (65534) and returns the child's exit status: the body's result, 90 when
// the drop failed, 91 when the body threw, -1 when the child did not exit.
int as_nobody(const std::function<int()>& body);

// Runs a program with arguments, a set of extra environment variables and
// optional standard input; returns status and both outputs.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          const std::string& cwd = "");

// Standard error of this process goes into a file of its own for the
// object's life (what a test then reads with text()); restored after.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // What was written so far.
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace kestrel::testing
