#pragma once

// The programs and sources of the build a test program belongs to, found
// relative to the running test program (build/tests/<program>, or
// build/bench/<program>): no path of the build is compiled into the tests,
// so two clones of one commit compile them alike.

#include <string>

namespace kestrel::testing {

// The build folder: the parent of the running program's folder.
std::string build_dir();
// build/kestrel
std::string kestrel_program();
// build/tests/kestrel_dns_driver
std::string dns_driver_program();
// The source folder of the build, as its CMakeCache.txt names it.
std::string source_dir();

}  // namespace kestrel::testing
