// Fake network: connection tables handed in by the test as raw bytes, with a helper that lays
// out rows the way the system's owner-pid tables do. Resolving and connecting fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace brevant::fakes {

// One row of a connection table; addresses as text (an IPv4 table takes IPv4 texts, an IPv6
// table IPv6 texts, "::ffff:1.2.3.4" included).
struct FakeTcpRow {
  uint32_t state = 0;
  std::string local;
  uint16_t local_port = 0;
  std::string remote;
  uint16_t remote_port = 0;
  uint32_t pid = 0;
};

// The table bytes of the rows: the row count (`count` when given, else the number of rows),
// then the rows. An address text that does not parse is a mistake in the test: it throws.
std::string tcp_table_bytes(platform::AddressFamily family, const std::vector<FakeTcpRow>& rows,
                            std::optional<uint32_t> count = std::nullopt);

class FakeNetwork final : public platform::Network {
 public:
  // The bytes the next reads of that family's table give; nothing: the table cannot be read
  // (the start).
  void set_tcp_table(platform::AddressFamily family, std::optional<std::string> bytes);
  // How many times a table was read, both families together.
  int table_reads();

  std::optional<std::string> tcp_table(platform::AddressFamily family) override;
  Result<std::vector<std::string>> resolve(const std::string&, uint16_t) override {
    return brevant::fail("no such host");
  }
  Result<std::unique_ptr<platform::Stream>> connect(const std::string&, uint16_t,
                                                    std::chrono::seconds) override {
    return brevant::fail("connection refused");
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> ipv4_, ipv6_;
  int reads_ = 0;
};

}  // namespace brevant::fakes
