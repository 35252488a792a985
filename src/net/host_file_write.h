#pragma once

// Whole writes of the host's shared files (resolv.conf, the hosts file):
// after a kill or a power cut at any step the file holds the text before,
// the text intended, or a write in place cut short that the journal
// recognises and puts back.
//
// A file that can be replaced is replaced: a temporary file next to it
// (".<name>.kestrel-<pid>.tmp", next to the target when the path is a
// link) with the file's owner and mode, synced, renamed over it, and the
// folder synced. A file that cannot be (a bind-mounted file, as `ip netns
// exec` makes and systemd for a unit that may write only that file; a
// folder that may not be written) is written in place: the
// journal first keeps the text before and the text intended, then the
// length is set, the text written and synced, and the journal's note
// removed.

#include <string>

#include "config/env_config.h"
#include "files/locked_file.h"

namespace kestrel::net {

// Writes `intended` over the file `file` holds under its lock, which now
// holds `before`. Throws JournalError when a write in place cannot be
// journalled (the file is then untouched) and std::system_error when the
// system refuses.
void write_host_file(const config::EnvConfig& env, files::LockedFile& file, const std::string& kind,
                     const std::string& before, const std::string& intended);

// Whether `current` is what a write in place of `intended` over `before`
// leaves when it is cut short: the length set, every byte either the
// intended one or the one before (or a zero past the end of `before`).
bool torn_between(const std::string& current, const std::string& before, const std::string& intended);

// Under the file's lock: the writes in place of that kind that the journal
// still notes. A file as it was before or as intended loses the note; a
// file left torn gets its text before back; a file changed since is kept
// (warning). Returns the content of the file afterwards. Never throws for
// a note it cannot settle (warning).
std::string recover_host_file_writes(const config::EnvConfig& env, files::LockedFile& file, const std::string& kind);

// Removes the temporary files of writes of the file at `path` whose
// process is gone.
void remove_stale_host_temporaries(config::EnvConfig& env, const std::string& path);

}  // namespace kestrel::net
