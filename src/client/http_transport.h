#pragma once

// The one entry point between the program and its HTTP library
// (libkestrel-http.so, built from client/curl/): the library performs a
// request that perform_request() has checked, and asks `abort_requested`
// (when given) while the transfer runs; a true answer aborts it. Both sides
// are built together from these declarations.

#include "client/http_client.h"

namespace kestrel::client {

using HttpPerform = void(const HttpRequest* request, HttpResponse* response, bool (*abort_requested)(const void*),
                         const void* context);

inline constexpr const char* HTTP_PERFORM_SYMBOL = "kestrel_http_perform";
inline constexpr const char* HTTP_LIBRARY_FILE = "libkestrel-http.so";

}  // namespace kestrel::client
