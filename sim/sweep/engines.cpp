/*
 * Carries out the pending runs of a sweep on this machine, through GNU parallel or as a Slurm job
 * array, and shows the progress. The output folder is what the parts share: each run has a folder
 * with its command, and its status is written there when it ends. The local engine starts the runs
 * itself; the other two write job files that call this program again with --task, which leads to
 * run_task, and then learn the results by reading the status files. A run left without a status is
 * reported as missing, which is not the same as failed.
 */
#include "sweep/engines.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "kernel/text_in.h"
#include "kernel/text_out.h"
#include "sweep/plan.h"
#include "sweep/process.h"

namespace sim::sweep {

namespace {

// The steady clock does not jump when the system time is set, so differences between two calls are
// sound.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string run_folder(const std::string& out, const std::string& id) { return out + "/runs/" + id; }

// A run ended by a signal has failed whatever its exit code. With `accept` holding 0 and 3, exit
// code 3 passes and 1 fails.
bool failed(const Status& s, const std::set<int>& accept) { return s.signal || !accept.count(s.exit_code); }

// Counts the statuses written so far among `pending` and tells the progress.
void count_statuses(const std::string& out, const std::vector<std::string>& pending, const std::set<int>& accept,
                    Progress& progress) {
  // Everything is counted afresh from the files at each call, so no state is kept between calls. A
  // run without a status counts as neither done nor failed.
  std::size_t done = 0, bad = 0;
  for (const auto& id : pending)
    if (const auto s = read_status(run_folder(out, id))) {
      ++done;
      bad += failed(*s, accept);
    }
  progress.update(done, bad);
}

// Waits for an engine's program `pid` while counting statuses; on a stop signal, `stop()` once.
Status wait_engine(int pid, const std::string& out, const std::vector<std::string>& pending,
                   const std::set<int>& accept, Progress& progress, double poll_seconds,
                   const std::function<void()>& stop) {
  bool stopped = false;
  double last = 0;
  for (;;) {
    if (const auto s = poll_child(pid)) {
      // The last statuses may have come after the latest timed count, so they are counted once
      // more before the result goes back.
      count_statuses(out, pending, accept, progress);
      return *s;
    }
    // The signal stays set, so `stopped` keeps stop() from being called at each pass. The loop
    // still goes on until the child has ended.
    if (g_stop_signal && !stopped) {
      stopped = true;
      stop();
    }
    if (now_seconds() - last >= poll_seconds) {
      count_statuses(out, pending, accept, progress);
      // The time is taken after the count, so a slow count over many folders is followed by a full
      // pause.
      last = now_seconds();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs the runs `ids` of `out`, `jobs` at a time, each in its folder emptied first, and writes each
// one's status as it ends; `ended(status)` then. False when a run's folder could not be read or a
// status could not be written (said on stderr).
bool run_ids(const std::string& out, const std::vector<std::string>& ids, unsigned jobs,
             const std::function<void(const Status&)>& ended) {
  // A failure is printed and remembered here; the callbacks themselves do not stop the pool.
  bool ok = true;
  const auto say = [&ok](const std::string& why) {
    std::fprintf(stderr, "boardsim-sweep: %s\n", why.c_str());
    ok = false;
  };
  run_pool(
      ids.size(), jobs,
      [&](std::size_t i) {
        std::string why;
        const std::string folder = run_folder(out, ids[i]);
        auto argv = prepare_run(folder, &why);
        if (argv.empty()) say(why);
        return std::make_pair(folder, argv);
      },
      [&](std::size_t i, const Status& s) {
        std::string why;
        if (!write_status(run_folder(out, ids[i]), s, &why)) say(why);
        ended(s);
      });
  return ok;
}

void run_local(const EngineChoice& e, const std::string& out, const std::vector<std::string>& pending,
               const std::set<int>& accept, Progress& progress) {
  std::size_t done = 0, bad = 0;
  // With no number given, one job for each hardware thread is used; hardware_concurrency may
  // return 0 when it cannot tell, hence the minimum of 1.
  run_ids(out, pending, e.jobs ? e.jobs : std::max(1u, std::thread::hardware_concurrency()), [&](const Status& s) {
    ++done;
    bad += failed(s, accept);
    progress.update(done, bad);
  });
}

bool run_parallel(const EngineChoice& e, const std::string& out, const std::vector<std::string>& pending,
                  const std::set<int>& accept, const std::string& self, Progress& progress,
                  std::map<std::string, std::string>& missing, std::string* error) {
  // The steps are: write the jobs file, keep the full command in command.txt, start parallel, wait
  // while counting statuses, then look for runs without one. True means that parallel did its
  // work, even if runs failed or are missing.
  const std::string dir = out + "/parallel";
  std::filesystem::create_directories(dir);
  // One command a line, each word quoted for the shell parallel runs it in (here or over ssh).
  std::string jobs;
  for (const auto& id : pending) jobs += shell_line({self, "--task", out, id}) + "\n";
  if (!write_text_file(dir + "/jobs", jobs, error)) return false;
  std::vector<std::string> argv = {"parallel", "--joblog", dir + "/joblog"};
  if (e.jobs) argv.insert(argv.end(), {"--jobs", std::to_string(e.jobs)});
  for (const auto& s : e.sshlogins) argv.insert(argv.end(), {"--sshlogin", s});
  if (!e.sshloginfile.empty()) argv.insert(argv.end(), {"--sshloginfile", e.sshloginfile});
  // The user's own arguments must come before "::::", because parallel takes what follows it as
  // names of argument files.
  argv.insert(argv.end(), e.parallel_args.begin(), e.parallel_args.end());
  argv.insert(argv.end(), {"::::", dir + "/jobs"});
  if (!write_text_file(dir + "/command.txt", shell_line(argv) + "\n", error)) return false;
  const int pid = spawn(argv, dir + "/parallel.log", error);
  if (pid < 0) return false;
  // A negative pid signals a whole process group, so the child must lead its own group. The pause
  // lets the first TERM be handled, since two pending TERMs would merge into one.
  const Status s = wait_engine(pid, out, pending, accept, progress, 0.5, [pid] {
    // parallel stops starting jobs at the first TERM and ends those running at the second.
    kill(-pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(-pid, SIGTERM);
  });
  // Parallel's exit code also tells how many jobs failed, so a nonzero code alone is no error
  // here. Just 127, the usual code for a command not found, and 255 are taken as parallel itself
  // failing; the first line of its log goes into the message.
  if (s.exit_code == 127 || s.exit_code == 255) {
    std::string why;
    const auto log = read_input_file(dir + "/parallel.log", {"log", 1 << 16}, &why);
    *error = "GNU parallel could not run the jobs (Debian's package 'parallel'; see " + dir + "/parallel.log)" +
             (log && !log->empty() ? ": " + terminal_text(log->substr(0, log->find('\n'))) : "");
    return false;
  }
  for (const auto& id : pending)
    if (!read_status(run_folder(out, id)))
      missing[id] = "no status written (see " + dir + "/joblog and " + dir + "/parallel.log)";
  return true;
}

// The job's tasks' states from sacct, keyed by task index, where accounting is kept.
std::map<unsigned, std::string> sacct_states(const std::string& job) {
  std::map<unsigned, std::string> out;
  std::string why;
  const auto c = capture({"sacct", "-n", "-P", "-X", "-j", job, "--format=JobID,State,ExitCode"}, &why);
  // Accounting may be absent, so a failure gives an empty map and costs no more than a detail in
  // the messages.
  if (!c || c->exit_code != 0) return out;
  for_each_line(c->out, [&](std::string_view line, std::size_t) {
    // "812_7|FAILED|1:0" gives index 7 and state "FAILED 1:0". In "812|OUT_OF_MEMORY|0:125" the
    // first underscore comes after the bar, so the line is skipped.
    const std::size_t us = line.find('_'), bar = line.find('|');
    if (us == std::string_view::npos || bar == std::string_view::npos || us > bar) return true;
    const std::string index(line.substr(us + 1, bar - us - 1));
    // An index that is not a plain number, such as the range "[8-9]" for tasks that have not
    // started, is skipped before stoul sees it.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) return true;
    std::string state(line.substr(bar + 1));
    for (auto& ch : state)
      if (ch == '|') ch = ' ';
    out[static_cast<unsigned>(std::stoul(index))] = state;
    return true;
  });
  return out;
}

bool run_slurm(const EngineChoice& e, const std::string& out, const std::vector<std::string>& pending,
               const std::set<int>& accept, const std::string& self, Progress& progress,
               std::map<std::string, std::string>& missing, std::string* error) {
  const std::string dir = out + "/slurm";
  std::filesystem::create_directories(dir);
  // There are never more tasks than runs, so no slice is empty. `pending` must hold at least one
  // run, since the array range below ends at tasks - 1.
  const std::size_t tasks = std::min<std::size_t>(e.tasks ? e.tasks : 1000, pending.size());
  // Task k runs the k-th of `tasks` slices of about equal length, in the table's order.
  std::string slices;
  std::vector<unsigned> task_of(pending.size());
  for (std::size_t k = 0; k < tasks; ++k) {
    // Ten runs in four tasks give the ranges 0-2, 2-5, 5-7 and 7-10, each without its end. One
    // range ends where the next begins, so no run is lost or taken twice.
    const std::size_t from = k * pending.size() / tasks, to = (k + 1) * pending.size() / tasks;
    for (std::size_t i = from; i < to; ++i) {
      // slice_of splits the line at the spaces again, so an id must not contain any.
      slices += (i > from ? " " : "") + pending[i];
      task_of[i] = static_cast<unsigned>(k);
    }
    slices += "\n";
  }
  if (!write_text_file(dir + "/slices", slices, error)) return false;
  const std::string script = dir + "/task.sh";
  // The task number stands outside shell_line so that the shell fills it in when the task starts.
  // With exec the program replaces the shell, so its exit code is the task's own.
  if (!write_text_file(script,
                       "#!/bin/sh\n# One task of the sweep's job array: the runs of its slice.\nexec " +
                           shell_line({self, "--task", out, "--slice"}) + " \"$SLURM_ARRAY_TASK_ID\"\n",
                       error))
    return false;
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  // Four tasks with a throttle of 2 give "--array=0-3%2": tasks 0 to 3, at most two at once. Slurm
  // puts the task index in place of %a, which gives the log names used in the messages below.
  std::vector<std::string> argv = {
      "sbatch",
      "--parsable",
      "--job-name=boardsim-sweep",
      "--chdir=" + out,
      "--output=" + dir + "/task-%a.log",
      "--array=0-" + std::to_string(tasks - 1) + (e.throttle ? "%" + std::to_string(e.throttle) : "")};
  // Settings left empty are not passed on, so Slurm's own defaults apply.
  if (!e.partition.empty()) argv.push_back("--partition=" + e.partition);
  if (!e.time.empty()) argv.push_back("--time=" + e.time);
  if (!e.mem.empty()) argv.push_back("--mem=" + e.mem);
  // These must come before the script, because sbatch hands what follows the script to the script
  // itself.
  argv.insert(argv.end(), e.sbatch_args.begin(), e.sbatch_args.end());
  argv.push_back(script);
  if (!write_text_file(dir + "/command.txt", shell_line(argv) + "\n", error)) return false;
  const auto sub = capture(argv, error);
  if (!sub) {
    *error = "cannot submit the job array: " + *error + " (Debian's package 'slurm-client')";
    return false;
  }
  // With --parsable the answer is the job number, perhaps followed by a semicolon and the cluster:
  // "812;main" becomes "812". Anything but digits is refused below, as later commands are built
  // from it.
  std::string job = sub->out.substr(0, sub->out.find_first_of(";\n"));
  if (sub->exit_code != 0 || job.empty() || job.find_first_not_of("0123456789") != std::string::npos) {
    *error = "sbatch refused the job array: " + terminal_text(sub->err.empty() ? sub->out : sub->err);
    return false;
  }
  write_text_file(dir + "/job", job + "\n", error);
  std::fprintf(stderr, "boardsim-sweep: submitted job array %s (%zu tasks) to Slurm\n", job.c_str(), tasks);

  // A single failed query does not end the wait: the tenth in a row does, and a success sets the
  // count back to 0.
  int errors_in_a_row = 0;
  bool cancelled = false;
  for (;;) {
    // Cancelling does not leave the loop; the queue is still watched until the tasks are gone, so
    // that their last statuses are counted.
    if (g_stop_signal && !cancelled) {
      cancelled = true;
      std::string why;
      (void)capture({"scancel", job}, &why);
    }
    std::string why;
    const auto q = capture({"squeue", "-h", "-j", job, "-o", "%T"}, &why);
    count_statuses(out, pending, accept, progress);
    if (q && q->exit_code == 0) {
      errors_in_a_row = 0;
      if (q->out.find_first_not_of(" \n") == std::string::npos) break;  // no task left in the queue
    } else if (q && q->err.find("Invalid job id") != std::string::npos) {
      break;  // ended and purged already
    } else if (++errors_in_a_row >= 10) {
      *error = "squeue keeps failing for job " + job + ": " + (q ? terminal_text(q->err) : why);
      return false;
    }
    const double until = now_seconds() + e.poll_seconds;
    // The pause is cut into short sleeps so that a stop signal leads to scancel promptly. Once
    // cancelled, the full pause applies again, or the loop would query squeue without rest.
    while (now_seconds() < until && !(g_stop_signal && !cancelled))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto states = sacct_states(job);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (read_status(run_folder(out, pending[i]))) continue;
    const unsigned k = task_of[i];
    const auto st = states.find(k);
    // A whole message starts like "no status written; Slurm task 812_7 ended FAILED 1:0"; the part
    // from "ended" on is left out when sacct gave no state.
    missing[pending[i]] = "no status written; Slurm task " + job + "_" + std::to_string(k) +
                          (st != states.end() ? " ended " + st->second : "") + " (see " + dir + "/task-" +
                          std::to_string(k) + ".log)";
  }
  return true;
}

}  // namespace

Progress::Progress(std::size_t total, Style style) : total_(total), style_(style), started_(now_seconds()) {}

void Progress::update(std::size_t done, std::size_t failed) {
  // Unchanged counts draw nothing, but `drawn_` lets the first call through even with 0 and 0.
  if (done == done_ && failed == failed_ && drawn_) return;
  done_ = done;
  failed_ = failed;
  const int elapsed = static_cast<int>(now_seconds() - started_);
  if (style_ == Style::Bar) {
    constexpr int kWidth = 30;
    // With 10 of 40 runs done, 30 * 10 / 40 gives 7 marks and 23 dots; a total of 0 shows a full
    // bar. `done` must not exceed the total, or the number of dots would be negative.
    const int filled = total_ ? static_cast<int>(kWidth * done / total_) : kWidth;
    // The carriage return goes back to the start of the line, so each bar overwrites the last;
    // finish() adds the newline.
    std::fprintf(stderr, "\r[%s%s] %zu/%zu runs, %zu failed, %d:%02d ", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, total_, failed, elapsed / 60, elapsed % 60);
    drawn_ = true;
  } else if (style_ == Style::Lines) {
    // A line at each twentieth of the runs, and at the end.
    const std::size_t step = std::max<std::size_t>(1, total_ / 20);
    // With 200 runs the step is 10: after a line at 10, 19 prints nothing and 20 does. A jump from
    // 10 to 25 prints one line, and the next is due at 35.
    if (done != total_ && done < shown_ + step && drawn_) return;
    shown_ = done;
    std::fprintf(stderr, "boardsim-sweep: %zu of %zu runs done, %zu failed, %d s\n", done, total_, failed, elapsed);
    drawn_ = true;
  }
  std::fflush(stderr);
}

void Progress::finish() {
  if (style_ == Style::Bar && drawn_) std::fprintf(stderr, "\n");
}

std::vector<std::string> prepare_run(const std::string& folder, std::string* error) {
  std::error_code ec;
  // A folder that cannot be opened gives an empty loop and no exception; read_command is then left
  // to find the trouble.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The command must survive for the run to start. The rest is removed so that results of an
    // earlier attempt cannot pass for those of this one.
    if (name == kCommandFile || name == "command.txt") continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
  const auto argv = read_command(folder, error);
  // An empty list stands for failure, and run_ids then prints the error.
  return argv ? *argv : std::vector<std::string>{};
}

int run_task(const std::string& out, const std::vector<std::string>& ids) {
  watch_stop_signals();
  const bool ok = run_ids(out, ids, 1, [](const Status&) {});
  // A stop signal comes first, as 128 plus its number, so SIGTERM (15) gives 143. A run that fails
  // still gives 0 here, since its own status file tells that.
  return g_stop_signal ? 128 + g_stop_signal : ok ? 0 : 2;
}

std::vector<std::string> slice_of(const std::string& out, unsigned index, std::string* error) {
  const std::string path = out + "/slurm/slices";
  const auto text = read_input_file(path, {"slice list", std::size_t{64} << 20}, error);
  if (!text) {
    *error = path + ": " + *error;
    return {};
  }
  std::vector<std::string> ids;
  bool found = false;
  for_each_line(*text, [&](std::string_view line, std::size_t number) {
    if (number != index + 1) return true;
    found = true;
    std::vector<std::string_view> words;
    split_words(line, words);
    // The words are views into the text read above, so they are copied into strings before it goes
    // away.
    for (auto w : words) ids.emplace_back(w);
    return false;
  });
  if (!found) *error = path + ": no slice " + std::to_string(index);
  return ids;
}

bool run_engine(const EngineChoice& engine, const std::string& out, const std::vector<std::string>& pending,
                const std::set<int>& accept, const std::string& self, Progress& progress,
                std::map<std::string, std::string>& missing, std::string* error) {
  // Shows the start at once, as the first run may take long to end.
  progress.update(0, 0);
  bool ok = false;
  switch (engine.kind) {
    case EngineChoice::Kind::Local:
      run_local(engine, out, pending, accept, progress);
      ok = true;
      break;
    case EngineChoice::Kind::Parallel:
      ok = run_parallel(engine, out, pending, accept, self, progress, missing, error);
      break;
    case EngineChoice::Kind::Slurm: ok = run_slurm(engine, out, pending, accept, self, progress, missing, error); break;
  }
  // Called after a failure too, so that an error message does not land on the bar's line.
  progress.finish();
  return ok;
}

}  // namespace sim::sweep
