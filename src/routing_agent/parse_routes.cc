#include "routing_agent/parse_routes.h"

#include <yaml.h>

#include <stdexcept>

namespace kestrel::routing_agent {

namespace {

struct Document {
  yaml_parser_t parser;
  yaml_document_t doc;
  bool loaded = false;

  explicit Document(const std::string& body) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    loaded = yaml_parser_load(&parser, &doc) == 1;
  }
  ~Document() {
    if (loaded) yaml_document_delete(&doc);
    yaml_parser_delete(&parser);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string problem() const {
    std::string out = parser.problem ? parser.problem : "unreadable YAML";
    out += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
           std::to_string(parser.problem_mark.column + 1);
    if (parser.context) out = std::string(parser.context) + ": " + out;
    return out;
  }
};

std::string scalar_text(yaml_node_t* node) {
  if (!node || node->type != YAML_SCALAR_NODE) throw std::invalid_argument("route entry is not a text value");
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
}

}  // namespace

std::vector<ListenerRoute> parse_routes(const std::string& body, const std::string& server_address,
                                       const logutil::Logger& logger) {
  std::vector<ListenerRoute> routes;
  Document d(body);
  if (!d.loaded) {
    logutil::error(logger, "Error parsing response: " + d.problem());
    return routes;
  }
  yaml_node_t* root = yaml_document_get_root_node(&d.doc);
  if (!root) return routes;
  if (root->type != YAML_SEQUENCE_NODE) {
    logutil::error(logger, "Error parsing response: the route listing is not a sequence");
    return routes;
  }
  try {
    for (yaml_node_item_t* it = root->data.sequence.items.start; it < root->data.sequence.items.top; ++it) {
      yaml_node_t* item = yaml_document_get_node(&d.doc, *it);
      if (!item || item->type != YAML_SEQUENCE_NODE) continue;
      auto& pair = item->data.sequence.items;
      if (pair.top - pair.start != 2) continue;
      std::string address = scalar_text(yaml_document_get_node(&d.doc, pair.start[0]));
      auto parsed = os_utils::parse_ip_address(address);
      if (!parsed) throw std::invalid_argument("'" + address + "' does not appear to be an IPv4 or IPv6 address");
      if (parsed->family != os_utils::IpFamily::v4) continue;
      std::string mask = scalar_text(yaml_document_get_node(&d.doc, pair.start[1]));
      os_utils::IpNetwork network = os_utils::parse_ip_network(address + "/" + mask, false).masked();
      auto gateway = os_utils::parse_ipv4_address(server_address);
      if (!gateway) throw std::invalid_argument("'" + server_address + "' does not appear to be an IPv4 address");
      routes.push_back(ListenerRoute{network, *gateway});
    }
  } catch (const std::exception& e) {
    logutil::error(logger, std::string("Error parsing response: ") + e.what());
  }
  return routes;
}

}  // namespace kestrel::routing_agent
