/*
 * Writes results and failures for the command line. Containers go through the JSON writer and
 * other values through value_text, while exception messages are shortened before printing.
 */
#include "cli/output.h"

#include "files/json_writer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace kestrel::cli {

void print_result(const Record& result, std::ostream& out) {
  if (is_falsy(result)) return;
  if (result.is_object() || result.is_array()) {
    write_sorted_json(result, 4, out);
    out << '\n';
    return;
  }
  out << value_text(result) << "\n";
}

std::string trim_to_missing(const std::string& message) {
  // For example, "show: missing 1 required argument" becomes "missing 1 required argument".
  auto at = message.find("missing");
  return at == std::string::npos ? message : message.substr(at);
}

void print_exception(const std::string& message, std::ostream& out) {
  out << "\nException: " << trim_to_missing(message) << "\n" << std::endl;
}

std::string failure_diagnostic(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler returns memory from malloc, hence std::free; on failure the mangled name is used
  // instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string kind = (status == 0 && demangled) ? demangled.get() : mangled;
  // Our own kinds by their plain names: the program's inner layout is no
  // business of the user's.
  if (kind.rfind("kestrel::", 0) == 0) kind = kind.substr(kind.rfind("::") + 2);
  // A kestrel::cli::CallError is thus reported as "CallError: " and its message.
  return kind + ": " + e.what() + "\n";
}

}  // namespace kestrel::cli
