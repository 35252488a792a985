#pragma once

#include <spawn.h>

namespace kestrel::os_utils {

// What every child process we start gets: SIGPIPE back to its default
// disposition and no blocked signals (a runtime blocks SIGTERM and SIGINT
// in its threads, and a child would inherit that mask), and no descriptor
// of ours beyond its three standard streams. The caller adds the moves of
// its standard streams to actions() before spawning.
class ChildSpawn {
 public:
  ChildSpawn();
  ~ChildSpawn();
  ChildSpawn(const ChildSpawn&) = delete;
  ChildSpawn& operator=(const ChildSpawn&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

  // Closes every descriptor from 3 up in the child; call after the moves.
  void close_the_rest();

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace kestrel::os_utils
