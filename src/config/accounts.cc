/*
 * Looks up users and groups in the system databases and hands back owned copies. Each public
 * function passes a reentrant libc call to the shared retry helper, and its lambda fills the
 * result.
 */
#include "config/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestrel::config {

namespace {

// Calls a reentrant lookup with a buffer that grows while it is too small.
template <class Entry, class Lookup>
bool lookup(Entry& entry, Lookup&& call) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &found);
    // The buffer grows 1024, 4096, 16384 and so on up to 1048576 bytes; ERANGE at that size ends
    // the loop and counts as not found.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // A return code of 0 with a null entry means that no such record exists.
    return rc == 0 && found != nullptr;
  }
}

Account copy(const passwd& pw) {
  return {pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "", pw.pw_uid, pw.pw_gid};
}

}  // namespace

std::optional<Account> account_by_id(uid_t uid) {
  passwd pw{};
  std::optional<Account> out;
  if (lookup(pw, [&](passwd* e, char* b, size_t n, passwd** r) {
        const int rc = ::getpwuid_r(uid, e, b, n, r);
        // The entry's strings point into the helper's buffer, which is gone once lookup returns,
        // so they are copied here.
        if (rc == 0 && *r) out = copy(*e);
        return rc;
      })) {
    return out;
  }
  return std::nullopt;
}

std::optional<Account> account_by_name(const std::string& name) {
  passwd pw{};
  std::optional<Account> out;
  if (lookup(pw, [&](passwd* e, char* b, size_t n, passwd** r) {
        const int rc = ::getpwnam_r(name.c_str(), e, b, n, r);
        if (rc == 0 && *r) out = copy(*e);
        return rc;
      })) {
    return out;
  }
  return std::nullopt;
}

std::optional<gid_t> group_id_by_name(const std::string& name) {
  group gr{};
  std::optional<gid_t> out;
  if (lookup(gr, [&](group* e, char* b, size_t n, group** r) {
        const int rc = ::getgrnam_r(name.c_str(), e, b, n, r);
        if (rc == 0 && *r) out = e->gr_gid;
        return rc;
      })) {
    return out;
  }
  return std::nullopt;
}

}  // namespace kestrel::config
