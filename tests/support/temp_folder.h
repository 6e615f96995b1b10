// A fresh folder under the system's temporary folder, removed with everything in it at scope end.
#pragma once

#include <string>
#include <string_view>

namespace brevant::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string file(std::string_view name) const;
  // Writes a file inside the folder (parents are created) and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // The bytes of a file inside the folder; empty when it is missing.
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace brevant::testing
