#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "files/exception.h"
#include "files/folder.h"
#include "files/text.h"
#include "os_utils/value_rules.h"
#include "wireguard/wireguard.h"

namespace kestrel::wireguard {

namespace {

// The four hooks wg-quick runs as shell commands. SaveConfig is not among
// them: it makes wg-quick rewrite the file it was handed at "down", and a
// configuration someone else could have written reaches it only as a
// private copy (checked_untrusted_conf), so that copy is all it can write.
const char* const kHookKeys[] = {"PreUp", "PostUp", "PreDown", "PostDown"};

// What wg-quick trims around a key ([[:space:]]).
constexpr std::string_view kKeyBlanks = " \t\r\n\v\f";

std::string trim_key(std::string_view key) {
  size_t begin = key.find_first_not_of(kKeyBlanks);
  if (begin == std::string_view::npos) return "";
  size_t end = key.find_last_not_of(kKeyBlanks);
  return std::string(key.substr(begin, end - begin + 1));
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string byte_name(unsigned char c) {
  if (c == 0) return "a NUL byte";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return std::string("the control byte ") + buf;
}

// A folder in which another user could replace or add the file: one that
// is not ours, or that others may write to (unless the sticky bit keeps
// them from replacing a file of ours).
std::optional<std::string> folder_writer(const std::string& folder, const struct stat& file) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return text::format("its folder %s cannot be examined", {folder});
  if (st.st_uid != ::geteuid()) {
    return text::format("its folder %s belongs to another user (uid %s)", {folder, std::to_string(st.st_uid)});
  }
  const bool sticky_keeps_ours = (st.st_mode & S_ISVTX) != 0 && file.st_uid == ::geteuid();
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_keeps_ours) {
    return text::format("its folder %s is writable by other users", {folder});
  }
  return std::nullopt;
}

// The folders a path runs through, nearest first.
std::vector<std::string> folders_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    out.push_back(p.string());
    if (p == p.root_path()) break;
  }
  return out;
}

}  // namespace

bool is_standard_interface_name(const std::string& name) {
  return name.size() > 2 && name[0] == 'w' && name[1] == 'g' && name[2] >= '0' && name[2] <= '9';
}

bool cidr_check(const std::string& text) { return os_utils::is_ipv4_cidr(text::trim(text)); }

void validate_interface_name(const std::string& interface) {
  if (!os_utils::is_interface_name(interface)) {
    throw ClientException(text::format("Invalid interface name: %s", {interface}));
  }
}

void validate_conf_path(const std::string& path) {
  if (!os_utils::is_safe_path(path)) {
    throw ClientException(text::format("Invalid configuration path: %s", {path}));
  }
}

std::vector<std::string> hook_keys(const std::string& content) {
  std::vector<std::string> found;
  for (const std::string& raw : text::split(content, "\n")) {
    std::string line;
    for (char c : raw) {
      if (c != '\0') line += c;  // the shell's read drops NUL bytes
    }
    std::string stripped = line.substr(0, line.find('#'));
    std::string key = trim_key(std::string_view(stripped).substr(0, stripped.find('=')));
    for (const char* acting : kHookKeys) {
      if (text::lower(key) == text::lower(acting)) {
        if (std::find(found.begin(), found.end(), acting) == found.end()) found.push_back(acting);
      }
    }
  }
  return found;
}

std::optional<std::string> untrusted_conf_problem(const std::string& content) {
  size_t line = 1;
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c == '\n') {
      ++line;
    } else if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
      continue;  // a CRLF line end
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return text::format("holds %s on line %s", {byte_name(c), std::to_string(line)});
    }
  }
  line = 0;
  for (const std::string& raw : text::split(content, "\n")) {
    ++line;
    std::string_view stripped = std::string_view(raw).substr(0, raw.find('#'));
    std::string_view key = stripped.substr(0, stripped.find('='));
    // Outside ASCII a locale may fold or trim characters into one of the
    // keys above; no configuration needs anything but ASCII there.
    if (!is_ascii(key)) {
      return text::format("has characters outside ASCII before the \"=\" of line %s", {std::to_string(line)});
    }
  }
  std::vector<std::string> acting = hook_keys(content);
  if (!acting.empty()) return "sets " + text::join(acting, ", ") + ", which wg-quick would run as root";
  return std::nullopt;
}

std::optional<std::string> conf_writable_by_others(const std::string& conf_path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return text::format("it belongs to another user (uid %s)", {std::to_string(st.st_uid)});
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("it is writable by other users");
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> paths = {fs::absolute(conf_path, ec).lexically_normal()};
  if (char* resolved = ::realpath(conf_path.c_str(), nullptr)) {
    paths.emplace_back(resolved);
    ::free(resolved);
  }
  for (const fs::path& path : paths) {
    for (const std::string& folder : folders_of(path)) {
      if (auto writer = folder_writer(folder, st)) return writer;
    }
  }
  return std::nullopt;
}

void check_conf_hooks(const config::EnvConfig& env, const std::string& conf_path) {
  checked_untrusted_conf(env, conf_path);
}

std::optional<std::string> checked_untrusted_conf(const config::EnvConfig& env, const std::string& conf_path) {
  if (env.is_windows() || ::geteuid() != 0) return std::nullopt;
  // Read as the owner of its folder, through no link another user made.
  files::UniqueFd opened;
  try {
    opened = files::open_path(conf_path);
  } catch (const files::FileRefused& e) {
    throw ClientException(text::format("Refusing to hand %s to wg-quick as root: %s.", {conf_path, e.what()}));
  } catch (const std::system_error& e) {
    // What the owner of the folder may not read, root does not hand on.
    if (e.code().value() == EACCES || e.code().value() == EPERM) {
      throw ClientException(text::format(
          "Refusing to hand %s to wg-quick as root: the owner of its folder may not read it.", {conf_path}));
    }
    return std::nullopt;  // wg-quick reports a file it cannot read
  }
  const int fd = opened.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::optional<std::string> writer = conf_writable_by_others(conf_path, st);
  if (!writer) return std::nullopt;
  const std::string refused = text::format("Refusing to hand %s to wg-quick as root: %s", {conf_path, *writer});
  if (!S_ISREG(st.st_mode)) throw ClientException(refused + " and is not a regular file.");
  if (static_cast<unsigned long long>(st.st_size) > MAX_CONF_BYTES) {
    throw ClientException(refused + " and is larger than any configuration.");
  }
  std::string content;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ClientException(refused + " and cannot be read.");
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > MAX_CONF_BYTES) throw ClientException(refused + " and is larger than any configuration.");
  }
  if (auto problem = untrusted_conf_problem(content)) throw ClientException(refused + " and " + *problem + ".");
  return content;
}

void check_conf_content_hooks(const config::EnvConfig& env, const std::string& conf_path, const struct stat& st,
                              const std::string& content) {
  if (env.is_windows() || ::geteuid() != 0) return;
  std::optional<std::string> writer = conf_writable_by_others(conf_path, st);
  if (!writer) return;
  if (auto problem = untrusted_conf_problem(content)) {
    throw ClientException(
        text::format("Refusing to hand %s to wg-quick as root: %s", {conf_path, *writer}) + " and " + *problem + ".");
  }
}

}  // namespace kestrel::wireguard
