/*
 * Names an error by its dynamic type, demangled where that works, and prints it with the message.
 */
#include "runtime/diagnostic.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace kestrel::runtime {

std::string diagnostic_report(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so the result is released with std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string kind = (status == 0 && demangled) ? demangled.get() : mangled;
  return kind + ": " + error.what() + "\n";
}

void print_diagnostic(const std::exception& error) { std::cout << diagnostic_report(error) << std::flush; }

}  // namespace kestrel::runtime
