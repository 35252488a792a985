// The resident memory a program pays for the libraries the runtime needs
// for its controller calls, before doing anything of its own: libcurl (with
// every library it brings) and OpenSSL, loaded and initialised. Prints the
// VmRSS and RssFile lines of /proc/self/status, in KiB.
#include <curl/curl.h>
#include <openssl/rand.h>

#include <fstream>
#include <iostream>
#include <string>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  unsigned char state[16];
  if (RAND_bytes(state, sizeof state) != 1) return 1;
  CURL* handle = curl_easy_init();
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("RssFile:", 0) == 0) std::cout << line << "\n";
  }
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  return 0;
}
