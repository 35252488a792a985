#pragma once

// Lookups in the system's user and group databases. The plain getpwuid()
// family returns a buffer shared by the whole process, which a second
// thread (a runtime, a library host's caller) overwrites while the first
// still reads it; these copy what they need out of reentrant calls.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kestrel::config {

struct Account {
  std::string name;
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// nullopt when there is no such user (or the database cannot be read).
std::optional<Account> account_by_id(uid_t uid);
std::optional<Account> account_by_name(const std::string& name);
// The id of a group by its name; nullopt when there is none.
std::optional<gid_t> group_id_by_name(const std::string& name);

}  // namespace kestrel::config
