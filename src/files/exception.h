#pragma once

#include <stdexcept>
#include <string>

namespace kestrel {

// The one failure type meant for the user: the command line prints its
// message after "Exception: " and exits with status 1. The public library
// header <kestrel/api.h> declares the same class under the same guard.
#ifndef KESTREL_CLIENT_EXCEPTION_DECLARED
#define KESTREL_CLIENT_EXCEPTION_DECLARED
class ClientException : public std::runtime_error {
 public:
  explicit ClientException(const std::string& message) : std::runtime_error(message) {}
};
#endif

}  // namespace kestrel
