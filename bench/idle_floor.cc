// The floor of an idle runtime's CPU time: what watching an up connection
// needs at the least, done in-process at the runtime's pace: the default
// route every 5 seconds (the gateway monitor) and the WireGuard state of
// the interface every 30 seconds (the supervision cycle), for the given
// seconds. Prints its own CPU time (user + system) in milliseconds.
//
//   kestrel_idle_floor <interface> <seconds>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "net/route_reads.h"
#include "wireguard/device.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestrel_idle_floor <interface> <seconds>\n");
    return 2;
  }
  const std::string interface = argv[1];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[2]));
  kestrel::net::SystemRouteReader routes;
  kestrel::wireguard::SystemDeviceReader devices;
  long reads = 0;
  for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick) {
    if (routes.main_routes(AF_INET)) ++reads;
    if (tick % 6 == 0 && devices.read(interface).device) ++reads;
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  std::printf("%.3f %ld\n", ms, reads);
  return 0;
}
