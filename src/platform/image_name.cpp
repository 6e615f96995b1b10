/*
 * Cuts an image path down to a name by narrowing a view, and copies only the result.
 */
#include "platform/image_name.h"

namespace brevant::platform {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";
constexpr std::string_view kMemoryFilePrefix = "memfd:";

}  // namespace

std::string image_name(std::string_view path) {
  if (path.ends_with(kDeletedMark)) path.remove_suffix(kDeletedMark.size());
  std::size_t separator = path.find_last_of("\\/");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  // The size check keeps a name that is just "memfd:" whole instead of making it empty.
  if (name.starts_with(kMemoryFilePrefix) && name.size() > kMemoryFilePrefix.size()) {
    name.remove_prefix(kMemoryFilePrefix.size());
  }
  return std::string(name);
}

}  // namespace brevant::platform
