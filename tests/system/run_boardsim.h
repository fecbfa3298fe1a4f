// Runs boardsim (or another program) as a user does, for the command-line tests: its exit code,
// stdout and stderr apart, under a hard time limit, so that a hang fails its test instead of
// blocking the suite.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cli_test {

struct Result {
  int exit_code = -1;  // -1 when a signal or the time limit ended it
  int killed_by = 0;   // the signal that ended it, when one did
  bool timed_out = false;
  std::string out, err;
  // From the signal sent (RunSetup::signal) to the program's end; negative when none was sent.
  std::chrono::milliseconds signal_to_exit{-1};
  long max_rss_kib = 0;  // the peak resident memory of the program
};

struct RunSetup {
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  std::string stdout_path;  // stdout to this file instead of the pipe ("/dev/full", for one)
  std::string stdin_path = "/dev/null";
  // Sent to the program `signal_delay` after `signal_when` is in its stdout ("": from the start).
  int signal = 0;
  std::string signal_when;
  std::chrono::milliseconds signal_delay{0};
  // Once this is in its stdout, stdout's pipe is closed: the next write meets a reader that
  // left, as `| head -1` does.
  std::string close_stdout_when;
};

// The words of `line`, split at blanks; 'single quotes' keep blanks in a word. For tables of
// command lines; no other shell syntax.
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(word);
  return out;
}

// Runs argv[0] (a path) with the rest as its arguments, stdin empty or from `setup.stdin_path`.
inline Result run_program(const std::vector<std::string>& argv, const RunSetup& setup = {}) {
  Result r;
  int out_pipe[2], err_pipe[2];
  if (argv.empty() || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that the limit ends whatever it started
    const int in = open(setup.stdin_path.c_str(), O_RDONLY);
    const int out =
        setup.stdout_path.empty() ? out_pipe[1] : open(setup.stdout_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + setup.limit;
  const auto left_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool signalled = false;
  std::optional<std::chrono::steady_clock::time_point> signal_due;
  std::chrono::steady_clock::time_point signalled_at;
  const auto send_signal = [&] {
    if (signalled || setup.signal == 0) return;
    if (!signal_due && r.out.find(setup.signal_when) != std::string::npos)
      signal_due = std::chrono::steady_clock::now() + setup.signal_delay;
    if (!signal_due || std::chrono::steady_clock::now() < *signal_due) return;
    signalled = true;
    signalled_at = std::chrono::steady_clock::now();
    kill(pid, setup.signal);
  };
  // How long poll may wait: to the limit, or to the signal when it is due sooner.
  const auto wait_ms = [&] {
    int ms = left_ms();
    if (signal_due && !signalled) {
      const auto until =
          std::chrono::duration_cast<std::chrono::milliseconds>(*signal_due - std::chrono::steady_clock::now());
      ms = std::min(ms, static_cast<int>(std::max<long long>(0, until.count())) + 1);
    }
    return ms;
  };
  send_signal();
  while (open_fds > 0 && !r.timed_out) {
    send_signal();
    if (!setup.close_stdout_when.empty() && fds[0].fd >= 0 &&
        r.out.find(setup.close_stdout_when) != std::string::npos) {
      close(fds[0].fd);
      fds[0].fd = -1;
      --open_fds;
      continue;
    }
    const int n = poll(fds, 2, wait_ms());
    if (n == 0) {
      if (left_ms() > 0) continue;  // the signal's time came
      r.timed_out = true;
      break;
    }
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<std::size_t>(got));
        send_signal();
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (!r.timed_out && wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (left_ms() == 0)
      r.timed_out = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (r.timed_out) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (signalled)
    r.signal_to_exit =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled_at);
  r.exit_code = !r.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.killed_by = !r.timed_out && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

// The whole of a file the program wrote ("" when there is none).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// boardsim with `args`.
inline Result run_boardsim(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  std::vector<std::string> argv{BOARDSIM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, setup);
}

}  // namespace cli_test
