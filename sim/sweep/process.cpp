/*
 * Starts child processes, waits for them and keeps their outcome in small files in each run's
 * folder. run_pool keeps up to a given number of runs going with their output sent to files,
 * capture runs one program to its end and returns its output, and spawn leaves a program in the
 * background for poll_child to ask about. Argument arrays are built before fork, because the child
 * may do little more than system calls until exec. watch_stop_signals has to be called first if a
 * signal is to end the pool in order: its handler only sets g_stop_signal, which run_pool checks
 * as it loops.
 */
#include "sweep/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "kernel/text_in.h"
#include "kernel/text_out.h"

namespace sim::sweep {

// Zero until a stop signal comes, then its number. The type is one a signal handler may write to.
volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

void on_stop(int sig) { g_stop_signal = sig; }

// The pointers lead into the strings of `argv`, which must outlive the result and stay unchanged.
// exec needs the nullptr at the end.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Sets the exit code or the signal, never both. The wall time is left to the caller, who knows
// when the child began.
Status status_of(int wstatus) {
  Status s;
  if (WIFEXITED(wstatus)) s.exit_code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_run(const std::string& folder, const std::vector<char*>& argv, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a sweep killed outright takes its runs with it
  // If the parent died before prctl took effect, its death signal would never come, so the child
  // checks for that itself.
  if (getppid() != parent) _exit(128 + SIGTERM);
  // Until exec the child still has the parent's handler, which would only set a flag in the
  // child's memory and lose the signal.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  // Comes before the opens, whose file names are relative to the run's folder.
  if (chdir(folder.c_str()) != 0) _exit(127);
  const int out = open(kStdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(kStderrFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The copies made by dup2 do not carry O_CLOEXEC, so 0, 1 and 2 stay open across exec while the
  // originals close.
  if (out < 0 || err < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  execv(argv[0], argv.data());
  // Descriptor 2 is the run's stderr file by now, so this line can turn up as the reason in the
  // results.
  static const char msg[] = "boardsim-sweep: cannot start the run's program\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(127);
}

}  // namespace

void watch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait returns EINTR
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Gives nullopt unless all three keys are there and readable; a partial status counts as none.
std::optional<Status> read_status(const std::string& run_folder) {
  std::string why;
  const auto text = read_input_file(run_folder + "/" + kStatusFile, {"status file", 4096}, &why);
  if (!text) return std::nullopt;
  Status s;
  bool exit_seen = false, signal_seen = false, wall_seen = false;
  const std::string refused = for_each_line_of_words(*text, [&](const std::vector<std::string_view>& w, std::size_t) {
    if (w.size() != 2) return std::string("expected a key and a value");
    const std::string value(w[1]);
    char* end = nullptr;
    if (w[0] == "exit_code") {
      s.exit_code = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      exit_seen = true;
    } else if (w[0] == "signal") {
      s.signal = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      signal_seen = true;
    } else if (w[0] == "wall_seconds") {
      s.wall_seconds = std::strtod(value.c_str(), &end);
      wall_seen = true;
    } else {
      return std::string("unknown key");
    }
    // Each key's branch has set `end`, which stops at the first character that is no part of the
    // number: "12x" is refused.
    return *end == '\0' ? std::string() : std::string("not a number");
  });
  if (!refused.empty() || !exit_seen || !signal_seen || !wall_seen) return std::nullopt;
  return s;
}

bool write_status(const std::string& run_folder, const Status& s, std::string* error) {
  char text[128];
  std::snprintf(text, sizeof text, "exit_code %d\nsignal %d\nwall_seconds %.3f\n", s.exit_code, s.signal,
                s.wall_seconds);
  // Written beside the target and then renamed over it, so that a reader finds the old file or the
  // whole new one, never half of one.
  const std::string tmp = run_folder + "/" + kStatusFile + ".tmp";
  if (!write_text_file(tmp, text, error)) return false;
  if (std::rename(tmp.c_str(), (run_folder + "/" + kStatusFile).c_str()) != 0) {
    *error = "cannot write " + run_folder + "/" + kStatusFile;
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> read_command(const std::string& run_folder, std::string* error) {
  std::string why;
  const std::string path = run_folder + "/" + kCommandFile;
  const auto text = read_input_file(path, {"command file", 1 << 20}, &why);
  if (!text) {
    *error = path + ": " + why;
    return std::nullopt;
  }
  std::vector<std::string> argv;
  std::size_t from = 0;
  while (from < text->size()) {
    const std::size_t end = text->find('\0', from);
    // Each argument ends with '\0', the last one too, so spaces and newlines need no quoting and a
    // file that was cut short shows here.
    if (end == std::string::npos) {
      *error = path + ": the last argument has no end";
      return std::nullopt;
    }
    argv.push_back(text->substr(from, end - from));
    from = end + 1;
  }
  // exec_run does not search PATH and changes folder first, so a relative name would not find the
  // program.
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    *error = path + ": expected the program's full path first";
    return std::nullopt;
  }
  return argv;
}

// Calls `start` in index order and `done` as runs end, both on the calling thread. After a stop
// signal nothing new starts, and the runs not yet started get no `done`. `jobs` must be at least
// 1, or the loop would never get anywhere.
void run_pool(std::size_t count, unsigned jobs,
              const std::function<std::pair<std::string, std::vector<std::string>>(std::size_t)>& start,
              const std::function<void(std::size_t, const Status&)>& done) {
  using Clock = std::chrono::steady_clock;
  struct Running {
    std::size_t index;
    Clock::time_point since;
  };
  std::map<pid_t, Running> running;
  std::size_t next = 0;
  bool stopping = false;
  while (next < count || !running.empty()) {
    // SIGTERM goes out once; the loop then goes on until the children have ended and been
    // reported.
    if (g_stop_signal && !stopping) {
      stopping = true;
      for (const auto& [pid, _] : running) kill(pid, SIGTERM);
    }
    while (!stopping && next < count && running.size() < jobs) {
      auto [folder, argv] = start(next);
      if (argv.empty()) {  // its command could not be read: said by `start`
        Status s;
        s.exit_code = 127;
        done(next++, s);
        continue;
      }
      const auto args = c_argv(argv);
      // Taken before fork, so that the child can tell whether this process is still its parent.
      const pid_t parent = getpid();
      const auto since = Clock::now();
      const pid_t pid = fork();
      if (pid == 0) exec_run(folder, args, parent);
      if (pid < 0) {
        Status s;
        s.exit_code = 127;
        done(next++, s);
        continue;
      }
      running[pid] = {next++, since};
    }
    if (running.empty()) {
      // Leaves the rest unstarted; without this the loop would spin, as `next` no longer grows.
      if (stopping) break;
      continue;
    }
    // Polled, so that a stop signal is seen however it falls between the checks.
    int wstatus = 0;
    const pid_t pid = waitpid(-1, &wstatus, WNOHANG);
    if (pid <= 0) {
      usleep(1000);
      continue;
    }
    const auto it = running.find(pid);
    // waitpid(-1) takes any child of the process, so one started elsewhere can turn up here; its
    // status is dropped.
    if (it == running.end()) continue;
    Status s = status_of(wstatus);
    s.wall_seconds = std::chrono::duration<double>(Clock::now() - it->second.since).count();
    const std::size_t index = it->second.index;
    // Done before any further fork, as the system may give a reaped pid to a new child.
    running.erase(it);
    done(index, s);
  }
}

std::optional<Captured> capture(const std::vector<std::string>& argv, std::string* error) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "cannot make a pipe";
    return std::nullopt;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    *error = "cannot make a pipe";
    return std::nullopt;
  }
  const auto args = c_argv(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While this process holds a write end, the pipe never reports its end and the loop below would
  // not finish.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]), close(err[0]);
    *error = "cannot start " + argv[0];
    return std::nullopt;
  }
  Captured c;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&c.out, &c.err};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    // Both pipes are watched together: a child blocked on a full stderr would never finish its
    // stdout.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Past 16 MiB the output is still read but thrown away, so the child does not block on a
      // full pipe.
      if (n > 0 && into[i]->size() < (std::size_t{1} << 24)) into[i]->append(buf, static_cast<std::size_t>(n));
      if (n <= 0 && !(n < 0 && errno == EINTR)) {
        close(fds[i].fd);
        // poll skips a negative descriptor.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
  const Status s = status_of(wstatus);
  c.exit_code = s.exit_code;
  c.signal = s.signal;
  // The child says nothing when exec fails, so a silent 127 is taken as that. A 127 with any
  // output is returned as the program's own.
  if (c.exit_code == 127 && c.out.empty() && c.err.empty()) {
    *error = "cannot start " + argv[0] + " (is it installed?)";
    return std::nullopt;
  }
  return c;
}

int spawn(const std::vector<std::string>& argv, const std::string& log, std::string* error) {
  const auto args = c_argv(argv);
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + log;
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own process group keeps a Ctrl-C at the terminal from reaching it. The parent makes the
    // same call, so the group exists whichever of the two goes first.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Both streams share one open file and its offset, so they do not overwrite each other.
    if (in < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    execvp(args[0], args.data());
    static const char msg[] = "boardsim-sweep: cannot start the engine's program\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  close(fd);
  if (pid < 0) {
    *error = "cannot start " + argv[0];
    return -1;
  }
  setpgid(pid, pid);
  return pid;
}

// Gives nullopt while the child runs and also when waitpid fails. A status can be had only once,
// since asking reaps the child.
std::optional<Status> poll_child(int pid) {
  int wstatus = 0;
  const pid_t r = waitpid(pid, &wstatus, WNOHANG);
  if (r != pid) return std::nullopt;
  return status_of(wstatus);
}

}  // namespace sim::sweep
