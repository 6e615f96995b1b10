// The ids the kernel gives its tracepoints, which an event of type tracepoint is opened by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevant::platform::linux_backend {

// The id of the tracepoint `group`/`name` (for instance "sched", "sched_process_exec"), read from
// the tracing file system where the machine has mounted it. Where it has not, a short-lived child
// mounts it in a mount namespace of its own and reads the id there: the machine's own mounts are
// never changed. Nothing when neither can read it (no tracing file system, not root, no such
// tracepoint).
std::optional<uint64_t> tracepoint_id(const std::string& group, const std::string& name);

}  // namespace brevant::platform::linux_backend
