/*
 * Fetches the controller's route listing and turns it into the routes to act on, in three stages:
 * the call, the parsing and the blacklist filter. A failure in either of the first two ends in
 * nullopt, whereas an empty vector means a usable answer that left no routes. Callers must keep
 * these two results apart.
 */
#include "routing_agent/api_client.h"

#include "client/controller_api.h"
#include "files/text.h"

namespace kestrel::routing_agent {

ApiClient::ApiClient(std::string server_address, std::string username, std::string secret,
                     std::optional<std::string> ca_file, std::string bind_address, std::vector<std::string> blacklist,
                     logutil::Logger logger)
    : server_address_(std::move(server_address)),
      username_(std::move(username)),
      secret_(std::move(secret)),
      ca_file_(std::move(ca_file)),
      bind_address_(std::move(bind_address)),
      blacklist_(std::move(blacklist)),
      logger_(std::move(logger)) {}

std::optional<std::vector<ListenerRoute>> ApiClient::get_routes() {
  logutil::debug(logger_, "Requesting routes from Meshgate at " + server_address_);
  client::CallOptions options;
  options.ca_file = ca_file_;
  options.bind_address = bind_address_;
  auto response = client::controller_api().connected_subnets_text(server_address_, username_, secret_, options);
  if (!response.answered()) {
    logutil::error(logger_, "API request failed: " + response.error);
    return std::nullopt;
  }
  if (response.status < 200 || response.status > 299) {
    // Tested from the top down: 503 gives "Server Error", 404 "Client Error", and what remains
    // outside 200-299, such as 302, just "Status".
    const char* kind = response.status >= 500 ? "Server Error" : response.status >= 400 ? "Client Error" : "Status";
    logutil::error(logger_, text::format("API request failed: %s %s from %s",
                                         {std::to_string(response.status), kind, server_address_}));
    return std::nullopt;
  }
  auto routes = parse_routes(response.body);
  // The reason has been logged by the parser already, so the failure is only passed on.
  if (!routes) return std::nullopt;
  std::vector<ListenerRoute> kept;
  for (auto& route : *routes)
    if (!blacklisted(route)) kept.push_back(route);
  return kept;
}

std::optional<std::vector<ListenerRoute>> ApiClient::parse_routes(const std::string& body) const {
  return parse_route_listing(body, server_address_, logger_);
}

bool ApiClient::blacklisted(const ListenerRoute& route) const {
  std::string text = route.network_text() + " ";
  for (const auto& entry : blacklist_)
    if (text::starts_with(text, entry)) return true;
  return false;
}

}  // namespace kestrel::routing_agent
