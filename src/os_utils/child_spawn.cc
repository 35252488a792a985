/*
 * Prepares the file actions and attributes for posix_spawn and releases them in the destructor, so
 * the object must live until the spawn call returns.
 */
#include "os_utils/child_spawn.h"

#include <signal.h>

namespace kestrel::os_utils {

ChildSpawn::ChildSpawn() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  posix_spawnattr_setsigmask(&attributes_, &empty);
  // Without these flags posix_spawn ignores both signal sets.
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ChildSpawn::~ChildSpawn() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

void ChildSpawn::close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

}  // namespace kestrel::os_utils
