#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// A record: an insertion-ordered map from text keys to JSON values. Connection
// records, state-file maps and operation results all use it.
using Record = nlohmann::ordered_json;
using Json = nlohmann::json;

// The same value with the keys of every object in sorted order.
Json to_sorted(const Record& value);

// Text form of a value as written to a state file or shown in a message:
// texts unchanged, numbers in decimal, booleans "True"/"False", null "None",
// anything else as compact JSON.
std::string value_text(const Record& value);

// The bracketed list form used in messages: ['a', 'b'].
std::string bracket_list(const std::vector<std::string>& items);

// A text member of a record, or nullopt when absent, null or not a text.
std::optional<std::string> get_text(const Record& record, const std::string& key);

// A text member, or "" when absent.
std::string text_or_empty(const Record& record, const std::string& key);

// True when the key is absent, null, false, 0 or an empty text/list/object.
bool is_falsy(const Record& value);

}  // namespace kestrel
