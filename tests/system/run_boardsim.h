// Runs boardsim (or another program) as a user does, for the command-line tests: its exit code,
// stdout and stderr apart, under a hard time limit, so that a hang fails its test instead of
// blocking the suite.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace cli_test {

struct Result {
  int exit_code = -1;  // -1 when a signal or the time limit ended it
  bool timed_out = false;
  std::string out, err;
};

struct RunSetup {
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  std::string stdout_path;  // stdout to this file instead of the pipe ("/dev/full", for one)
  std::string stdin_path = "/dev/null";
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
  while (open_fds > 0 && !r.timed_out) {
    const int n = poll(fds, 2, left_ms());
    if (n == 0) {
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
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (!r.timed_out && waitpid(pid, &status, WNOHANG) == 0) {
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
  r.exit_code = !r.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// boardsim with `args`.
inline Result run_boardsim(const std::vector<std::string>& args, const RunSetup& setup = {}) {
  std::vector<std::string> argv{BOARDSIM};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, setup);
}

}  // namespace cli_test
