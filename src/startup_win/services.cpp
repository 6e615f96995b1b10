/*
 * Lists the Win32 services that are not disabled, from their registry keys. Each sub-key must
 * supply Type, Start and a string ImagePath, or it is left out.
 */
#include "startup_win/listing.h"

namespace brevant::startup {
namespace {

constexpr std::size_t kServiceIndexes = 5000;
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr uint32_t kDisabledStart = 4;
constexpr uint32_t kWin32ServiceTypes = 0x30;  // a process of its own or a shared one

}  // namespace

void list_services(std::vector<StartupEntry>& out) {
  using platform::RegistryHive;
  const std::string services(kServicesKey);
  for (const std::string& name :
       registry_subkey_names(RegistryHive::local_machine, services, kServiceIndexes)) {
    std::string key = services + "\\" + name;
    auto type = registry_dword(RegistryHive::local_machine, key, "Type");
    auto start = registry_dword(RegistryHive::local_machine, key, "Start");
    // Type is a set of bits: 0x110 & 0x30 is 0x10 and passes, while 0x1 & 0x30 is 0 and is
    // skipped.
    if (!type || !start || *start >= kDisabledStart || (*type & kWin32ServiceTypes) == 0) continue;
    auto image = registry_value(RegistryHive::local_machine, key, "ImagePath");
    if (!image || (image->type != kRegSz && image->type != kRegExpandSz)) continue;
    Service service{name, wide_text_until_nul(image->data), *start};
    // Start type and path are both hashed, as in "2|C:\a.exe", so a change to either one shows as
    // a changed entry.
    std::string fingerprint = short_hash(std::to_string(*start) + "|" + service.image_path);
    out.push_back(StartupEntry{name, std::move(fingerprint), "service", std::move(service)});
  }
}

}  // namespace brevant::startup
