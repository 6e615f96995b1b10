#include "clean_win/clean_win.h"
#include "startup_win/startup_win.h"

namespace brevant {
namespace {

constexpr uint32_t kDemandStart = 3;

struct Disable {
  const CleanupContext& context;
  const std::string& case_id;
  double now;

  std::optional<CleanupStep> operator()(const RunValue& run) const {
    return disable_run_value(context, case_id, run.registry_key, run.value_name, run.command,
                             run.expandable, now);
  }
  std::optional<CleanupStep> operator()(const TaskFile& task) const {
    return disable_task(context, case_id, task.task_path, task.task_name, now);
  }
  std::optional<CleanupStep> operator()(const Service& service) const {
    // The start type restore gives back.
    std::string start = service.start_type == kDemandStart ? "Manual" : "Automatic";
    return disable_service(context, case_id, service.service_name, start, now);
  }
  // A Startup-folder item is moved only when it may be quarantined at all: a regular file, no
  // link on its way, under a quarantine root. When nothing could even be tried (its step could
  // not be recorded first), the "failed" step says why.
  std::optional<CleanupStep> operator()(const FolderItem& item) const {
    if (quarantine_eligible_files(context, {item.file}).empty()) return std::nullopt;
    return quarantine_startup_item(context.state_folder, case_id, item.file, now);
  }
};

}  // namespace

std::optional<CleanupStep> clean_up_startup_entry(const CleanupContext& context,
                                                  const std::string& case_id,
                                                  const StartupEntry& entry, double now) {
  return std::visit(Disable{context, case_id, now}, entry.item);
}

}  // namespace brevant
