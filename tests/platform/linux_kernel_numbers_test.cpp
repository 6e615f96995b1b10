#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/linux/kernel_numbers.h"

namespace brevant::platform::linux_backend {
namespace {

// A one-line file of the kernel, such as a tracepoint's "id" file.
TEST(KernelNumbers, ReadsTheNumberOfAOneLineFile) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> id;
  };
  for (const Case& c : {Case{"365\n", 365}, Case{"7", 7}, Case{"", std::nullopt},
                        Case{"36 5\n", std::nullopt}, Case{"-1\n", std::nullopt},
                        Case{"id: 365\n", std::nullopt}}) {
    EXPECT_EQ(kernel_number<uint64_t>(c.text), c.id) << c.text;
  }
}

}  // namespace
}  // namespace brevant::platform::linux_backend
