// Why a move between two folders failed, as far as the caller acts on it: a move that cannot be a
// rename because the folders lie on different file systems (or volumes) may be made as a copy;
// any other failure may not, since a copy would act on whatever the name holds by then.
#pragma once

#include <string_view>

namespace brevant::platform {

// True when an error text (as the backends write them, "... (os error N)") says the two folders
// lie on different file systems: Linux EXDEV; Windows ERROR_NOT_SAME_DEVICE.
bool is_across_file_systems(std::string_view error);

}  // namespace brevant::platform
