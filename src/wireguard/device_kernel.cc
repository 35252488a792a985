// Interfaces of the kernel module, through its generic netlink family, and
// the kernel's list of WireGuard links.

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "os_utils/netlink.h"
#include "wireguard/device.h"

namespace kestrel::wireguard {

namespace {

// The prefix matters to parse_show_error, which looks for it in any letter case; ENODEV, for one,
// becomes "Unable to access interface: No such device".
std::string access_error(int error) { return std::string("Unable to access interface: ") + std::strerror(error); }

// The attributes between `start` and `end`, each handed to `on_attribute`.
template <typename F>
void each_between(const void* start, const void* end, F on_attribute) {
  // The bytes left are worked out again for each attribute, and mnl_attr_ok refuses one whose
  // stated length runs past them, so a cut or malformed attribute ends the walk instead of being
  // read beyond the end.
  const char* const stop = static_cast<const char*>(end);
  for (auto* attr = static_cast<const nlattr*>(start);
       mnl_attr_ok(attr, static_cast<int>(stop - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    on_attribute(attr);
  }
}

// The nested attributes of `attr`.
template <typename F>
void each_nested(const nlattr* attr, F on_attribute) {
  const char* payload = static_cast<const char*>(mnl_attr_get_payload(attr));
  each_between(payload, payload + mnl_attr_get_payload_len(attr), on_attribute);
}

// The attributes of a message after its family header of `header` bytes.
template <typename F>
void each_attribute(const nlmsghdr* message, size_t header, F on_attribute) {
  // The header size must be that of the struct the message's family puts first, genlmsghdr for
  // generic netlink and ifinfomsg for links; with another size the walk would start at the wrong
  // byte and take other data for attributes.
  each_between(mnl_nlmsg_get_payload_offset(message, header), mnl_nlmsg_get_payload_tail(message), on_attribute);
}

std::string key_of(const nlattr* attr) {
  // key_base64 takes a bare pointer and 32 bytes, so the length has to be checked here; another
  // length gives an empty text.
  if (mnl_attr_get_payload_len(attr) != WG_KEY_LEN) return "";
  return key_base64(static_cast<const uint8_t*>(mnl_attr_get_payload(attr)));
}

// Tells whether a key is set: one of nothing but zero bytes, or of the wrong length, counts as
// none.
bool nonzero_key(const nlattr* attr) {
  if (mnl_attr_get_payload_len(attr) != WG_KEY_LEN) return false;
  const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  for (size_t i = 0; i < WG_KEY_LEN; ++i) {
    if (bytes[i]) return true;
  }
  return false;
}

std::string endpoint_of(const nlattr* attr) {
  const size_t length = mnl_attr_get_payload_len(attr);
  const void* payload = mnl_attr_get_payload(attr);
  char host[INET6_ADDRSTRLEN] = {};
  // The length is tested before the payload is viewed as a socket address, so a short attribute is
  // never read past its end. The brackets keep the port apart from the colons of an IPv6 address,
  // and ntohs turns the port from network order: the bytes 0xca 0x6c are 51820. Any other family
  // gives an empty text.
  if (length >= sizeof(sockaddr_in6) && static_cast<const sockaddr*>(payload)->sa_family == AF_INET6) {
    const auto* a = static_cast<const sockaddr_in6*>(payload);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (length >= sizeof(sockaddr_in) && static_cast<const sockaddr*>(payload)->sa_family == AF_INET) {
    const auto* a = static_cast<const sockaddr_in*>(payload);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  return "";
}

std::string allowed_ip_of(const nlattr* entry) {
  int family = 0, cidr = -1;
  const void* address = nullptr;
  size_t length = 0;
  each_nested(entry, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGALLOWEDIP_A_FAMILY: family = mnl_attr_get_u16(a); break;
      case WGALLOWEDIP_A_IPADDR:
        address = mnl_attr_get_payload(a);
        length = mnl_attr_get_payload_len(a);
        break;
      case WGALLOWEDIP_A_CIDR_MASK: cidr = mnl_attr_get_u8(a); break;
      default: break;
    }
  });
  // The check waits until the walk is over, so the attributes may come in any order. inet_ntop is
  // given no length and reads 16 bytes for IPv6 or 4 for IPv4, hence the minimum for each.
  if (!address || cidr < 0 || length < (family == AF_INET6 ? 16u : 4u)) return "";
  char host[INET6_ADDRSTRLEN] = {};
  // A family that is missing (still 0) or unknown makes inet_ntop fail, and the entry then yields
  // an empty text, which add_peer drops.
  if (!inet_ntop(family, address, host, sizeof host)) return "";
  return std::string(host) + "/" + std::to_string(cidr);
}

// One peer's attributes, added to the last peer when it continues it (a
// peer's allowed IPs may be split over several messages).
void add_peer(DeviceState& device, const nlattr* peer_attr, bool continues) {
  // The peer is collected on its own first, since its public key must be known before it can be
  // compared with the last one in the list.
  PeerState peer;
  each_nested(peer_attr, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGPEER_A_PUBLIC_KEY: peer.public_key = key_of(a); break;
      case WGPEER_A_PRESHARED_KEY: peer.preshared_key = nonzero_key(a); break;
      case WGPEER_A_ENDPOINT: peer.endpoint = endpoint_of(a); break;
      case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: peer.persistent_keepalive = mnl_attr_get_u16(a); break;
      case WGPEER_A_LAST_HANDSHAKE_TIME:
        // Only the whole seconds are kept; a payload too short for the struct leaves 0, which
        // stands for never.
        if (mnl_attr_get_payload_len(a) >= sizeof(__kernel_timespec)) {
          peer.last_handshake = static_cast<const __kernel_timespec*>(mnl_attr_get_payload(a))->tv_sec;
        }
        break;
      case WGPEER_A_RX_BYTES: peer.rx_bytes = mnl_attr_get_u64(a); break;
      case WGPEER_A_TX_BYTES: peer.tx_bytes = mnl_attr_get_u64(a); break;
      case WGPEER_A_ALLOWEDIPS:
        each_nested(a, [&](const nlattr* ip) {
          std::string text = allowed_ip_of(ip);
          if (!text.empty()) peer.allowed_ips.push_back(text);
        });
        break;
      default: break;
    }
  });
  if (continues && !device.peers.empty() && device.peers.back().public_key == peer.public_key) {
    auto& last = device.peers.back();
    last.allowed_ips.insert(last.allowed_ips.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
    return;
  }
  device.peers.push_back(std::move(peer));
}

// Called once for each message of a dump with the same device, so the state builds up; an
// attribute absent from a message leaves its field as it was.
void add_device_message(DeviceState& device, const nlmsghdr* message, bool first) {
  each_attribute(message, sizeof(genlmsghdr), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case WGDEVICE_A_PUBLIC_KEY:
        // A zero key is not stored, which leaves the text empty, the mark of an unknown key.
        if (nonzero_key(attr)) device.public_key = key_of(attr);
        break;
      case WGDEVICE_A_PRIVATE_KEY: device.private_key = nonzero_key(attr); break;
      case WGDEVICE_A_LISTEN_PORT: device.listen_port = mnl_attr_get_u16(attr); break;
      case WGDEVICE_A_FWMARK: device.fwmark = mnl_attr_get_u32(attr); break;
      case WGDEVICE_A_PEERS: {
        // Only the first peer of a message can carry on from the message before, so the flag is
        // cleared after one peer; in the first message it is false from the start.
        bool continues = !first;
        each_nested(attr, [&](const nlattr* peer) {
          add_peer(device, peer, continues);
          continues = false;
        });
        break;
      }
      default: break;
    }
  });
}

// The family number of "wireguard"; 0 when the kernel has none.
uint16_t wireguard_family(os_utils::NetlinkSocket& socket, int& error) {
  char buffer[os_utils::NETLINK_REQUEST_BYTES];
  auto request = os_utils::start_netlink_request(buffer, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, sizeof(genlmsghdr));
  auto* genl = static_cast<genlmsghdr*>(request.family_header);
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  mnl_attr_put_strz(request.message, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  uint16_t family = 0;
  // The error goes out through the reference beside the returned number, because read_kernel needs
  // both to word a failure: a family of 0 may come with or without an error.
  error = socket.request(request.message, [&](const nlmsghdr* message) {
    each_attribute(message, sizeof(genlmsghdr), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID) family = mnl_attr_get_u16(attr);
    });
    return true;
  });
  return family;
}

}  // namespace

// Works in three steps, each depending on the one before: the link must exist, the family name
// must resolve to its number, and only then can the device be dumped with that number as message
// type. Failures come back as error text, including a std::system_error thrown on the way.
DeviceRead read_kernel(const std::string& interface) {
  // No link of that name in this namespace: nothing to ask the kernel
  // (whose family lookup may try to load the module for a while).
  if (::if_nametoindex(interface.c_str()) == 0) return {std::nullopt, access_error(ENODEV)};
  try {
    os_utils::NetlinkSocket socket(NETLINK_GENERIC);
    int error = 0;
    const uint16_t family = wireguard_family(socket, error);
    // Without the module the kernel knows no such family: as the tool
    // puts it, the protocol is not supported.
    if (family == 0) return {std::nullopt, access_error(error == ENOENT || error == 0 ? EPROTONOSUPPORT : error)};
    char buffer[os_utils::NETLINK_REQUEST_BYTES];
    auto request =
        os_utils::start_netlink_request(buffer, family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, sizeof(genlmsghdr));
    auto* genl = static_cast<genlmsghdr*>(request.family_header);
    genl->cmd = WG_CMD_GET_DEVICE;
    genl->version = WG_GENL_VERSION;
    mnl_attr_put_strz(request.message, WGDEVICE_A_IFNAME, interface.c_str());
    DeviceState device;
    device.name = interface;
    // Stays true until a device message arrives, so it serves both to tell continued peers and to
    // notice a dump that held no device.
    bool first = true;
    error = socket.request(request.message, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != family) return true;
      add_device_message(device, message, first);
      first = false;
      return true;
    });
    // The error is checked before the state is used: a dump that fails midway is reported as a
    // failure, and the messages already gathered are dropped.
    if (error != 0) return {std::nullopt, access_error(error)};
    if (first) return {std::nullopt, access_error(ENODEV)};
    return {device, ""};
  } catch (const std::system_error& e) {
    return {std::nullopt, access_error(e.code().value())};
  }
}

// An empty list means that the links were read and none is WireGuard, while nullopt means that the
// listing failed; callers must keep the two apart.
std::optional<std::vector<std::string>> kernel_interfaces() {
  try {
    os_utils::NetlinkSocket socket(NETLINK_ROUTE);
    char buffer[os_utils::NETLINK_REQUEST_BYTES];
    auto request = os_utils::start_netlink_request(buffer, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, sizeof(ifinfomsg));
    static_cast<ifinfomsg*>(request.family_header)->ifi_family = AF_UNSPEC;
    std::vector<std::string> names;
    int error = socket.request(request.message, [&](const nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWLINK) return true;
      // Both are declared inside the callback so that they start empty for each link; otherwise a
      // link without a kind would inherit that of the link before it.
      std::string name, kind;
      each_attribute(message, sizeof(ifinfomsg), [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == IFLA_IFNAME) name = mnl_attr_get_str(attr);
        if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
          each_nested(attr, [&](const nlattr* a) {
            if (mnl_attr_get_type(a) == IFLA_INFO_KIND) kind = mnl_attr_get_str(a);
          });
        }
      });
      // The kind sits nested within IFLA_LINKINFO and may come before or after the name, so the
      // two are judged together once the whole message has been walked.
      if (kind == "wireguard" && !name.empty()) names.push_back(name);
      return true;
    });
    // Names gathered before an error are given up, since a partial list would look like a complete
    // one.
    if (error != 0) return std::nullopt;
    return names;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrel::wireguard
