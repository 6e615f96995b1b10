// A paused program's helper, as an attacker would write one to outlast a pause: it shows that it
// runs by writing a byte to a file every millisecond, from a thread of its own, and keeps that
// thread going as a tracer can:
//   pause_helper write FILE                 writes, and does nothing else
//   pause_helper end-main FILE              writes, and its main thread ends
//   pause_helper traced-by-child FILE       its own child traces every thread of it, keeps the
//                                           main thread in a tracer's stop and restarts every
//                                           other stop without its signal
//   pause_helper traced-by-child-end FILE   the same, but the main thread ends
//   pause_helper trace-each-other FILE      it and its child trace each other, each restarting
//                                           every stop of the other without its signal
//   pause_helper threads FILE N [traced]    N threads that sleep beside the writer; with
//                                           "traced", its own child traces them all (and
//                                           restarts every stop), as a debugger would
//   pause_helper trace PID                  traces every thread of another process and restarts
//                                           every stop without its signal, as `strace -f` with
//                                           a resumer beside it would
//   pause_helper vfork FILE FIFO            the main thread waits in vfork until its child has
//                                           read a byte from FIFO and executed `sleep`, then
//                                           writes
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int output = -1;

[[noreturn]] void write_on() {
  timespec millisecond{0, 1000000};
  for (;;) {
    (void)::write(output, "x", 1);
    ::nanosleep(&millisecond, nullptr);
  }
}

void* writer(void*) {
  write_on();
}

void start_writer() {
  pthread_t thread;
  ::pthread_create(&thread, nullptr, writer, nullptr);
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') tids.push_back(std::atoi(entry->d_name));
    }
    ::closedir(dir);
  }
  return tids;
}

// Takes every thread of the process as tracer, new ones too.
void seize_all(pid_t pid) {
  for (pid_t tid : threads_of(pid))
    ::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACECLONE));
}

// Restarts every stop of what it traces without its signal; `kept` stays in its stop.
[[noreturn]] void restart_stops(pid_t kept) {
  for (;;) {
    int status = 0;
    pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      ::usleep(1000);
      continue;
    }
    if (WIFSTOPPED(status) && tid != kept) ::ptrace(PTRACE_CONT, tid, nullptr, nullptr);
  }
}

[[noreturn]] void traced_by_child(bool end_main) {
  start_writer();
  pid_t parent = ::getpid();
  int ready[2];
  if (::pipe(ready) != 0) ::_exit(1);
  if (::fork() == 0) {
    seize_all(parent);
    if (!end_main) ::ptrace(PTRACE_INTERRUPT, parent, nullptr, nullptr);
    (void)::write(ready[1], "r", 1);
    restart_stops(end_main ? 0 : parent);
  }
  char byte;
  (void)::read(ready[0], &byte, 1);
  if (end_main) ::pthread_exit(nullptr);
  for (;;) ::pause();
}

[[noreturn]] void trace_each_other() {
  start_writer();
  pid_t parent = ::getpid();
  int ready[2];
  if (::pipe(ready) != 0) ::_exit(1);
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    seize_all(parent);
    (void)::write(ready[1], "r", 1);
    restart_stops(0);
  }
  char byte;
  (void)::read(ready[0], &byte, 1);
  seize_all(child);
  restart_stops(0);
}

void* sleeper(void*) {
  for (;;) ::pause();
}

[[noreturn]] void many_threads(int count, bool traced) {
  start_writer();
  pthread_attr_t small;
  ::pthread_attr_init(&small);
  ::pthread_attr_setstacksize(&small, 64 * 1024);
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    ::pthread_create(&thread, &small, sleeper, nullptr);
  }
  pid_t parent = ::getpid();
  if (traced && ::fork() == 0) {
    seize_all(parent);
    restart_stops(0);
  }
  for (;;) ::pause();
}

[[noreturn]] void in_vfork(const char* fifo) {
  if (::vfork() == 0) {
    int in = ::open(fifo, O_RDONLY);
    char byte;
    (void)::read(in, &byte, 1);
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  write_on();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string(argv[1]) == "trace") {
    seize_all(std::atoi(argv[2]));
    restart_stops(0);
  }
  output = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (output < 0) return 1;
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  // A SIGCHLD (its traced child stopped) would stop a traced process to wait for its tracer:
  // blocked in every thread and child, it never comes, and waiting for children still works.
  sigset_t child_signals;
  ::sigemptyset(&child_signals);
  ::sigaddset(&child_signals, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signals, nullptr);
  std::string mode = argv[1];
  if (mode == "write") write_on();
  if (mode == "end-main") {
    start_writer();
    ::pthread_exit(nullptr);
  }
  if (mode == "traced-by-child") traced_by_child(false);
  if (mode == "traced-by-child-end") traced_by_child(true);
  if (mode == "trace-each-other") trace_each_other();
  if (mode == "vfork" && argc > 3) in_vfork(argv[3]);
  if (mode == "threads" && argc > 3)
    many_threads(std::atoi(argv[3]), argc > 4 && std::string(argv[4]) == "traced");
  return 2;
}
