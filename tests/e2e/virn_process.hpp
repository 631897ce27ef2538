#pragma once

// The built daemon run as a separate process, for tests that drive it from
// outside: its own process group, standard output and error in files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace virn::e2e {

using namespace std::chrono_literals;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

struct ChildProcess {
  pid_t pid = 0;
  std::string name;  // the process name `ps` shows
};

// The live (not zombie) children of `parent`, read from /proc.
inline std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold blanks, so read after
    // its closing bracket.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != parent || state == 'Z') continue;
    children.push_back({static_cast<pid_t>(std::stol(stat)), stat.substr(open + 1, close - open - 1)});
  }
  return children;
}

// The daemon started in a process group of its own, standard output and error
// going to files. The group outlives the daemon if a worker is left behind.
class VirnProcess {
 public:
  VirnProcess(const std::filesystem::path& dir, const std::vector<std::string>& args, bool debug = false)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    // Emptied before the fork: a caller that looks for a line at once must
    // not find one an earlier process left in the same files.
    std::ofstream(out_, std::ios::trunc);
    std::ofstream(err_, std::ios::trunc);
    std::vector<std::string> argv_text = {VIRN_BINARY_DIR "/virn"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (debug) {
        setenv("VIRN_DEBUG", "", 1);
      } else {
        unsetenv("VIRN_DEBUG");
      }
      std::vector<char*> argv;
      for (auto& arg : argv_text) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    // Also here, so that no signal can be sent before the group exists.
    setpgid(pid_, pid_);
  }
  ~VirnProcess() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    } else if (reaped_ > 0) {
      // Whatever a failed test left of the group must not outlive it.
      kill(-reaped_, SIGKILL);
    }
  }
  VirnProcess(const VirnProcess&) = delete;
  VirnProcess& operator=(const VirnProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // The raw wait status, or -1 when the process is still running at the limit.
  int wait(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = pid_;
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // True when nothing of the group is left (the daemon must have been reaped).
  bool group_gone(std::chrono::seconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (kill(-reaped_, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool wait_for_log(const std::string& text, std::chrono::seconds limit = 30s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  pid_t reaped_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace virn::e2e
