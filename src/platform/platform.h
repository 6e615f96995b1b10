// The operating-system seam. Everything the agent takes from the machine comes through these
// interfaces: a Linux backend (src/platform/linux/) serves the real program, an in-memory fake
// (tests/fakes/) serves the tests, and a Windows backend can be added beside them without
// touching the modules above. This header includes nothing else of src/ but base/result.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brevant::platform {

// ---------------------------------------------------------------------------------------------
// Time and randomness

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time as a Windows FILETIME count: 100-nanosecond units since 1601-01-01 UTC.
  virtual int64_t filetime_now() = 0;
  // A monotonic instant, for time limits and intervals.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Gives up the rest of this thread's time slice.
  virtual void yield() = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // Fills the buffer from the system's random source; false when the source failed.
  virtual bool fill(unsigned char* buffer, std::size_t size) = 0;
};

// ---------------------------------------------------------------------------------------------
// Environment and the agent's own process

class Environment {
 public:
  virtual ~Environment() = default;
  // The raw value of a variable: nothing when unset. Values that are not valid UTF-8 come back
  // as they are; callers decide what counts as unset.
  virtual std::optional<std::string> get(std::string_view name) = 0;
};

class System {
 public:
  virtual ~System() = default;
  // "windows" or "linux": which rules judge the programs of this machine.
  virtual std::string_view system_word() = 0;
  // The separator of path components: '\\' on Windows, '/' on Linux.
  virtual char path_separator() = 0;
  // Where the state folder lives when ProgramData is unset.
  virtual std::string_view default_program_data() = 0;
  virtual uint32_t own_pid() = 0;
  // Full path of the running program file; nothing when it cannot be read.
  virtual std::optional<std::string> own_path() = 0;
  virtual bool is_administrator() = 0;
  // Registers the handler that a console stop request (Ctrl+C, closing, SIGINT/SIGTERM/SIGHUP)
  // calls. The handler must only set flags.
  virtual void install_stop_handler(void (*handler)()) = 0;
  // Names the calling thread (cut to the system's limit).
  virtual void set_thread_name(std::string_view name) = 0;
};

// ---------------------------------------------------------------------------------------------
// Files and folders. Errors are the system's error text.

enum class FileKind { missing, file, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::missing;
  uint64_t size = 0;
  int64_t modified = 0;            // FILETIME units
  std::optional<int64_t> created;  // FILETIME units, when the file system keeps it
  bool read_only = false;
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::other;  // of the entry itself, links not followed
};

// An advisory exclusive lock on a file; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Metadata; a missing file gives kind `missing`, not an error. `follow` follows symbolic links.
  virtual Result<FileInfo> stat(const std::string& path, bool follow) = 0;
  virtual Result<std::string> read_file(const std::string& path) = 0;
  // At most `max` bytes from `offset` on (fewer at the end of the file).
  virtual Result<std::string> read_range(const std::string& path, uint64_t offset,
                                         std::size_t max) = 0;
  // Creates or truncates the file and writes the bytes whole; `sync` flushes them to disk.
  virtual Status write_file(const std::string& path, std::string_view bytes, bool sync) = 0;
  virtual Status append_file(const std::string& path, std::string_view bytes) = 0;
  // Moves `from` over `to` in one step, replacing a file already there.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status copy_file(const std::string& from, const std::string& to) = 0;
  virtual Status remove_file(const std::string& path) = 0;
  virtual Status remove_tree(const std::string& path) = 0;
  // Creates a folder and its missing parents; `owner_only` restricts the new folders to their
  // owner (mode 0700, or a protected ACL on Windows).
  virtual Status create_directories(const std::string& path, bool owner_only) = 0;
  virtual Result<std::vector<DirEntry>> list_directory(const std::string& path) = 0;
  virtual Status set_read_only(const std::string& path, bool read_only) = 0;
  // Restricts an existing file to its owner (mode 0600 on Linux).
  virtual Status set_owner_only(const std::string& path) = 0;
  // Gives `path` the permission bits of `model` (so a new program file is executable like the
  // running one).
  virtual Status copy_permissions(const std::string& model, const std::string& path) = 0;
  virtual Result<std::string> read_link(const std::string& path) = 0;
  virtual Result<std::string> full_path(const std::string& path) = 0;
  // Takes an exclusive advisory lock on `path` (created when missing), waiting for it.
  virtual Result<std::unique_ptr<FileLock>> lock_file(const std::string& path) = 0;

  // Moves that never replace or lose a file (quarantine and putting back). The rename fails when
  // anything is at `to`; the copy creates `to` only when nothing is there and flushes it to disk
  // (a failed copy leaves no file behind); the folder is removed only when it is empty.
  virtual Status rename_no_replace(const std::string& from, const std::string& to) = 0;
  virtual Status copy_file_exclusive(const std::string& from, const std::string& to) = 0;
  virtual Status remove_empty_folder(const std::string& path) = 0;
};

// ---------------------------------------------------------------------------------------------
// Processes

struct ProcessRow {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string name;  // the executable's file name
};

struct ImageAndStart {
  std::string path;    // empty when unreadable
  uint64_t start = 0;  // FILETIME count of the creation, 0 when unreadable
  // True while a new process still runs the program of the parent that made it (on Linux:
  // forked, its own program not executed yet); its path and command line are then the
  // parent's. Always false on Windows, where a process starts with its own image.
  bool exec_pending = false;
};

enum class ProcessActionResult {
  done,    // the action was carried out
  gone,    // no process with that pid and start is running
  failed,  // the process is there but the action failed
};

// Texts from the process table (names, paths, command lines) are UTF-8 where the system gives
// them so; they may hold invalid sequences, which the callers repair.
class Processes {
 public:
  virtual ~Processes() = default;
  // The system's process list (Toolhelp rows); nothing when it cannot be taken.
  virtual std::optional<std::vector<ProcessRow>> list_rows() = 0;
  // The bare process ids, cheaply, in any order; nothing on failure. Called every few
  // milliseconds.
  virtual std::optional<std::vector<uint32_t>> list_pids() = 0;
  virtual ImageAndStart image_and_start(uint32_t pid) = 0;
  // The parent id from the process's own basic information; nothing when unreadable.
  virtual std::optional<uint32_t> parent_pid(uint32_t pid) = 0;
  // The command line (a backend may cut one longer than 128 KiB); nothing when the process
  // cannot be opened or read, an empty text when it has none.
  virtual std::optional<std::string> command_line(uint32_t pid) = 0;
  // Each action first checks, on the opened process, that its start time is `start`.
  virtual ProcessActionResult suspend(uint32_t pid, uint64_t start) = 0;
  virtual ProcessActionResult resume(uint32_t pid, uint64_t start) = 0;
  virtual ProcessActionResult terminate(uint32_t pid, uint64_t start, uint32_t exit_code) = 0;
};

// ---------------------------------------------------------------------------------------------
// External programs

enum class ChildState { running, exited, failed };

struct ChildStatus {
  ChildState state = ChildState::failed;
  uint32_t exit_code = 0;  // valid when exited
};

// A started program. Destroying it closes its handles; it does not end the program.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Asks without waiting whether the program has ended.
  virtual ChildStatus poll() = 0;
  // Ends the program with the exit code (Linux cannot choose it: the program ends by SIGKILL);
  // false when that failed (it may have ended already).
  virtual bool terminate(uint32_t exit_code) = 0;
  // Waits without a limit until the program has ended.
  virtual void wait() = 0;
};

// The read end of a started program's standard output. One thread reads while another may
// interrupt.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Reads up to `size` bytes, waiting for them: 0 at end of file, an error text on failure.
  // After `interrupt`, it no longer waits: it gives what is already in the pipe, then 0.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Ends the waiting of `read`, at once and for good. A program that handed its output end to
  // a program of its own can keep the pipe open long after it ended; this lets the reader stop.
  virtual void interrupt() = 0;
};

struct StartedProgram {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<OutputPipe> output;
};

class Programs {
 public:
  virtual ~Programs() = default;
  // Starts a program hidden, with standard input empty, standard output to a new pipe and
  // standard error discarded. words[0] is the program: a full path, or a name looked up the
  // platform's way (on Linux: on PATH, which lets tests put stand-ins there).
  virtual Result<StartedProgram> start_hidden(const std::vector<std::string>& words) = 0;
  // Starts a program directly and does not wait for it (the delayed restart).
  virtual Status start_detached(const std::vector<std::string>& words) = 0;
};

// ---------------------------------------------------------------------------------------------
// Network

enum class AddressFamily { ipv4, ipv6 };

// A connected TCP stream with time-outs on every read and write.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Writes every byte; a peer that has gone gives an error, never a signal that ends the
  // process.
  virtual Status write_all(std::string_view bytes) = 0;
  // Changes the time-out of every later read and write (at least one millisecond).
  virtual Status set_timeout(std::chrono::milliseconds timeout) = 0;
  // The descriptor for a TLS layer that drives the socket itself.
  virtual int native_handle() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // The TCP table with owning process ids, in the byte layout of GetExtendedTcpTable's
  // owner-pid tables (MIB_TCPTABLE_OWNER_PID / MIB_TCP6TABLE_OWNER_PID); nothing on failure.
  virtual std::optional<std::string> tcp_table(AddressFamily family) = 0;
  // The addresses (as text) that the system resolver gives for a host.
  virtual Result<std::vector<std::string>> resolve(const std::string& host, uint16_t port) = 0;
  // Connects to an address (IPv4 or IPv6 text) with the time-out for connecting, reading and
  // writing.
  virtual Result<std::unique_ptr<Stream>> connect(const std::string& address, uint16_t port,
                                                  std::chrono::seconds timeout) = 0;
};

// ---------------------------------------------------------------------------------------------
// Registry (empty on Linux)

enum class RegistryHive { local_machine, current_user, users };

struct RegistryValue {
  std::string name;
  uint32_t type = 0;  // REG_SZ = 1, REG_EXPAND_SZ = 2, REG_DWORD = 4, REG_MULTI_SZ = 7, ...
  std::string data;   // texts as UTF-8; other types as their raw bytes
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The names of a key's sub-keys; nothing when the key cannot be opened.
  virtual std::optional<std::vector<std::string>> subkeys(RegistryHive hive,
                                                          const std::string& key) = 0;
  // A key's values; nothing when the key cannot be opened.
  virtual std::optional<std::vector<RegistryValue>> values(RegistryHive hive,
                                                           const std::string& key) = 0;
};

// ---------------------------------------------------------------------------------------------
// The accessor

struct Platform {
  Clock* clock = nullptr;
  Random* random = nullptr;
  Environment* environment = nullptr;
  System* system = nullptr;
  FileSystem* files = nullptr;
  Processes* processes = nullptr;
  Programs* programs = nullptr;
  Network* network = nullptr;
  Registry* registry = nullptr;
};

// The platform in use: the real backend unless a test has installed another.
const Platform& current();

// The real backend of this build.
const Platform& native();

// Installs a platform for the lifetime of the object (tests); the previous one comes back after.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const Platform& platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  const Platform* previous_;
};

// Shorthands for the interfaces of the current platform.
inline Clock& clock() {
  return *current().clock;
}
inline Random& random() {
  return *current().random;
}
inline Environment& environment() {
  return *current().environment;
}
inline System& system() {
  return *current().system;
}
inline FileSystem& files() {
  return *current().files;
}
inline Processes& processes() {
  return *current().processes;
}
inline Programs& programs() {
  return *current().programs;
}
inline Network& network() {
  return *current().network;
}
inline Registry& registry() {
  return *current().registry;
}

}  // namespace brevant::platform
