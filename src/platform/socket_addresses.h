// IPv4 and IPv6 socket addresses to and from their texts, for both backends: the socket calls
// and structures are the same on both systems, only the resolver's entry type and the length
// type differ.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace brevant::platform {

// The socket address of an IPv4 or IPv6 text; false for any other text. `Length` is the
// system's address length type (socklen_t, or int on Windows).
template <typename Length>
bool socket_address(const std::string& address, uint16_t port, sockaddr_storage& storage,
                    Length& length) {
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The texts of the IPv4 and IPv6 addresses in a resolver's answer, in its order; entries of
// other families are passed over. `Entry` is addrinfo, or Windows' ADDRINFOW (the same fields).
template <typename Entry>
std::vector<std::string> address_texts(const Entry* found) {
  std::vector<std::string> addresses;
  for (const Entry* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ai_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(a->ai_family, bytes, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace brevant::platform
