/*
 * Splits each command-line value on "=" and files it as positional text or, typed by its content,
 * under its name in the keyword record.
 */
#include "cli/params.h"

#include "files/text.h"

namespace kestrel::cli {

MethodParams parse_method_params(const std::vector<std::string>& params) {
  MethodParams out;
  for (const auto& p : params) {
    auto pieces = text::split(p, "=");
    if (pieces.size() == 1) {
      out.positional.push_back(p);
      continue;
    }
    const std::string& value = pieces[1];
    Record parsed;
    std::string lowered = text::lower(value);
    // The comma test comes first, so "true,false" becomes a list of two texts.
    if (text::contains(value, ",")) {
      parsed = text::split(value, ",");
    } else if (lowered == "true" || lowered == "false") {
      parsed = lowered == "true";
    } else {
      parsed = value;
    }
    out.keyword[pieces[0]] = parsed;
  }
  return out;
}

}  // namespace kestrel::cli
