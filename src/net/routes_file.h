#pragma once

// The routes file of a connection: the routes that the last successful
// route fetch applied, one "('<address>', <prefix>)" line per route, lines
// joined by a line feed with none after the last; an empty list is an
// empty file.
//
// Every access holds an exclusive advisory lock on the file (files/
// locked_file.h), so a fetch-and-apply step of the route fetcher, the
// runtime's clear_routes_file and a stopper's delete_dynamic_routes never
// interleave, whether they run in one process or in several. The file is
// reached through its folder (files/folder.h): never through a link, as
// the folder's owner (a runtime of root's working for a user makes and
// changes her routes file as her), and rewritten whole (replace_all).

#include <string>
#include <string_view>
#include <vector>

#include "client/props.h"
#include "config/env_config.h"
#include "files/locked_file.h"
#include "logutil/logging.h"
#include "net/route_commands.h"

namespace kestrel::net {

// "('10.0.1.0', 24)".
std::string routes_file_line(const std::string& address, int prefix);

// A line of the file: every "(" and ")" removed, split at the comma into
// exactly two parts, each trimmed and stripped of single quotes. The pair
// has a numeric prefix; nullopt when the line has another shape or the
// prefix is no whole number.
std::optional<RoutePair> parse_routes_file_line(std::string_view line);

// The pairs of a file's text, in order. A line of another shape is skipped
// with a warning on `logger` (the file is ours, but a damaged one must not
// stop the fetcher or a teardown); empty lines are skipped silently.
std::vector<RoutePair> parse_routes_file_text(const std::string& text, const logutil::Logger& logger);

// The text of a route list (no line feed after the last line).
std::string routes_file_text(const std::vector<RoutePair>& routes);

// The routes file locked for a read-change-write, created when missing.
// Never through a link; a folder or other non-regular file is refused.
// Throws std::system_error (files::FileRefused for a refusal) when it
// cannot be opened.
files::LockedFile lock_routes_file(const std::string& path);

// Empties the props' routes file (creating it when missing); nothing when
// props names none.
void clear_routes_file(const config::EnvConfig& env, const client::Props& props);

// Removes the routes listed in the props' routes file from ActiveInterface
// ("Deleting dynamic route: <pair>" at debug for each; a pair that is no IP
// route is skipped with the route check's log line). Nothing when props
// names no routes file or the file does not exist (a debug line); throws
// std::system_error when it cannot be opened otherwise (as
// lock_routes_file opens it, without creating it). The file itself is left
// as it is.
void delete_dynamic_routes(const config::EnvConfig& env, const client::Props& props);

}  // namespace kestrel::net
