#include "api/launcher.h"

#include "files/exception.h"

namespace kestrel::api {

namespace {
[[noreturn]] void unavailable() {
  throw ClientException("The connection runtime is not available yet in this version of kestrel.");
}
}  // namespace

Record start_connection(EnvConfig&, const std::optional<std::string>&, const std::optional<std::string>&,
                        const std::optional<std::string>&, const Record&) {
  unavailable();
}
Record start_all_connections(EnvConfig&, const Record&) { unavailable(); }
Record stop_connection(EnvConfig&, const std::optional<std::string>&) { unavailable(); }
Record stop_all_connections(EnvConfig&) { unavailable(); }
bool find_thread(const std::string&) { return false; }

}  // namespace kestrel::api
