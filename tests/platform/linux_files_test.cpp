// The Linux backend's writers on the real file system: what they create, what they replace or
// extend, and what they refuse to write through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/platform.h"
#include "support/temp_folder.h"

namespace brevant {
namespace {

using platform::FileKind;

// Runs both writers against each kind of thing that can stand at the target path. A refusal must
// also leave that thing as it was, so the kind is read before and after the call.
TEST(LinuxFiles, WritersCreateReplaceOrExtendOnlyRegularFiles) {
  enum class Writer { write, append };
  struct Case {
    const char* place;
    std::function<void(const testing::TempFolder&)> make;  // what stands at "target" before
    Writer writer;
    bool written;
    std::string content;  // of "target" after; for a link, of the file it points to
  };
  auto nothing = [](const testing::TempFolder&) {};
  auto file = [](const testing::TempFolder& dir) { dir.write("target", "old text"); };
  // The link points to an existing regular file, so a writer that followed it would succeed and
  // change "elsewhere".
  auto link = [](const testing::TempFolder& dir) {
    dir.write("elsewhere", "old text");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("target").c_str()), 0);
  };
  // Nobody opens the other end, and a plain blocking open for writing would hang the test here
  // instead of failing it.
  auto pipe = [](const testing::TempFolder& dir) {
    ASSERT_EQ(::mkfifo(dir.file("target").c_str(), 0600), 0);
  };
  auto folder = [](const testing::TempFolder& dir) {
    ASSERT_EQ(::mkdir(dir.file("target").c_str(), 0700), 0);
  };
  const Case cases[] = {
      {"missing", nothing, Writer::write, true, "new"},
      {"missing", nothing, Writer::append, true, "new"},
      {"file", file, Writer::write, true, "new"},
      {"file", file, Writer::append, true, "old textnew"},
      {"link", link, Writer::write, false, "old text"},
      {"link", link, Writer::append, false, "old text"},
      {"named pipe", pipe, Writer::write, false, ""},  // refused without waiting for a reader
      {"named pipe", pipe, Writer::append, false, ""},
      {"folder", folder, Writer::write, false, ""},
      {"folder", folder, Writer::append, false, ""},
  };
  platform::FileSystem& files = *platform::native().files;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place) + (c.writer == Writer::write ? " write" : " append"));
    // A fresh folder for each case keeps one case's target out of the next.
    testing::TempFolder dir;
    c.make(dir);
    const std::string target = dir.file("target");
    // With false the link itself is described, not the file it points to; the checks on
    // FileKind::symlink below depend on that.
    const FileKind before = files.stat(target, false)->kind;
    Status status = c.writer == Writer::write ? files.write_file(target, "new", true)
                                              : files.append_file(target, "new");
    EXPECT_EQ(status.has_value(), c.written) << (status ? "" : status.error());
    const FileKind after = files.stat(target, false)->kind;
    if (c.written) {
      EXPECT_EQ(after, FileKind::file);
      EXPECT_EQ(dir.read("target"), c.content);
      struct stat info {};
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      // Only a file the writer created itself must have mode 0600. The others were made by the
      // test's set-up, so their mode says nothing about the writer.
      if (before == FileKind::missing) {
        EXPECT_EQ(info.st_mode & 0777, 0600u);
      }
    } else {
      // An unchanged kind shows that the refused target was neither removed nor replaced by a
      // regular file.
      EXPECT_EQ(after, before);
      if (before == FileKind::symlink) {
        EXPECT_EQ(dir.read("elsewhere"), c.content);
      }
    }
  }
}

// Flushing follows the same rule as writing: of the five places only the regular file succeeds,
// and a missing one is an error.
TEST(LinuxFiles, AFileFlushTakesOnlyARegularFileAndNeverWaitsOnAPipe) {
  struct Case {
    const char* place;
    std::function<void(const testing::TempFolder&)> make;  // what stands at "target"
    bool flushed;
  };
  const Case cases[] = {
      {"file", [](const testing::TempFolder& dir) { dir.write("target", "x"); }, true},
      {"missing", [](const testing::TempFolder&) {}, false},
      {"link",
       [](const testing::TempFolder& dir) {
         // The file behind the link could be flushed on its own, so a failure shows that the link
         // was not followed.
         dir.write("elsewhere", "x");
         ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("target").c_str()), 0);
       },
       false},
      {"named pipe",
       [](const testing::TempFolder& dir) {
         // The pipe has no process at its other end, so an open that waits for one would never
         // return.
         ASSERT_EQ(::mkfifo(dir.file("target").c_str(), 0600), 0);
       },
       false},
      {"folder",
       [](const testing::TempFolder& dir) {
         ASSERT_EQ(::mkdir(dir.file("target").c_str(), 0700), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    testing::TempFolder dir;
    c.make(dir);
    EXPECT_EQ(platform::native().files->sync_file(dir.file("target")).has_value(), c.flushed)
        << c.place;
  }
}

}  // namespace
}  // namespace brevant
