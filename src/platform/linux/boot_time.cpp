// The boot time that turns start ticks into FILETIME counts. The kernel's "btime" follows the
// wall clock, so after a clock step a second process would compute other starts for the same
// processes, and a restarted agent or `forget` would no longer find its paused programs. The
// first reading of a boot is therefore kept in a file named by the boot's id, and every later
// process of that boot uses it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/filetime.h"
#include "platform/linux/kernel_numbers.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/whole_file.h"

namespace brevant::platform::linux_backend {
namespace {

constexpr std::size_t kSmallFileMax = 64;

// "btime" of the kernel's stat file, in seconds since 1970. The interrupt counters before it
// can make the file long: it is read whole.
std::optional<uint64_t> kernel_boot_seconds(const std::string& proc_stat) {
  std::optional<std::string> text = read_whole_file(proc_stat, 64 * 1024 * 1024);
  if (!text) return std::nullopt;
  std::size_t at = text->rfind("btime ", 0) == 0 ? 0 : text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(at + (at == 0 ? 6 : 7));
  return kernel_number<uint64_t>(rest.substr(0, rest.find('\n')));
}

// The boot's id, when it is one of the kernel's: hexadecimal digits and dashes only.
std::optional<std::string> boot_id(const std::string& path) {
  std::optional<std::string> text = read_whole_file(path, kSmallFileMax);
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  if (text->empty()) return std::nullopt;
  for (char c : *text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::nullopt;
  }
  return text;
}

// The seconds kept in the boot's file, when it is a regular file of this user.
std::optional<uint64_t> read_kept(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<uint64_t> seconds;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
    if (std::optional<std::string> text = read_whole(fd, kSmallFileMax))
      seconds = kernel_number<uint64_t>(*text);
  }
  ::close(fd);
  return seconds;
}

// Creates the boot's file with the reading, for its owner only; false when it exists already
// or cannot be written.
bool keep(const std::string& path, uint64_t seconds) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text = std::to_string(seconds) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  if (!written) ::unlink(path.c_str());
  return written;
}

// Unsigned: a reading too large for a count wraps instead of overflowing.
uint64_t to_filetime(uint64_t seconds) {
  return static_cast<uint64_t>(kUnixEpochFiletime) + seconds * kFiletimePerSecond;
}

}  // namespace

uint64_t boot_filetime(const BootTimeSources& sources) {
  std::optional<std::string> id = boot_id(sources.boot_id);
  if (id) {
    const std::string kept_path = sources.folder + "/brevant-boot-" + *id;
    if (std::optional<uint64_t> kept = read_kept(kept_path)) return to_filetime(*kept);
    std::optional<uint64_t> now = kernel_boot_seconds(sources.proc_stat);
    if (!now) return kUnixEpochFiletime;
    if (keep(kept_path, *now)) return to_filetime(*now);
    // Another process of this boot may have written it first: its reading wins.
    if (std::optional<uint64_t> kept = read_kept(kept_path)) return to_filetime(*kept);
    return to_filetime(*now);
  }
  std::optional<uint64_t> now = kernel_boot_seconds(sources.proc_stat);
  return now ? to_filetime(*now) : kUnixEpochFiletime;
}

}  // namespace brevant::platform::linux_backend
