// What the process table reads from /proc: a stat line (the live reader's and the `processes`
// command's, which reads a /proc-style folder anyone may have built) and a cmdline file.
#include "fuzz_support.h"
#include "linux/linux.h"
#include "platform/linux/proc_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevant;
  std::string_view bytes = fuzzing::input_text(data, size);
  auto live = platform::linux_backend::parse_proc_stat(
      bytes.substr(0, platform::linux_backend::kStatLimit));
  if (live) fuzzing::require(live->command_name.size() < size);

  std::string line = platform::linux_backend::joined_cmdline(std::string(bytes));
  fuzzing::require(line.find('\0') == std::string::npos);
  fuzzing::require(line.size() + 1 >= size);

  fuzzing::put_state_file("7", "");
  std::filesystem::remove(std::filesystem::path(fuzzing::scratch_folder()) / "7");
  std::filesystem::create_directory(std::filesystem::path(fuzzing::scratch_folder()) / "7");
  {
    std::ofstream out(std::filesystem::path(fuzzing::scratch_folder()) / "7" / "stat",
                      std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto entry = read_proc_stat(fuzzing::scratch_folder(), 7);
  if (entry) {
    fuzzing::require(entry->pid == 7);
    (void)dump_json(
        Json::array({entry->pid, entry->parent, entry->name, entry->path, entry->start}));
  }
  return 0;
}
