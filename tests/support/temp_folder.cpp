#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace brevant::testing {
namespace {

// Paths are UTF-8 text on every system: built and read back through char8_t, which the standard
// library takes as UTF-8 everywhere (a plain narrow string is the local code page on Windows).
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempFolder::TempFolder() {
  // A new folder of a random name, private to its owner; a name already taken is drawn again.
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 35);
  const char* const digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "brevant-test-";
    for (int i = 0; i < 12; ++i) name += digits[digit(random)];
    std::error_code error;
    if (std::filesystem::create_directory(base / name, error)) {
      std::filesystem::permissions(base / name, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      if (error) throw std::runtime_error("cannot make the test folder private");
      path_ = utf8_text(base / name);
      return;
    }
    if (error) throw std::runtime_error("cannot make a test folder: " + error.message());
  }
  throw std::runtime_error("no free name for a test folder");
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(utf8_path(path_), ignored);
}

std::string TempFolder::file(std::string_view name) const {
  // In the system's own form ('\\' between the names on Windows), as the code under test makes
  // its paths.
  return utf8_text((utf8_path(path_) / utf8_path(name)).make_preferred());
}

std::string TempFolder::write(std::string_view name, std::string_view bytes) const {
  std::filesystem::path target = (utf8_path(path_) / utf8_path(name)).make_preferred();
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return utf8_text(target);
}

std::string TempFolder::read(std::string_view name) const {
  std::ifstream in(utf8_path(path_) / utf8_path(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TempFolder::exists(std::string_view name) const {
  return std::filesystem::exists(utf8_path(path_) / utf8_path(name));
}

}  // namespace brevant::testing
