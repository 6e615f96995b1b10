// The process-wide values the design names: the stop flag, the restart-after-update flag and
// the learning period. Everything else is passed down explicitly.
#pragma once

#include <atomic>

namespace brevant {

// Set by the console stop handler and by the self-update thread; never cleared.
inline std::atomic<bool> stop_requested{false};

// Set only by the self-update thread after it installed a newer version.
inline std::atomic<bool> restart_after_update{false};

// The learning period in hours, stored by `run` before the watch starts.
inline std::atomic<double> learn_hours{24.0};

}  // namespace brevant
