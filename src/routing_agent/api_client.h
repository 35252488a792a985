#pragma once

// ApiClient: one request for the route listing of a controller's overlay
// API, made by the route listener for every announcement it acts on.
//
// The request goes through the process-wide client::controller_api() (tests
// install their own with client::ScopedControllerApi): GET
// /api/status/connected_subnets on port 8000, "Accept: text/plain",
// "Authorization: Basic <base64 user:secret>", leaving from the bind address,
// with the process-wide controller call timeout.
//
// Certificates: `ca_file` stands for the certificate-check flag. None (the
// listener's default, taken from the setting CONTROLLER_CA_FILE) means the
// controller's certificate is not verified; a CA bundle means it is verified
// against that bundle, host name included.

#include <optional>
#include <string>
#include <vector>

#include "logutil/logging.h"
#include "routing_agent/parse_routes.h"

namespace kestrel::routing_agent {

class ApiClient {
 public:
  ApiClient(std::string server_address, std::string username, std::string secret,
            std::optional<std::string> ca_file, std::string bind_address, std::vector<std::string> blacklist,
            logutil::Logger logger);

  // Logs debug "Requesting routes from Meshgate at <server>" and asks for
  // the listing. No answer, or a status outside 200-299: logs error
  // "API request failed: <error>" and gives nullopt. A body that cannot be
  // used as a listing at all also gives nullopt (parse_route_listing logs
  // why), so that a garbled answer never withdraws routes. Otherwise the
  // routes of the listing without the blacklisted ones: a route is dropped when
  // its network text followed by one blank begins with a blacklist entry
  // (so "0.0.0.0" drops every network at 0.0.0.0, and an entry ending in a
  // blank matches exactly one network text).
  std::optional<std::vector<ListenerRoute>> get_routes();

  // parse_route_listing(body) with this client's server address and logger.
  std::optional<std::vector<ListenerRoute>> parse_routes(const std::string& body) const;

  const std::string& server_address() const { return server_address_; }

 private:
  bool blacklisted(const ListenerRoute& route) const;

  std::string server_address_;
  std::string username_;
  std::string secret_;
  std::optional<std::string> ca_file_;
  std::string bind_address_;
  std::vector<std::string> blacklist_;
  logutil::Logger logger_;
};

}  // namespace kestrel::routing_agent
