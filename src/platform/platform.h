// The operating-system seam. Everything the agent takes from the machine comes through these
// interfaces: a Linux backend (src/platform/linux/) serves the real program, an in-memory fake
// (tests/fakes/) serves the tests, and a Windows backend can be added beside them without
// touching the modules above. This header includes nothing else of src/ but base/result.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Fills the buffer from the system's random source; the system's error when it failed.
  virtual Status fill(unsigned char* buffer, std::size_t size) = 0;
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
  // Full path the running program was started from, which is where an update installs: it stays
  // the same when the running file has been renamed since (another install moves it aside).
  // Nothing when it cannot be read.
  virtual std::optional<std::string> own_path() = 0;
  // A path that names the running program file itself, whatever renames it has had since the
  // start; read it following links.
  virtual std::optional<std::string> running_program_file() { return own_path(); }
  virtual bool is_administrator() = 0;
  // Registers the handler that a console stop request (Ctrl+C, closing, SIGINT/SIGTERM/SIGHUP)
  // calls. The handler must only set flags.
  virtual void install_stop_handler(void (*handler)()) = 0;
  // Names the calling thread (cut to the system's limit).
  virtual void set_thread_name(std::string_view name) = 0;
  // Called once at the start: puts the null device in place of a closed standard stream, so a
  // file the program opens can never take its place and receive its output, and makes writing
  // to an output nobody reads an error rather than the end of the program. True when standard
  // output was closed.
  virtual bool prepare_standard_streams() = 0;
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
  // The permission bits (07777 of the mode on Linux; on Windows 0444 when read-only, else 0666).
  uint32_t permissions = 0;
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::other;  // of the entry itself, links not followed
};

// What a file or folder held open is, read from the open object itself (never by name).
struct EntryFacts {
  FileKind kind = FileKind::missing;
  // The identity: device and inode on Linux, volume serial number and file ID on Windows.
  uint64_t volume = 0;
  uint64_t file_id = 0;
  // The upper half of a 128-bit file ID (ReFS); 0 where IDs have 64 bits (NTFS, Linux).
  uint64_t file_id_high = 0;
  // Owner and group as text: the user and group id in decimal on Linux; the owner's and the
  // primary group's SID text on Windows.
  std::string owner;
  std::string group;
  uint32_t permissions = 0;  // as in `FileInfo`
  uint64_t links = 0;        // the number of names the file has
  uint64_t size = 0;

  bool same_file(const EntryFacts& other) const {
    return volume == other.volume && file_id == other.file_id && file_id_high == other.file_id_high;
  }
};

// A regular file held open (`FileSystem::open_entry`, `FileSystem::new_entry`). What is done
// through it reaches this very file, whatever becomes of its names meanwhile.
class OpenEntry {
 public:
  virtual ~OpenEntry() = default;
  virtual Result<EntryFacts> facts() = 0;
};

// A regular file found in a folder and held by its identity, not opened for reading yet (so no
// holder of it is asked to let go): `FileSystem::find_entry`, `FileSystem::open_found`.
class FoundEntry {
 public:
  virtual ~FoundEntry() = default;
  virtual Result<EntryFacts> facts() = 0;
};

// How `open_folder` goes to a folder.
enum class FolderWay {
  own,       // the agent's own folder (the state folder's): as named, links on the way followed
  no_links,  // from the root down, every component a real folder; nothing is created
  no_links_make,  // the same, and missing folders are made with the owner and mode of the
                  // nearest existing folder above them
};

// A folder held open. What is done in it through `FileSystem` acts on this very folder, whatever
// becomes of its name or of the folders above it meanwhile. Names are single components.
class OpenFolder {
 public:
  virtual ~OpenFolder() = default;
  // The path it was opened by (for messages and tests).
  virtual const std::string& path() const = 0;
  // What the folder holds under `name`, a link not followed; kind `missing` when nothing.
  virtual Result<FileInfo> entry(const std::string& name) = 0;
  virtual Result<std::vector<DirEntry>> list() = 0;
  // The folder itself (its owner, its identity).
  virtual Result<EntryFacts> facts() = 0;
  // Its path as the system names it now, every link resolved.
  virtual Result<std::string> real_path() = 0;
  // Folders that opening this one made (`FolderWay::no_links_make`) are made out of sight where
  // the system allows it (a hidden scratch folder of the agent's own in the same parent), with
  // their owner and mode, and appear at their place only here: the topmost is moved there,
  // never replacing anything (an error when something took the place meanwhile). Nothing to do
  // when no folder was made, or where the backend makes them at their place at once.
  virtual Status put_made_in_place() { return {}; }
  // Removes again the folders that opening this one made, this one included, the deepest first,
  // each only while it is still empty and still the folder made; the first that is not stops
  // it. Errors are ignored.
  virtual void remove_made() {}
};

// An advisory exclusive lock on a file; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Readers never wait on a FIFO or a device in a file's place: only regular files are read, any
// other kind is an error. Files the program creates are for their owner only (mode 0600 on
// Linux), and a symbolic link in the place of a file that is written is not followed.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Metadata; a missing file gives kind `missing`, not an error. `follow` follows symbolic links.
  virtual Result<FileInfo> stat(const std::string& path, bool follow) = 0;
  virtual Result<std::string> read_file(const std::string& path) = 0;
  // At most `max` bytes from `offset` on (fewer at the end of the file).
  virtual Result<std::string> read_range(const std::string& path, uint64_t offset,
                                         std::size_t max) = 0;
  // Reads a regular file without following a symbolic link in its place: nothing when the file
  // does not exist; an error for a link, a FIFO or anything else that is not a regular file.
  // A file longer than `max` bytes gives its last `max` bytes when `tail` is true, else an error.
  virtual Result<std::optional<std::string>> read_file_no_follow(const std::string& path,
                                                                 std::size_t max, bool tail) = 0;
  // Creates or truncates the file and writes the bytes whole; `sync` flushes them to disk.
  virtual Status write_file(const std::string& path, std::string_view bytes, bool sync) = 0;
  virtual Status append_file(const std::string& path, std::string_view bytes) = 0;
  // Moves `from` over `to` in one step, replacing a file already there.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries to disk, so that a rename inside it survives a power loss.
  virtual Status sync_folder(const std::string& path) = 0;
  // Flushes a regular file's bytes to disk (a link in its place is not followed).
  virtual Status sync_file(const std::string& path) = 0;
  // Checks that an existing folder is private to the running user: owned by that user and not
  // writable by anyone else (mode bits on Linux, the owner and ACL on Windows). An error text
  // says what is wrong ("is owned by another user"); a missing path or one that is no folder
  // passes, since nothing can be planted there for this check to catch.
  virtual Status check_private_folder(const std::string& path) = 0;
  virtual Status copy_file(const std::string& from, const std::string& to) = 0;
  virtual Status remove_file(const std::string& path) = 0;
  virtual Status remove_tree(const std::string& path) = 0;
  // Creates a folder and its missing parents; `owner_only` restricts the new folders to their
  // owner (mode 0700, or a protected ACL on Windows).
  virtual Status create_directories(const std::string& path, bool owner_only) = 0;
  virtual Result<std::vector<DirEntry>> list_directory(const std::string& path) = 0;
  virtual Status set_read_only(const std::string& path, bool read_only) = 0;
  // Restricts an existing file to its owner (mode 0600 on Linux), through the opened file: a
  // link in its place is not followed, and anything but a regular file is an error.
  virtual Status set_owner_only(const std::string& path) = 0;
  // Gives `path` the permission bits of `model` (so a new program file is executable like the
  // running one).
  virtual Status copy_permissions(const std::string& model, const std::string& path) = 0;
  virtual Result<std::string> read_link(const std::string& path) = 0;
  virtual Result<std::string> full_path(const std::string& path) = 0;
  // Takes an exclusive advisory lock on `path` (created when missing), waiting for it. A link or
  // anything but a regular file in its place is an error, and nothing is created through it.
  virtual Result<std::unique_ptr<FileLock>> lock_file(const std::string& path) = 0;

  // Installing a program.
  // Takes an exclusive advisory lock on `path` (created owner-only when missing) without
  // waiting: a null lock when another holder has it. The file is checked as opened, no link
  // followed: anything but a regular file, or one owned by another user or that others may write
  // to, is an error saying so ("is owned by another user").
  virtual Result<std::unique_ptr<FileLock>> try_lock_private_file(const std::string& path) = 0;
  // Keeps the program file `program` also at `old` (where nothing is left), before a new file is
  // renamed over the program path. Linux links it there, so the program path holds a complete
  // program at every moment; Windows can only move a running program file aside, so the program
  // path is empty until the new file is moved in.
  virtual Status keep_program_file(const std::string& program, const std::string& old) = 0;

  // Moves that never replace or lose a file (quarantine and putting back). The rename fails when
  // anything is at `to`; the copy creates `to` only when nothing is there and flushes it to disk
  // (a failed copy leaves no file behind); the folder is removed only when it is empty.
  virtual Status rename_no_replace(const std::string& from, const std::string& to) = 0;
  virtual Status copy_file_exclusive(const std::string& from, const std::string& to) = 0;
  virtual Status remove_empty_folder(const std::string& path) = 0;

  // Quarantine and putting back act through folders held open, never through names checked
  // earlier (a folder swapped for a link meanwhile cannot steer them). `open_folder` refuses a
  // link, junction or other reparse point on the way, as `way` says.
  virtual Result<std::unique_ptr<OpenFolder>> open_folder(const std::string& path,
                                                          FolderWay way) = 0;
  // Moves the entry `name` of `from` to `to_name` in `to`; fails when anything is there, and
  // across file systems. The caller compares what arrived with what it opened.
  virtual Status rename_entry(OpenFolder& from, const std::string& name, OpenFolder& to,
                              const std::string& to_name) = 0;
  virtual Status remove_entry(OpenFolder& folder, const std::string& name) = 0;

  // The owner text (as in `EntryFacts`) of the user the program runs as.
  virtual std::string own_owner() = 0;
  // The folder `name` inside `parent`, reached without following a link (or reparse point);
  // with `make` a missing one is made for its owner only (mode 0700, or a protected ACL).
  virtual Result<std::unique_ptr<OpenFolder>> open_child_folder(OpenFolder& parent,
                                                                const std::string& name,
                                                                bool make) = 0;
  // `check_private_folder` for a folder held open.
  virtual Status check_private(OpenFolder& folder) = 0;
  // Opens the file `name` of the folder itself: no link followed, no wait on a FIFO or device;
  // anything but a regular file is an error. Held so that its owner and mode can be changed.
  virtual Result<std::unique_ptr<OpenEntry>> open_entry(OpenFolder& folder,
                                                        const std::string& name) = 0;
  // `open_entry` in two steps: the file `name` found and checked as `open_entry` does, held by
  // its identity but not opened for reading; then that very file opened (whatever is at the
  // name by then). Without `wait` a file another program holds fails at once with an error
  // `is_held_by_another` recognises (and the holder is asked to let go); with `wait` the open
  // waits for the system to take the file from its holder (Linux: the lease-break time; Windows:
  // a sharing violation tried again as long), and never on anything but this file.
  virtual Result<std::unique_ptr<FoundEntry>> find_entry(OpenFolder& folder,
                                                         const std::string& name) = 0;
  virtual Result<std::unique_ptr<OpenEntry>> open_found(FoundEntry& found, bool wait) = 0;
  // Runs `read` (reads of the open file) while no other process can change the file's bytes, as
  // far as the system can promise it; true when nothing can have changed them meanwhile: no one
  // had the file open for writing nor opened it so (Linux: a read lease held throughout, which
  // the kernel grants only then), and its mode, change time and size are the same afterwards.
  // False, never an error, when that cannot be promised; the error is `read`'s own.
  virtual Result<bool> read_steady(OpenEntry& file, const std::function<Status()>& read) = 0;
  // Changes made through the open file only (Linux: fchmod, fchown; Windows: the handle, with
  // the privilege that setting another user as owner needs; a failure is an error).
  virtual Status set_open_permissions(OpenEntry& file, uint32_t bits) = 0;
  virtual Status set_open_owner(OpenEntry& file, const std::string& owner,
                                const std::string& group) = 0;
  // A new empty file in `folder`, for its owner only, that does not bear `final_name` yet: an
  // unnamed file where the system has them (Linux O_TMPFILE), else a temporary name
  // `<final_name>.<12 lower hex>.tmp`, which the start-up sweep of leftovers recognises.
  virtual Result<std::unique_ptr<OpenEntry>> new_entry(OpenFolder& folder,
                                                       const std::string& final_name) = 0;
  // At most `max` bytes of the open file from `offset` on (fewer at its end).
  virtual Result<std::string> read_entry(OpenEntry& file, uint64_t offset, std::size_t max) = 0;
  // Writes the whole content of `from` into `to` (a file from `new_entry`).
  virtual Status copy_content(OpenEntry& from, OpenEntry& to) = 0;
  // Flushes the file's bytes and metadata to disk.
  virtual Status sync_entry(OpenEntry& file) = 0;
  // Gives a file from `new_entry` its final name, failing when anything is there, and flushes
  // the folder's entries to disk.
  virtual Status name_entry(OpenEntry& file) = 0;
  // Removes a file from `new_entry` that did not get its final name (nothing for an unnamed one).
  virtual Status discard_entry(OpenEntry& file) = 0;
};

// ---------------------------------------------------------------------------------------------
// Processes

// A process keeps its id and start when it replaces its program (Linux exec); the program it
// runs is told apart by a mark that each such replacement changes. 0 where the backend cannot
// tell (Windows, where a process never replaces its program; a Linux process whose address-space
// facts are hidden from the agent), and then a process runs one program for the engine.
using ExecMark = uint64_t;

// Whether two marks read of one process (the same id and start) name different programs: only
// when both are known.
constexpr bool is_other_program(ExecMark before, ExecMark now) {
  return before != 0 && now != 0 && before != now;
}

struct ProcessRow {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string name;  // the executable's file name
  ExecMark exec_mark = 0;
};

struct ImageAndStart {
  std::string path;    // empty when unreadable
  uint64_t start = 0;  // FILETIME count of the creation, 0 when unreadable
  // True while a new process still runs the program of the parent that made it (on Linux:
  // forked, its own program not executed yet); its path and command line are then the
  // parent's. Always false on Windows, where a process starts with its own image.
  bool exec_pending = false;
  ExecMark exec_mark = 0;
};

// A process made, as the system recorded it at that moment: the process that made it, and when,
// on the system's own clock for such records (`Processes::record_clock_now`; only the order of
// two times means anything).
struct ProcessFork {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint64_t time = 0;
  bool operator==(const ProcessFork&) const = default;
};

// A process that replaced its program, and when, on the same clock as `ProcessFork`.
struct ProcessExec {
  uint32_t pid = 0;
  uint64_t time = 0;
  bool operator==(const ProcessExec&) const = default;
};

enum class ProcessActionResult {
  done,    // the action was carried out
  gone,    // no process with that pid and start is running
  failed,  // the process is there but the action failed
};

// How a process the agent paused is kept stopped.
enum class PauseHold {
  held,             // stopped, and held so that no other process's resume lifts it
  stopped,          // stopped, and stopped again at each check where another process resumed
                    // it: the system lets the agent hold it no more firmly
  held_by_another,  // the same, where another program holds the process already (a debugger
                    // traces it) and so keeps the agent from holding it firmly
  gone,             // no process with that pid and start is running
  failed,           // the process is there but could not be stopped
};

// What a resume that puts a frozen process back did.
struct Resumed {
  ProcessActionResult result = ProcessActionResult::failed;
  // It could go back neither into its group of origin nor into any that holds it: it runs,
  // thawed, in the agent's own group.
  bool left_in_agent_group = false;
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
  // True when the backend can tell, more cheaply than by listing, that no process has started
  // or ended since the last `list_pids`, so that list still holds; false whenever it cannot
  // tell, which is all a backend without such a sign can say. Called every few milliseconds.
  virtual bool pids_unchanged() { return false; }
  // The ids of processes that began anew since the last call in a way a list of ids cannot
  // show: a process that replaced its program (it keeps its id and start), or a new process
  // given the id of one that ended between two lists. Empty where the backend cannot tell, and
  // on Windows, where a process never replaces its program. Called after `list_pids`.
  virtual std::vector<uint32_t> take_restarted() { return {}; }
  // The processes made since the last call, each with the process that made it, even one that
  // lived only a moment, as far as the system has recorded them by now; a backend may keep none
  // before the first call, which a taker makes as it begins. Nothing where the backend
  // keeps no such record (the kernel refuses the events; Windows, whose process list keeps each
  // creator's id).
  virtual std::optional<std::vector<ProcessFork>> take_forks() { return std::nullopt; }
  // The programs replaced since the last call, as far as `take_forks` has read the system's
  // records by now, where those records tell when; empty elsewhere (Windows, where a process
  // never replaces its program).
  virtual std::vector<ProcessExec> take_execs() { return {}; }
  // Now, on the clock of those records; 0 where the backend keeps none.
  virtual uint64_t record_clock_now() { return 0; }
  // Waits at most `most`, and less where the backend can tell that a program was started
  // meanwhile, so that the start poller looks at it at once. The start poller calls it between
  // its passes; a backend without such a sign waits the whole time on the platform's clock.
  virtual void wait_for_starts(std::chrono::milliseconds most);
  // A sentence that says where new processes are read from, for the owner at the start of a
  // run; empty where there is but one way (Windows).
  virtual std::string starts_read_from() { return ""; }
  virtual ImageAndStart image_and_start(uint32_t pid) = 0;
  // The parent id from the process's own basic information; nothing when unreadable.
  virtual std::optional<uint32_t> parent_pid(uint32_t pid) = 0;
  // The command line (a backend may cut one longer than 128 KiB); nothing when the process
  // cannot be opened or read, an empty text when it has none.
  virtual std::optional<std::string> command_line(uint32_t pid) = 0;
  // Each action first checks, on the opened process, that its start time is `start`.
  // A suspended process stays so until `resume` (or `leave_suspended`): where the system allows,
  // it is held so that no other process's resume lifts it (Linux: frozen, see `use_pause_group`,
  // else the agent holds it as tracer from then on), else `keep_suspended` stops it again.
  virtual ProcessActionResult suspend(uint32_t pid, uint64_t start) = 0;
  virtual ProcessActionResult resume(uint32_t pid, uint64_t start) = 0;
  // Makes sure a process the agent suspended (in this run or an earlier one) is stopped: one
  // another process resumed is stopped again, one not held yet is held; how it is held now.
  virtual PauseHold keep_suspended(uint32_t pid, uint64_t start) = 0;
  // Stops holding a suspended process and leaves it stopped: the agent no longer keeps it.
  virtual void leave_suspended(uint32_t, uint64_t) {}
  // Where the system lets the agent freeze processes in a group of its own (Linux: a cgroup
  // freezer), a suspended process also goes into that group, frozen: no signal, no tracer and
  // no end of the agent lifts it. Names that group (`name`, the same for every run of one state
  // folder) and whether new pauses freeze (kill mode ends what it pauses and never freezes);
  // whatever the group holds that `listed` (pid, start) does not name is let go, running. Until
  // it is called, pauses do not freeze.
  virtual void use_pause_group(const std::string&, bool,
                               const std::vector<std::pair<uint32_t, uint64_t>>&) {}
  // Waits, briefly, until the pauses asked so far are held as they will be: the freeze of a
  // `suspend` is carried out after it returns, as it waits on the system. Called off the locks
  // pauses are asked under, before a pause is told of.
  virtual void settle_pauses() {}
  // The group a process is to go back to once its freeze is let go, read before its pause;
  // empty where pauses do not freeze.
  virtual std::string pause_origin(uint32_t) { return {}; }
  // `resume`, putting a frozen process back into `origin` (what `pause_origin` said; the
  // nearest group above it that takes it where that one is gone or refuses it).
  virtual Resumed resume_to(uint32_t pid, uint64_t start, const std::string&) {
    return {resume(pid, start), false};
  }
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
  // Ends the program with the exit code (Linux cannot choose it: the program ends by SIGKILL),
  // and the programs it started with it (its process group on Linux, a job object on Windows);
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

// The TCP tables of both families, each as Network::tcp_table gives it.
struct TcpTables {
  std::optional<std::string> ipv4, ipv6;
};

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
  // Both tables, taken together where the system hands over both in one reading.
  virtual TcpTables tcp_tables() {
    return {tcp_table(AddressFamily::ipv4), tcp_table(AddressFamily::ipv6)};
  }
  // The addresses (as text) that the system resolver gives for a host.
  virtual Result<std::vector<std::string>> resolve(const std::string& host, uint16_t port) = 0;
  // Connects to an address (IPv4 or IPv6 text) with the time-out for connecting, reading and
  // writing.
  virtual Result<std::unique_ptr<Stream>> connect(const std::string& address, uint16_t port,
                                                  std::chrono::seconds timeout) = 0;
};

// ---------------------------------------------------------------------------------------------
// Registry (empty on Linux). Keys are named by UTF-8 paths under a hive (Software\Microsoft);
// names come back as the stored UTF-16 units and data as the stored bytes, so the callers apply
// their own limits and decoding.

enum class RegistryHive { local_machine, current_user, users };

struct RegistryValue {
  std::u16string name;
  uint32_t type = 0;  // REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4, ...
  std::string data;   // the stored bytes
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The names of a key's sub-keys, asked index by index from 0 until the key has no more or
  // `limit` indexes were asked: one element per index, nothing for an index that failed.
  // Nothing at all when the key cannot be opened.
  virtual std::optional<std::vector<std::optional<std::u16string>>> subkey_names(
      RegistryHive hive, const std::string& key, std::size_t limit) = 0;
  // A key's values, asked the same way.
  virtual std::optional<std::vector<std::optional<RegistryValue>>> values(RegistryHive hive,
                                                                          const std::string& key,
                                                                          std::size_t limit) = 0;
  // One value by name; nothing when the key cannot be opened or the value cannot be read.
  virtual std::optional<RegistryValue> value(RegistryHive hive, const std::string& key,
                                             const std::string& name) = 0;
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
inline void Processes::wait_for_starts(std::chrono::milliseconds most) {
  clock().sleep_for(most);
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
