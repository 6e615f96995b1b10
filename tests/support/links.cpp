/*
 * Makes a symbolic link from UTF-8 path text, keeping a library without links apart from a real
 * failure.
 */
#include "support/links.h"

#include <filesystem>
#include <system_error>

namespace brevant::testing {

bool make_symlink(const std::string& target, const std::string& link) {
  std::filesystem::path from(std::u8string(target.begin(), target.end()));
  std::filesystem::path to(std::u8string(link.begin(), link.end()));
  std::error_code error;
  // A relative target is looked up from the current folder here, and one that does not exist gets
  // a file link.
  if (std::filesystem::is_directory(from)) {
    std::filesystem::create_directory_symlink(from, to, error);
  } else {
    std::filesystem::create_symlink(from, to, error);
  }
  if (!error) return true;
  if (error == std::errc::function_not_supported || error == std::errc::operation_not_supported) {
    return false;
  }
  throw std::system_error(error, "cannot make the test's symbolic link " + link);
}

}  // namespace brevant::testing
