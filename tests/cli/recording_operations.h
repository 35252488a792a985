/*
 * Supplies a set of operations that do no work and only note how they were called, so that a test
 * can check what the command line passes on. A test calls make, hands the result to the code under
 * test and then reads calls, which holds the records in call order. The operations write into the
 * object that made them, so that object must stay in place for as long as they are used. Their
 * return values are fixed placeholders.
 */
#pragma once

// Operations for the command-line tests that record each call.

#include <optional>
#include <string>
#include <vector>

#include "cli/actions.h"

namespace kestrel::cli::fakes {

// Turns a missing value into a null record, so a test can tell an option that was not given from
// one given as empty text.
inline Record opt(const std::optional<std::string>& v) { return v ? Record(*v) : Record(); }

// Operations that record each call as {"op": ..., "args": {...}}.
struct RecordingOperations {
  std::vector<Record> calls;

  Operations make() {
    Operations ops;
    // Each operation keeps its own copy of this helper, but the copies share one pointer to this
    // object. Calls made after the object is copied or moved are still recorded through the old
    // address.
    auto add = [this](const std::string& op, Record args) {
      calls.push_back(Record{{"op", op}, {"args", std::move(args)}});
    };
    ops.inspect_self = [add](EnvConfig&) {
      // An explicit empty object, so that args is {} and not null for an operation without
      // arguments.
      add("inspect_self", Record::object());
      return Record{{"version", "x"}};
    };
    ops.save_connection = [add](EnvConfig&, const auto& name, const auto& clientpack, const auto& conn_type,
                                const Record& fields) {
      Record args = {{"name", opt(name)}, {"clientpack", opt(clientpack)}, {"conn_type", opt(conn_type)}};
      // The fields entry is left out when empty, so an expected record for a plain save must not
      // list it.
      if (!fields.empty()) args["fields"] = fields;
      add("save_connection", args);
      return Record();
    };
    ops.run_connection = [add](EnvConfig&, const auto& name, const auto& clientpack, const auto& conn_type) {
      add("run_connection", {{"name", opt(name)}, {"clientpack", opt(clientpack)}, {"conn_type", opt(conn_type)}});
      return Record();
    };
    ops.get_logs = [add](EnvConfig&, const auto& name, std::optional<long long> lines, bool tail) {
      // Null stands for no line count, which keeps it apart from a count of 0.
      add("get_logs", {{"name", opt(name)}, {"lines", lines ? Record(*lines) : Record()}, {"tail", tail}});
    };
    ops.set_file_permissions = [add](EnvConfig&, const Record& target, const Record& user) {
      add("set_file_permissions", {{"target", target}, {"user", user}});
    };
    ops.delete_connection = [add](EnvConfig&, const auto& name) {
      add("delete_connection", {{"name", opt(name)}});
      return Record();
    };
    ops.list_connections = [add](EnvConfig&, const auto& names, bool verify_state) {
      // Null names mean that no filter was given, while an empty list is recorded as an empty
      // array.
      add("list_connections", {{"names", names ? Record(*names) : Record()}, {"verify_state", verify_state}});
      return Record::array();
    };
    ops.get_connection_data = [add](EnvConfig&, const auto& name, bool verify_state) {
      add("get_connection_data", {{"name", opt(name)}, {"verify_state", verify_state}});
      return Record();
    };
    ops.down_interface = [add](EnvConfig&, const auto& name) {
      add("down_interface", {{"name", opt(name)}});
      return Record();
    };
    ops.start_connection = [add](EnvConfig&, const auto& name, const auto& clientpack, const auto& conn_type,
                                 const Record& params) {
      add("start_connection", {{"name", opt(name)},
                               {"clientpack", opt(clientpack)},
                               {"conn_type", opt(conn_type)},
                               {"params", params}});
      return Record();
    };
    ops.start_all_connections = [add](EnvConfig&, const Record& params) {
      add("start_all_connections", {{"params", params}});
      return Record();
    };
    ops.stop_connection = [add](EnvConfig&, const auto& name) {
      add("stop_connection", {{"name", opt(name)}});
      return Record();
    };
    ops.stop_all_connections = [add](EnvConfig&) {
      add("stop_all_connections", Record::object());
      return Record();
    };
    return ops;
  }
};

}  // namespace kestrel::cli::fakes
