/*
 * Guards the run's data and its attachments with two separate mutexes, so looking up an attachment
 * does not wait for work on the data. Reads hand out copies, which stay valid after the lock is
 * released but do not follow later changes. A caller that must read and then write a key uses
 * with_lock, since get followed by set are two separate steps.
 */
#include "client/props.h"

#include "logutil/logging.h"

namespace kestrel::client {

Record Props::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(key);
  return it == data_.end() ? Record() : *it;
}

std::string Props::text(const std::string& key) const {
  // get() has released the lock by the time the copy is turned into text.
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
  // Masking works on a copy, so the record itself keeps its keys.
  Record copy = record;
  if (!copy.is_object()) return copy;
  for (const char* key : SECRET_KEYS) {
    if (copy.contains(key)) copy[key] = "<hidden>";
  }
  return copy;
}

std::string Props::to_log_text() const { return logutil::json_stringify(hide_secrets(snapshot())); }

Props::~Props() {
  // The attachments end first, outside the locks, while the data they may
  // still read is there.
  std::map<std::string, std::shared_ptr<PropsAttachment>> ending;
  {
    std::lock_guard<std::mutex> lock(attachments_mu_);
    // The swap leaves an empty map behind, so a thread that an attachment is still joining can
    // call attachment() without blocking on this mutex.
    ending.swap(attachments_);
  }
  ending.clear();
}

std::shared_ptr<PropsAttachment> Props::attachment(const std::string& name) const {
  std::lock_guard<std::mutex> lock(attachments_mu_);
  auto it = attachments_.find(name);
  return it == attachments_.end() ? nullptr : it->second;
}

std::shared_ptr<PropsAttachment> Props::attach(const std::string& name, std::shared_ptr<PropsAttachment> value) {
  std::lock_guard<std::mutex> lock(attachments_mu_);
  auto it = attachments_.find(name);
  // Holding the old pointer here keeps its destructor from running under the lock when the entry
  // is replaced or erased.
  std::shared_ptr<PropsAttachment> previous = it == attachments_.end() ? nullptr : it->second;
  if (value) {
    attachments_[name] = std::move(value);
  } else if (it != attachments_.end()) {
    attachments_.erase(it);
  }
  return previous;
}

std::shared_ptr<PropsAttachment> Props::attach_if_absent(const std::string& name,
                                                         std::shared_ptr<PropsAttachment> value) {
  std::lock_guard<std::mutex> lock(attachments_mu_);
  // emplace leaves an existing entry alone, and lookup and insertion share one lock, so threads
  // racing on a name get the same object.
  auto [it, inserted] = attachments_.emplace(name, std::move(value));
  (void)inserted;
  return it->second;
}

}  // namespace kestrel::client
