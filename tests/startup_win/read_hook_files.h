// A file system that runs a test's action when one file is read, and otherwise passes every call
// on: it lets a test change the world in the middle of an operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "fakes/forwarding_files.h"

namespace brevant::testing {

class ReadHookFiles final : public ForwardingFiles {
 public:
  ReadHookFiles(platform::FileSystem& inner, std::string path, std::function<void()> action)
      : ForwardingFiles(inner), path_(std::move(path)), action_(std::move(action)) {}

  Result<std::string> read_file(const std::string& path) override {
    hook(path);
    return inner_.read_file(path);
  }
  Result<std::string> read_range(const std::string& path, uint64_t offset,
                                 std::size_t max) override {
    hook(path);
    return inner_.read_range(path, offset, max);
  }
  Result<std::optional<std::string>> read_file_no_follow(const std::string& path, std::size_t max,
                                                         bool tail) override {
    hook(path);
    return inner_.read_file_no_follow(path, max, tail);
  }

 private:
  void hook(const std::string& path) {
    if (path == path_ && action_) std::exchange(action_, nullptr)();
  }

  std::string path_;
  std::function<void()> action_;
};

}  // namespace brevant::testing
