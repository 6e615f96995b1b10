// The owner, group and mode bits of a path (links not followed), as tests of files handed back to
// their users compare them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

namespace brevant::testing {

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

inline Owner owner_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

}  // namespace brevant::testing
