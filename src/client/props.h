#pragma once

// Props: the client-properties record of one run. It is shared by the
// supervisor, the gateway monitor and route polling; every read and write of
// a key takes the record's lock, and with_lock() reads or changes several
// keys consistently.
//
// Besides its data, the record keeps the run's attachments: objects with a
// life of their own that belong to the run but are no JSON (the route
// polling workers). They are destroyed before the data and its lock, so an
// attachment's threads may use the record until the attachment joins them.
// A copy of the record carries its data only, no attachments.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "files/record.h"

namespace kestrel::client {

// Base of anything kept as an attachment.
class PropsAttachment {
 public:
  virtual ~PropsAttachment() = default;
};

class Props {
 public:
  Props() = default;
  ~Props();
  explicit Props(Record data) : data_(std::move(data)) {}
  Props(const Props& other) : data_(other.snapshot()) {}
  Props& operator=(const Props& other) {
    if (this != &other) {
      Record copy = other.snapshot();
      std::lock_guard<std::mutex> lock(mu_);
      data_ = std::move(copy);
    }
    return *this;
  }

  // The value, or null when absent.
  Record get(const std::string& key) const;
  // The value as text: "" when absent or null; other kinds in text form.
  std::string text(const std::string& key) const;
  bool contains(const std::string& key) const;
  void set(const std::string& key, const Record& value);
  void erase(const std::string& key);
  // A copy of every key.
  Record snapshot() const;

  // Runs f(Record&) with the lock held and returns its result.
  template <class F>
  auto with_lock(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(data_);
  }
  template <class F>
  auto with_lock(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    return f(static_cast<const Record&>(data_));
  }

  // Compact JSON with PrivateKey, Secret and PresharedKey as "<hidden>".
  std::string to_log_text() const;

  // The attachment under `name`, or null.
  std::shared_ptr<PropsAttachment> attachment(const std::string& name) const;
  // Stores `value` under `name` (null removes it) and returns the one it
  // replaces, which the caller then ends outside the record's locks.
  std::shared_ptr<PropsAttachment> attach(const std::string& name, std::shared_ptr<PropsAttachment> value);
  // The attachment under `name`; when there is none, `value` is stored and
  // returned.
  std::shared_ptr<PropsAttachment> attach_if_absent(const std::string& name, std::shared_ptr<PropsAttachment> value);

 private:
  mutable std::mutex mu_;
  Record data_ = Record::object();  // REQUIRES: mu_ held
  mutable std::mutex attachments_mu_;
  std::map<std::string, std::shared_ptr<PropsAttachment>> attachments_;  // REQUIRES: attachments_mu_ held
};

// The keys whose values never appear in logs.
inline constexpr const char* SECRET_KEYS[] = {"PrivateKey", "Secret", "PresharedKey"};
// A copy of the record with the secret keys shown as "<hidden>".
Record hide_secrets(const Record& record);

}  // namespace kestrel::client
