/*
 * Stores dynamic routes as text, one "('address', prefix)" per line, and undoes them. Access goes
 * through a files::LockedFile opened for writing, so readers and writers of the list exclude each
 * other. Removal parses the file, checks each pair again and hands it to del_route; emptying the
 * file is a separate step.
 */
#include "net/routes_file.h"

#include <cerrno>
#include <system_error>

#include "files/text.h"

namespace kestrel::net {

std::string routes_file_line(const std::string& address, int prefix) { return RoutePair(address, prefix).str(); }

std::optional<RoutePair> parse_routes_file_line(std::string_view line) {
  std::string bare;
  for (char c : line) {
    if (c != '(' && c != ')') bare += c;
  }
  std::vector<std::string> parts = text::split(bare, ",");
  if (parts.size() != 2) return std::nullopt;
  std::string address = text::replace_all(text::trim(parts[0]), "'", "");
  std::string prefix = text::replace_all(text::trim(parts[1]), "'", "");
  // Up to three digits leaves room for IPv6 lengths such as 128 and keeps std::stoi in range. A
  // value like 999 still passes here; delete_dynamic_routes refuses it later.
  if (address.empty() || !text::is_digits(prefix) || prefix.size() > 3) return std::nullopt;
  return RoutePair(address, std::stoi(prefix));
}

std::vector<RoutePair> parse_routes_file_text(const std::string& text, const logutil::Logger& logger) {
  std::vector<RoutePair> routes;
  for (const std::string& raw : text::split(text, "\n")) {
    std::string line = text::trim(raw);
    if (line.empty()) continue;
    if (auto pair = parse_routes_file_line(line)) {
      routes.push_back(*pair);
    } else {
      // One bad line costs only itself; the routes around it are still returned.
      logutil::warning(logger, "Skipping malformed routes file line: " + line);
    }
  }
  return routes;
}

std::string routes_file_text(const std::vector<RoutePair>& routes) {
  std::vector<std::string> lines;
  lines.reserve(routes.size());
  for (const auto& r : routes) lines.push_back(r.str());
  return text::join(lines, "\n");
}

namespace {

files::LockOptions routes_options(bool create) {
  files::LockOptions options;
  options.write = true;  // exclusive: no fetch-and-apply step runs meanwhile
  options.create = create;
  options.max_size = 4 * 1024 * 1024;
  return options;
}

std::optional<files::LockedFile> open_routes_file(const std::string& path, bool create) {
  files::FileAt at = files::locate(path);
  return files::LockedFile::open(at.folder, at.name, routes_options(create));
}

}  // namespace

files::LockedFile lock_routes_file(const std::string& path) {
  auto file = open_routes_file(path, true);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open routes file " + path);
  // The lock moves out to the caller along with the file object.
  return std::move(*file);
}

void clear_routes_file(const config::EnvConfig& env, const client::Props& props) {
  (void)env;
  std::string path = props.text("routes_file");
  if (path.empty()) return;
  // The temporary lives until the end of the statement, so the file is held while it is emptied.
  lock_routes_file(path).replace_all("");
}

void delete_dynamic_routes(const config::EnvConfig& env, const client::Props& props) {
  std::string path = props.text("routes_file");
  if (path.empty()) return;
  // Opened without creating, so a cleanup leaves no empty file behind. The object stays in scope
  // to the end, covering the deletions below.
  auto file = open_routes_file(path, false);
  auto logger = logutil::logger_for(env);
  if (!file) {
    // No file: no route was ever applied from one.
    logutil::debug(logger, "No routes file " + path + ": no dynamic routes to remove");
    return;
  }
  std::string interface = props.text("ActiveInterface");
  for (const RoutePair& pair : parse_routes_file_text(file->read_all(), logger)) {
    RoutePair as_text(pair.destination, pair.prefix);  // the prefix as text when deleting
    logutil::debug(logger, "Deleting dynamic route: " + as_text.str());
    // The file's text is checked before it reaches a command; a refused route is logged and the
    // rest still go.
    if (!is_valid_ip_route(as_text, env)) continue;
    del_route(env, as_text, interface);
  }
}

}  // namespace kestrel::net
