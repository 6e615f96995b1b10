// Startup files (Startup-folder items, task files) that another program holds: a read that
// fails for that reason starts an open that waits for the system to take the file from its
// holder, off the pass (a holder that takes his lease again at once cannot keep the file unread),
// and a later pass reads the file through that open, when its name still holds the file found.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace brevant {

// At most this many held startup files are waited for at once; more are read again at later
// passes as before.
inline constexpr std::size_t kHeldStartupReads = 64;

// The first `max` bytes of the file, through an open that waited for its holder when one is over;
// else a read that never waits, whose failure for a holder starts such an open (the error says so,
// as the read's own does).
Result<std::string> read_head_or_wait(const std::string& path, std::size_t max);

// True when an open that waited for a holder is over and its file not read yet: a pass is due.
bool held_startup_reads_ready();

// Drops the waits that are over and whose file this pass did not read (the entry went, or was
// read otherwise): at the end of each pass, so a pass is due again only for a new one.
void drop_read_held_startup_waits();

// Drops every wait (for tests).
void forget_held_startup_reads();

}  // namespace brevant
