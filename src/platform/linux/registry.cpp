/*
 * Answers every registry query with nullopt, whatever the arguments, and keeps no state.
 */
#include "platform/linux/backend.h"

namespace brevant::platform::linux_backend {
namespace {

// Linux has no registry: every key is missing.
class LinuxRegistry final : public Registry {
 public:
  std::optional<std::vector<std::optional<std::u16string>>> subkey_names(RegistryHive,
                                                                         const std::string&,
                                                                         std::size_t) override {
    // No list at all, rather than an empty one, which would read as a key that exists without
    // subkeys.
    return std::nullopt;
  }
  std::optional<std::vector<std::optional<RegistryValue>>> values(RegistryHive, const std::string&,
                                                                  std::size_t) override {
    return std::nullopt;
  }
  std::optional<RegistryValue> value(RegistryHive, const std::string&,
                                     const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace

Registry& registry() {
  // Made on the first call and never deleted, so the reference stays valid even while static
  // objects are destroyed at exit.
  static LinuxRegistry* const instance = new LinuxRegistry;
  return *instance;
}

}  // namespace brevant::platform::linux_backend
