#pragma once

// Acting as a folder's owner: when root works in a folder that belongs to
// another user, every file operation runs with that user's file-system
// identity (her uid, her primary group and her groups), so that the kernel
// refuses whatever she could not do alone, and what is created is hers
// from the start.
//
// Threads: Linux keeps the file-system identity per thread. An ActAs guard
// changes only the thread that made it, and only for its own life; other
// threads of the process (a runtime's route fetcher, say) keep root's
// identity meanwhile, and an operation of theirs takes its own guard. A
// guard must be destroyed on the thread that made it (it is neither copied
// nor moved), and nothing that runs under it may hand work to another
// thread expecting the identity to follow.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace kestrel::files {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The identity to act with in a folder owned by `owner` (with group
// `folder_gid`): nullopt when there is nothing to change, that is, when
// this process is not root or the owner is this process's effective user.
// Otherwise the owner's account gives her primary group and groups; an
// owner without an account acts with the folder's group alone.
std::optional<Identity> identity_for_owner(uid_t owner, gid_t folder_gid);

// Switches the calling thread's file-system identity for its life and
// restores the previous one when it ends, on every path (exceptions
// included). A null identity changes nothing. Throws std::system_error
// (EPERM) when the switch does not take (the process lacks CAP_SETUID or
// CAP_SETGID): nothing is done for the user under root's identity.
class ActAs {
 public:
  explicit ActAs(const std::optional<Identity>& identity);
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;

 private:
  void restore() noexcept;

  bool active_ = false;
  uid_t previous_uid_ = 0;
  gid_t previous_gid_ = 0;
  std::vector<gid_t> previous_groups_;
};

// The calling thread's file-system user id (for tests and messages).
uid_t current_fsuid();

}  // namespace kestrel::files
