/*
 * Sorts port numbers by fixed lists; an answer speaks only of the number, not of the traffic
 * behind it.
 */
#include <algorithm>
#include <utility>

#include "net/net.h"

namespace brevant {
namespace {

constexpr uint16_t kUsualPorts[] = {22,  25,  53,   80,   110,  123,  143,  443,  465,  587,  853,
                                    993, 995, 1194, 3478, 5222, 5223, 5228, 8080, 8443, 51820};

// Each number stands here once, as the lookup stops at the first match; two numbers may share a
// service.
constexpr std::pair<uint16_t, std::string_view> kRemoteAccessPorts[] = {
    {22, "SSH"},   {23, "Telnet"},  {445, "SMB"},    {3389, "Remote Desktop"},
    {5900, "VNC"}, {5985, "WinRM"}, {5986, "WinRM"},
};

}  // namespace

bool is_usual_port(uint16_t port) {
  return std::find(std::begin(kUsualPorts), std::end(kUsualPorts), port) != std::end(kUsualPorts);
}

// The view points at a string literal in the table, so it stays valid for good.
std::optional<std::string_view> remote_access_service(uint16_t port) {
  for (const auto& [number, service] : kRemoteAccessPorts) {
    if (number == port) return service;
  }
  return std::nullopt;
}

bool is_tor_proxy_port(uint16_t port) {
  return port == 9050 || port == 9150;
}
bool is_tor_relay_port(uint16_t port) {
  return port == 9001 || port == 9030;
}
bool is_softether_port(uint16_t port) {
  return port == 5555 || port == 992;
}

}  // namespace brevant
