// The startup baseline's file, kestrane-startup.json.
#pragma once

#include <string>

#include "watch/state/watch_state.h"

namespace brevant::startup {

// The folder of the baseline file, where the allowed list lies too.
std::string baseline_folder(const std::string& baseline_path);

// Writes the baseline as one compact JSON object of key -> fingerprint, replacing the old file
// whole; the folder is made (owner-only) when missing. Errors are ignored: the baseline in
// memory stays, and the next change writes it again.
void write_startup_baseline(const StartupBaseline& baseline);

}  // namespace brevant::startup
