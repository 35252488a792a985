/*
 * Turns the YAML text of a route listing into routes in two passes. EventParser first reads the
 * entire body into a small tree of nodes, enforcing one document and limited depth; then
 * parse_route_listing walks the top-level items and builds a route from each usable IPv4 pair.
 * Both passes report trouble by exceptions, which are caught and logged inside
 * parse_route_listing, so no routes leave it unless all items were gone through without an error.
 */
#include "routing_agent/parse_routes.h"

#include <yaml.h>

#include <stdexcept>

namespace kestrel::routing_agent {

namespace {

// One node of the listing as read from the YAML events. Mappings keep their
// keys and values as items, in order; they are only ever skipped.
struct Node {
  // An alias is recorded as a node of its own and not replaced by what it refers to, so aliases
  // cannot multiply the size of the tree.
  enum class Kind { scalar, sequence, mapping, alias };
  Kind kind = Kind::scalar;
  std::string text;
  std::vector<Node> items;
};

// Marks a body that cannot be read as a listing. The first catch in parse_route_listing takes only
// this type; other exceptions from reading pass through to the caller.
class ListingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EventParser {
 public:
  explicit EventParser(const std::string& body) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps a pointer to these bytes instead of copying them, so body must outlive the
    // parser.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  }
  ~EventParser() { yaml_parser_delete(&parser_); }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The root node of the one document. Throws ListingError for a body
  // that is not YAML, has no or several documents, or nests too deep.
  Node read() {
    Node root;
    bool have_root = false;
    int documents = 0;
    // These point into the tree under root. The last entry is the collection that receives the
    // next node, and an empty list means the next node becomes the root.
    std::vector<Node*> open;  // collections not yet closed, outermost first
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) throw ListingError(problem());
      // Frees the event however this pass of the loop ends, including by return or throw. It is
      // set up only after a successful parse, when there is an event to free.
      struct Release {
        yaml_event_t* e;
        ~Release() { yaml_event_delete(e); }
      } release{&event};
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          if (!have_root) throw ListingError("the route listing is empty");
          // The root is handed out only at the end of the stream, so broken YAML after a complete
          // list still rejects the body.
          return root;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw ListingError("the route listing holds more than one document");
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Tested before the new collection is opened: with the list and a pair open the size is
          // 2, and a third start is refused. The parser's marks count from zero, hence the added
          // ones in the message.
          if (static_cast<int>(open.size()) >= LISTING_MAX_DEPTH) {
            throw ListingError("the route listing is nested deeper than a list of [address, mask] pairs (line " +
                               std::to_string(event.start_mark.line + 1) + " column " +
                               std::to_string(event.start_mark.column + 1) + ")");
          }
          Node node;
          node.kind = event.type == YAML_SEQUENCE_START_EVENT ? Node::Kind::sequence : Node::Kind::mapping;
          open.push_back(add(root, have_root, open, std::move(node)));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          open.pop_back();
          break;
        case YAML_SCALAR_EVENT: {
          Node node;
          // Taking the length from the event keeps any NUL inside the text. Quoting style is not
          // recorded, so "24" and 24 give the same node.
          node.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
          add(root, have_root, open, std::move(node));
          break;
        }
        case YAML_ALIAS_EVENT: {
          Node node;
          node.kind = Node::Kind::alias;
          add(root, have_root, open, std::move(node));
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  static Node* add(Node& root, bool& have_root, std::vector<Node*>& open, Node node) {
    if (open.empty()) {
      root = std::move(node);
      have_root = true;
      return &root;
    }
    // Items of an open collection are only appended to while it is the
    // innermost one, so pointers into the vector of an outer one stay valid.
    open.back()->items.push_back(std::move(node));
    return &open.back()->items.back();
  }

  std::string problem() const {
    std::string out = parser_.problem ? parser_.problem : "unreadable YAML";
    out += " at line " + std::to_string(parser_.problem_mark.line + 1) + " column " +
           std::to_string(parser_.problem_mark.column + 1);
    if (parser_.context) out = std::string(parser_.context) + ": " + out;
    return out;
  }

  yaml_parser_t parser_;
};

// The exception for a non-text value is caught in parse_route_listing, where it rejects the
// listing as a whole.
const std::string& text_of(const Node& node) {
  if (node.kind != Node::Kind::scalar) throw std::invalid_argument("route entry is not a text value");
  return node.text;
}

}  // namespace

std::optional<std::vector<ListenerRoute>> parse_route_listing(const std::string& body,
                                                              const std::string& server_address,
                                                              const logutil::Logger& logger) {
  Node root;
  try {
    root = EventParser(body).read();
  } catch (const ListingError& e) {
    logutil::error(logger, std::string("Error parsing response: ") + e.what());
    return std::nullopt;
  }
  if (root.kind != Node::Kind::sequence) {
    logutil::error(logger, "Error parsing response: the route listing is not a sequence");
    return std::nullopt;
  }
  std::vector<ListenerRoute> routes;
  try {
    for (const Node& item : root.items) {
      // Top-level scalars, mappings and aliases are passed over here, as are lists of another
      // length; they are not errors.
      if (item.kind != Node::Kind::sequence || item.items.size() != 2) continue;
      const std::string& address = text_of(item.items[0]);
      auto parsed = os_utils::parse_ip_address(address);
      if (!parsed) throw std::invalid_argument("'" + address + "' does not appear to be an IPv4 or IPv6 address");
      // Comes before the mask is read, so an IPv6 pair with an unreadable mask is skipped and does
      // not spoil the listing.
      if (parsed->family != os_utils::IpFamily::v4) continue;
      const std::string& mask = text_of(item.items[1]);
      os_utils::IpNetwork network = os_utils::parse_ip_network(address + "/" + mask, false).masked();
      // Parsed only once an IPv4 pair is found, so a listing without one gives an empty result
      // even when server_address is no IPv4 address.
      auto gateway = os_utils::parse_ipv4_address(server_address);
      if (!gateway) throw std::invalid_argument("'" + server_address + "' does not appear to be an IPv4 address");
      routes.push_back(ListenerRoute{network, *gateway});
    }
  } catch (const std::exception& e) {
    // A listing with one bad item is no listing: applying the items before
    // it would withdraw every route after it.
    logutil::error(logger, std::string("Error parsing response: ") + e.what());
    return std::nullopt;
  }
  return routes;
}

std::vector<ListenerRoute> parse_routes(const std::string& body, const std::string& server_address,
                                        const logutil::Logger& logger) {
  // The caller can no longer tell an unusable body from an empty listing; code that withdraws
  // missing routes needs parse_route_listing().
  return parse_route_listing(body, server_address, logger).value_or(std::vector<ListenerRoute>{});
}

}  // namespace kestrel::routing_agent
