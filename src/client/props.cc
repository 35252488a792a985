#include "client/props.h"

#include "logutil/logging.h"

namespace kestrel::client {

Record Props::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? Record() : *it;
}

std::string Props::text(const std::string& key) const {
  Record v = get(key);
  return v.is_null() ? "" : value_text(v);
}

bool Props::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.contains(key);
}

void Props::set(const std::string& key, const Record& value) {
  std::lock_guard<std::mutex> lock(mu_);
  data_[key] = value;
}

void Props::erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.erase(key);
}

Record Props::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

Record hide_secrets(const Record& record) {
  Record copy = record;
  if (!copy.is_object()) return copy;
  for (const char* key : SECRET_KEYS) {
    if (copy.contains(key)) copy[key] = "<hidden>";
  }
  return copy;
}

std::string Props::to_log_text() const { return logutil::json_stringify(hide_secrets(snapshot())); }

}  // namespace kestrel::client
