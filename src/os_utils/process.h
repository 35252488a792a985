#pragma once

// Process control for the launcher and the status check, and small host
// utilities.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/env_config.h"
#include "files/record.h"

namespace kestrel::os_utils {

enum class ProcessState { exists, missing, unknown /* refused for lack of rights */ };
enum class KillResult { sent, failed, unknown /* refused for lack of rights */ };

// An empty identifier or one that is not all decimal digits is missing
// without any query.
ProcessState process_exists(config::EnvConfig& env, const std::string& pid);
ProcessState process_exists_win(const std::string& pid);
ProcessState process_exists_posix(const std::string& pid);

// true when gone; false when still there after the last check; throws
// ClientException("Permission error: cannot determine process state").
bool wait_for_process_killed(config::EnvConfig& env, const std::string& pid, int checks = 5,
                             double pause_seconds = 0.5);

KillResult kill_process(const std::string& pid, int signal_number = 15);
KillResult kill_process_win(const std::string& pid);
KillResult kill_env_process(config::EnvConfig& env, const std::string& pid, bool force = false);

// `user` is a name or a numeric id (number or digits text). false when the
// file is missing or, with allow_failure, the change was refused.
bool ensure_owner_posix(const std::string& path, const Record& user,
                        const std::optional<std::string>& group = std::nullopt, bool allow_failure = false);

// macOS only: the interface that carries the address, or nullopt.
std::optional<std::string> find_ip_interface(config::EnvConfig& env, const std::string& ip, int retries = 0,
                                             double pause_seconds = 0.5);

// Produces the lines of a file from last to first, reading blocks from the
// end; `visit` returns false to stop early.
void reverse_readline(const std::string& path, const std::function<bool(const std::string&)>& visit,
                      size_t block_size = 8192, std::optional<size_t> read_limit = std::nullopt);

// An address literal unchanged, else the first resolved address; a failed
// lookup falls back to the last address found for the host, else throws.
std::string resolve_ip(const std::string& host);

}  // namespace kestrel::os_utils
