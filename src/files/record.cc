/*
 * Converts and reads the JSON values that records are made of: a key-sorted copy, text forms for
 * files and messages, and lookups that tolerate missing or mistyped members. The functions keep no
 * state and leave their arguments unchanged.
 */
#include "files/record.h"

namespace kestrel {

// Json keeps object keys in a sorted map, so copying member by member does the sorting, at every
// depth through the recursion. Arrays keep their order, and a null ends in the default case.
Json to_sorted(const Record& value) {
  switch (value.type()) {
    case Record::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_sorted(it.value());
      return out;
    }
    case Record::value_t::array: {
      Json out = Json::array();
      for (const auto& item : value) out.push_back(to_sorted(item));
      return out;
    }
    case Record::value_t::string: return value.get_ref<const std::string&>();
    case Record::value_t::boolean: return value.get<bool>();
    case Record::value_t::number_integer: return value.get<std::int64_t>();
    case Record::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Record::value_t::number_float: return value.get<double>();
    default: return nullptr;
  }
}

std::string value_text(const Record& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return value.dump();
}

std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// A record that is no object, such as the null parse_data_file returns for a missing file, gives
// nullopt too. A number is not converted: 22 stored as a number is no text.
std::optional<std::string> get_text(const Record& record, const std::string& key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_or_empty(const Record& record, const std::string& key) {
  return get_text(record, key).value_or("");
}

bool is_falsy(const Record& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

}  // namespace kestrel
