#pragma once

// A controller API for tests in which no call gets an answer (status 0, as
// when the controller cannot be reached). A test derives from it and
// overrides only the calls it scripts or records.

#include <string>

#include "client/controller_api.h"

namespace kestrel::testing {

class UnansweredControllerApi : public client::ControllerApi {
 public:
  client::ControllerResponse connect(const std::string&, const std::string&, const client::ConnectHeaders&,
                                     const client::CallOptions&) override {
    return {};
  }
  client::ControllerResponse disconnect(const std::string&, const std::string&, const std::string&,
                                        const client::CallOptions&) override {
    return {};
  }
  client::ControllerResponse ping(const std::string&, const client::CallOptions&) override { return {}; }
  client::ControllerResponse connected_subnets(const std::string&, const std::string&, const std::string&,
                                               const std::string&, const client::CallOptions&) override {
    return {};
  }
  client::ControllerResponse connected_subnets_text(const std::string&, const std::string&, const std::string&,
                                                    const client::CallOptions&) override {
    return {};
  }
};

}  // namespace kestrel::testing
