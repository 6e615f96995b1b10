// The pipe that carries a started program's standard output back to the agent.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "platform/windows/handle.h"

namespace brevant::platform::windows_backend {

struct OutputPipeEnds {
  std::unique_ptr<OutputPipe> reader;  // the agent's end
  Handle writer;                       // inheritable, for the program's standard output
};

// A new pipe under a name nobody can guess or take first, open to this machine only.
Result<OutputPipeEnds> create_output_pipe();

}  // namespace brevant::platform::windows_backend
