#include "client/http_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace kestrel::client {

namespace {

namespace fs = std::filesystem;

struct Loaded {
  HttpPerform* perform = nullptr;
  std::string error;
};

// The owner of the running program ("" when it cannot be told).
bool program_owner(unsigned& owner, fs::path& program) {
  std::error_code ec;
  program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return false;
  owner = st.st_uid;
  return true;
}

// Every folder from `dir` up to "/" passes trusted_folder, each judged with
// the owner of the entry below it (`below_owner` for `dir` itself).
bool trusted_folders(fs::path dir, unsigned below_owner, unsigned owner, std::string& why) {
  while (true) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      why = dir.string() + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode) || !trusted_folder(st.st_uid, st.st_mode, below_owner, owner)) {
      why = dir.string() + " may be changed by other users";
      return false;
    }
    if (dir == dir.root_path() || !dir.has_relative_path()) return true;
    below_owner = st.st_uid;
    dir = dir.parent_path();
  }
}

// Opens one candidate; null with `why` when it is missing or not trusted.
void* open_candidate(const fs::path& path, unsigned owner, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  void* handle = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted_file_mode(st.st_uid, st.st_mode, owner)) {
    why = path.string() + " may be changed by other users";
  } else if (!trusted_folders(path.parent_path(), st.st_uid, owner, why)) {
    // The folders are judged after the open: a file swapped in before it
    // lies in a folder that someone else could change, which this finds.
  } else {
    // Loaded through the descriptor that was checked.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) why = path.string() + ": " + ::dlerror();
  }
  ::close(fd);
  return handle;
}

Loaded load() {
  Loaded loaded;
  unsigned owner = 0;
  fs::path program;
  std::vector<fs::path> candidates;
  if (program_owner(owner, program)) {
    const fs::path folder = program.parent_path();
    candidates.push_back(folder / HTTP_LIBRARY_FILE);
    candidates.push_back(folder.parent_path() / HTTP_LIBRARY_DIR / HTTP_LIBRARY_FILE);
  }
  std::vector<std::string> reasons;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    std::string why;
    void* handle = open_candidate(candidate, owner, why);
    if (!handle) {
      reasons.push_back(why);
      continue;
    }
    loaded.perform = reinterpret_cast<HttpPerform*>(::dlsym(handle, HTTP_PERFORM_SYMBOL));
    if (loaded.perform) return loaded;
    reasons.push_back(candidate.string() + ": no " + HTTP_PERFORM_SYMBOL);
  }
  loaded.error = "the HTTP library " + std::string(HTTP_LIBRARY_FILE) + " cannot be loaded";
  if (candidates.empty()) loaded.error += ": the running program's path cannot be read";
  if (!candidates.empty() && reasons.empty()) {
    loaded.error += ": it is in neither " + candidates[0].parent_path().string() + " nor " +
                    candidates[1].parent_path().lexically_normal().string();
  }
  for (size_t i = 0; i < reasons.size(); ++i) loaded.error += (i == 0 ? ": " : "; ") + reasons[i];
  return loaded;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

bool trusted_file_mode(unsigned owner, unsigned mode, unsigned trusted_owner) {
  return (owner == 0 || owner == trusted_owner) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trusted_folder(unsigned owner, unsigned mode, unsigned below_owner, unsigned trusted_owner) {
  if (trusted_file_mode(owner, mode, trusted_owner)) return true;
  const auto trusted = [trusted_owner](unsigned uid) { return uid == 0 || uid == trusted_owner; };
  return trusted(owner) && trusted(below_owner) && (mode & S_ISVTX) != 0;
}

HttpPerform* http_library() { return loaded().perform; }

std::string http_library_error() { return loaded().error; }

}  // namespace kestrel::client
