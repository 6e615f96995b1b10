/*
 * Finds the text an entry runs by visiting its variant: Run values and services already carry it,
 * while folder items and tasks are read from disk at the call.
 */
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

// A new alternative in the variant needs an overload here, or std::visit does not compile.
struct CommandOf {
  Result<std::string> operator()(const FolderItem& item) const {
    return read_text_file_checked(item.file);
  }
  Result<std::string> operator()(const RunValue& value) const { return value.command; }
  Result<std::string> operator()(const TaskFile& task) const {
    auto xml = read_text_file_checked(task.file);
    if (!xml) return fail(xml.error());
    return task_commands(*xml);
  }
  Result<std::string> operator()(const Service& service) const { return service.image_path; }
};

}  // namespace

std::string startup_command(const StartupEntry& entry) {
  return read_startup_command(entry).value_or(std::string());
}

Result<std::string> read_startup_command(const StartupEntry& entry) {
  return std::visit(CommandOf{}, entry.item);
}

}  // namespace brevant
