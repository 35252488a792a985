// Prints whether this program finds and opens the HTTP library, as the
// program does on its first controller call: "loaded" (status 0), or why
// not (status 1). The library tests copy it into the layouts of a build
// and an installation.

#include <iostream>

#include "client/http_library.h"

int main() {
  if (kestrel::client::http_library()) {
    std::cout << "loaded\n";
    return 0;
  }
  std::cout << kestrel::client::http_library_error() << "\n";
  return 1;
}
