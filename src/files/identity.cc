/*
 * Works out which user, group and supplementary groups a folder's owner has, and lends them to the
 * calling thread for file access. identity_for_owner() builds the Identity from the account
 * database, and an ActAs guard then saves the thread's present ids, switches to the new ones and
 * puts the old ones back when it ends. Only the file-system ids and the supplementary groups
 * change; the effective user id stays root's, so the geteuid() test gives the same answer under a
 * guard.
 */
#include "files/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "files/system_calls.h"

namespace kestrel::files {

namespace {

// The calling thread's own groups (the raw call reads this thread's).
std::vector<gid_t> thread_groups() {
  for (int size = 32;; size *= 2) {
    std::vector<gid_t> groups(static_cast<size_t>(size));
    long n = ::syscall(SYS_getgroups, size, groups.data());
    if (n >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // EINVAL means the array was too small, so the size doubles from 32; the last try has room for
    // 131072 groups.
    if (errno != EINVAL || size > 65536) return {};
  }
}

std::optional<std::pair<gid_t, std::vector<gid_t>>> account_groups(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  const gid_t gid = pw.pw_gid;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 8; ++tries) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return std::make_pair(gid, groups);
    }
    // On a short array getgrouplist leaves the number needed in count: with 64 slots and 100
    // groups the next try has 100. Doubling covers a count that did not grow, so each try is
    // larger.
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count) : groups.size() * 2);
  }
  return std::make_pair(gid, std::vector<gid_t>{gid});
}

}  // namespace

std::optional<Identity> identity_for_owner(uid_t owner, gid_t folder_gid) {
  if (::geteuid() != 0 || owner == 0) return std::nullopt;
  Identity identity;
  identity.uid = owner;
  if (auto account = account_groups(owner)) {
    identity.gid = account->first;
    identity.groups = std::move(account->second);
  } else {
    identity.gid = folder_gid;
    identity.groups = {folder_gid};
  }
  return identity;
}

uid_t current_fsuid() {
  // An invalid id changes nothing and returns the current one.
  return static_cast<uid_t>(system_calls().setfsuid(static_cast<uid_t>(-1)));
}

ActAs::ActAs(const std::optional<Identity>& identity) {
  if (!identity) return;
  SystemCalls& calls = system_calls();
  // Read before anything changes, since restore() writes these values back.
  previous_groups_ = thread_groups();
  previous_gid_ = static_cast<gid_t>(calls.setfsgid(static_cast<gid_t>(-1)));
  previous_uid_ = current_fsuid();
  active_ = true;
  // Groups and group first: once the user id is no longer root's, the
  // file-system capabilities are gone, but changing groups needs none of
  // them.
  const bool switched = calls.setgroups(identity->groups.size(), identity->groups.data()) == 0 &&
                        (calls.setfsgid(identity->gid), static_cast<gid_t>(calls.setfsgid(static_cast<gid_t>(-1))) ==
                                                            identity->gid) &&
                        (calls.setfsuid(identity->uid), current_fsuid() == identity->uid);
  // setfsgid and setfsuid report no error, so each id was read back to see whether it took. A
  // constructor that throws gets no destructor call, hence the restore by hand.
  if (!switched) {
    restore();
    active_ = false;
    throw std::system_error(EPERM, std::generic_category(),
                            "cannot act as uid " + std::to_string(identity->uid) +
                                " (needs the capabilities CAP_SETUID and CAP_SETGID)");
  }
}

ActAs::~ActAs() {
  if (active_) restore();
}

// Goes in the reverse order of the switch, user id first.
void ActAs::restore() noexcept {
  SystemCalls& calls = system_calls();
  calls.setfsuid(previous_uid_);
  calls.setfsgid(previous_gid_);
  calls.setgroups(previous_groups_.size(), previous_groups_.data());
}

}  // namespace kestrel::files
