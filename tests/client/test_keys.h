#pragma once

// WireGuard keys of the clientpacks the client tests write.

#include <string>

namespace kestrel::client::test_keys {

inline const std::string PRIVATE_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string PUBLIC_KEY = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
inline const std::string PSK = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

}  // namespace kestrel::client::test_keys
