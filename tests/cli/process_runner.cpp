/*
 * Runs a program as a child process for a test and gathers its output and the way it ended into a
 * ProcessResult. One runner connects the child through three pipes and can send signals or late
 * input while it runs; the other gives it a pseudo-terminal, so both output streams arrive merged.
 * Both build the environment and argument arrays first, then loop on poll until the output ends or
 * the time limit kills the child, and only then reap it. Failures to start are reported as text in
 * err rather than thrown.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

extern char** environ;

namespace kavrix::testing {
namespace {

// Starts from this process's own environment and applies the changes in order: "LANG=C" sets a
// variable, a bare "LANG" removes it, and "LANG=" leaves it set but empty. Splitting at the first
// '=' keeps later ones in the value, so "A=b=c" gives A the value "b=c".
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& change : changes) {
    const auto eq = change.find('=');
    if (eq == std::string::npos) {
      vars.erase(change);
    } else {
      vars[change.substr(0, eq)] = change.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers refer into the given strings, which must outlive the result and stay unchanged
// while it is in use. The closing null is the end mark that exec-style calls require.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult RunProcess(const ProcessSpec& spec) {
  ProcessResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; the dup2 actions below
  // make copies without that flag. If the child held the write end of its own stdin, it would
  // never see end of file there.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<std::string> argStrings{spec.program};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStrings = BuildEnvironment(spec.env);
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<char*> envp = CStrings(envStrings);

  // The child starts with the default dispositions, whatever this process
  // ignores (it ignores SIGPIPE to survive a child that closes its stdin).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal mask is inherited across a spawn, so it is emptied here; a signal blocked in this
  // process would otherwise stay pending in the child.
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigmask(&attr, &noneBlocked);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  signal(SIGPIPE, SIG_IGN);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child's ends are closed on this side by now, since an open write end here would keep the
  // reads below from ever reaching end of file. posix_spawn returns its error number, so rc is
  // used and not errno.
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = std::string("posix_spawn failed: ") + std::strerror(rc);
    return result;
  }

  // Small inputs: the pipe holds them whole.
  if (!spec.stdinText.empty()) {
    [[maybe_unused]] const ssize_t n = ::write(inPipe[1], spec.stdinText.data(), spec.stdinText.size());
  }
  int stdinFd = inPipe[1];
  if (spec.closeStdin) {
    ::close(stdinFd);
    stdinFd = -1;
  }

  const auto deadline = std::chrono::steady_clock::now() + spec.limit;
  std::optional<std::chrono::steady_clock::time_point> resignalAt;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the output streams still open. The loop ends when both are finished, not when the child
  // exits, so output still in the pipes at exit is collected too.
  int open = 2;
  char buf[4096];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.killedAtLimit = true;
      break;
    }
    // Waiting at most 200 ms lets the deadline, the second signal and signalWhen be checked even
    // while the child is silent: with 60 s left it waits 200 ms, with 50 ms left it waits 50.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      // Closing the read end early makes the child's next write to stdout fail with a broken pipe.
      // Reads come in blocks, so out may hold more than closeStdoutAfter bytes; stderr is still
      // collected.
      if (i == 0 && spec.closeStdoutAfter > 0 && result.out.size() >= spec.closeStdoutAfter) {
        ::close(fds[0].fd);
        fds[0].fd = -1;
        --open;
      }
    }
    if (resignalAt && std::chrono::steady_clock::now() >= *resignalAt) {
      ::kill(pid, spec.signalToSend);
      result.resignalled = true;
      resignalAt.reset();
    }
    // The condition sees all the output so far, so text split over two reads is still found. It
    // fires once; with signalToSend 0 nothing is sent, but signalSent is set and stdinAfterSignal
    // is still written.
    if (spec.signalWhen && !result.signalSent && spec.signalWhen(result.out, result.err)) {
      if (spec.signalToSend != 0) ::kill(pid, spec.signalToSend);
      result.signalSent = true;
      if (spec.signalToSend != 0 && spec.resignalAfter.count() > 0) {
        resignalAt = std::chrono::steady_clock::now() + spec.resignalAfter;
      }
      if (stdinFd >= 0 && !spec.stdinAfterSignal.empty()) {
        [[maybe_unused]] const ssize_t n =
            ::write(stdinFd, spec.stdinAfterSignal.data(), spec.stdinAfterSignal.size());
        ::close(stdinFd);
        stdinFd = -1;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (stdinFd >= 0) ::close(stdinFd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two fields is set: a child that catches SIGHUP and exits with 129 has exitCode
  // 129 and an untouched termSignal, while one killed at the limit has termSignal SIGKILL.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::filesystem::path& path) {
  std::ostringstream text;
  std::ifstream in(path, std::ios::binary);
  text << in.rdbuf();
  return text.str();
}

ProcessResult RunInTerminal(const ProcessSpec& spec, const std::string& promptBeforeInput) {
  ProcessResult result;
  std::vector<std::string> argStrings{spec.program};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStrings = BuildEnvironment(spec.env);
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<char*> envp = CStrings(envStrings);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    result.err = "forkpty failed";
    return result;
  }
  // The arrays were built before the fork, so the child only has to call execve. If that fails,
  // _exit ends it with 127 without running this process's exit handlers.
  if (pid == 0) {
    ::execve(spec.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  bool typed = false;
  const auto deadline = std::chrono::steady_clock::now() + spec.limit;
  char buf[4096];
  for (;;) {
    // The input is typed once, as soon as the prompt has appeared in the output, or at once when
    // no prompt is given.
    if (!typed && !spec.stdinText.empty() &&
        (promptBeforeInput.empty() || result.out.find(promptBeforeInput) != std::string::npos)) {
      [[maybe_unused]] const ssize_t n = ::write(master, spec.stdinText.data(), spec.stdinText.size());
      typed = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.killedAtLimit = true;
      break;
    }
    pollfd pfd{master, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace kavrix::testing
