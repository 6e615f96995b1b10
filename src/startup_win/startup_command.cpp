#include "startup_win/startup_win.h"

namespace brevant {
namespace {

struct CommandOf {
  std::string operator()(const FolderItem& item) const { return read_text_file(item.file); }
  std::string operator()(const RunValue& value) const { return value.command; }
  std::string operator()(const TaskFile& task) const {
    return task_commands(read_text_file(task.file));
  }
  std::string operator()(const Service& service) const { return service.image_path; }
};

}  // namespace

std::string startup_command(const StartupEntry& entry) {
  return std::visit(CommandOf{}, entry.item);
}

}  // namespace brevant
