#include "platform/image_name.h"

#include <gtest/gtest.h>

namespace brevant::platform {
namespace {

TEST(ImageName, IsThePathsLastPartWithoutTheKernelsMarks) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\Windows\\System32\\cmd.exe", "cmd.exe"},
      {"C:\\dir/sub\\x.exe", "x.exe"},
      {"/usr/bin/dash", "dash"},
      {"plain", "plain"},
      {"", ""},
      // A file removed or replaced since it was run, and a program run from memory.
      {"/tmp/t/dash (deleted)", "dash"},
      {"/memfd:dash (deleted)", "dash"},
      {"/memfd:dash", "dash"},
      {"/memfd:a/b (deleted)", "b"},
      // Only the marks themselves go.
      {"/srv/memfd:", "memfd:"},
      {"/srv/x(deleted)", "x(deleted)"},
      {"/srv/x (deleted) y", "x (deleted) y"},
      {"/srv/dash (deleted) (deleted)", "dash (deleted)"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace brevant::platform
