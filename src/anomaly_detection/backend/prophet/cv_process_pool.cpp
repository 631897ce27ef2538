#include "anomaly_detection/backend/prophet/cv_process_pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace virn {
namespace {

// A worker's stream is a run of frames, one per task it ran: the task's
// index and the length of its result (host order, 8 bytes each), then the
// result. A worker whose task fails sends instead one byte 0xff and the
// failure's message.
constexpr char k_failure_mark = '\xff';

void append_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }


// Files the frames of one worker's stream under their task index; the
// message of a failed worker goes to `error` instead.
void decode(const std::string& data, std::vector<std::string>& results, std::vector<bool>& filled,
            std::string& error) {
  if (!data.empty() && data[0] == k_failure_mark) {
    error = data.substr(1);
    return;
  }
  std::size_t pos = 0;
  const auto cut_short = [] { return std::runtime_error("prophet cross-validation: a worker's result is cut short"); };
  const auto take_u64 = [&] {
    std::uint64_t v = 0;
    if (sizeof v > data.size() - pos) throw cut_short();
    std::memcpy(&v, data.data() + pos, sizeof v);
    pos += sizeof v;
    return v;
  };
  while (pos < data.size()) {
    const std::uint64_t index = take_u64();
    const std::uint64_t size = take_u64();
    if (size > data.size() - pos) throw cut_short();
    if (index >= results.size() || filled[index]) {
      throw std::runtime_error("prophet cross-validation: a worker's result belongs to no cut-off it was given");
    }
    results[index] = data.substr(pos, size);
    filled[index] = true;
    pos += size;
  }
}

struct SlotConfig {
  std::mutex mutex;
  std::string directory = fmt::format("/tmp/prophet-cv-slots-{}", ::getuid());
  int count = 0;
  std::function<void(int)> observer;
};

SlotConfig& slot_config() {
  static SlotConfig config;
  return config;
}

// The slots one cross-validation holds; given back when it goes out of scope
// (and by the kernel when the process dies, its forked workers included).
class SlotLease {
 public:
  // Waits for one slot, then takes up to `wanted` in all. Without a usable
  // slot directory nothing is held and `count()` is `wanted`.
  explicit SlotLease(int wanted) : count_(wanted) {
    std::string directory;
    int slots = 0;
    {
      SlotConfig& c = slot_config();
      const std::lock_guard<std::mutex> hold(c.mutex);
      directory = c.directory;
      slots = c.count;
      observer_ = c.observer;
    }
    if (directory.empty() || wanted < 1) return;
    if (slots <= 0) slots = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    std::vector<Fd> files;
    if (!open_slots(directory, slots, files)) return;
    // Polled rather than blocked on one slot: whichever frees first serves.
    for (auto pause = std::chrono::milliseconds(2);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      for (Fd& fd : files) {
        if (static_cast<int>(held_.size()) < wanted && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
          held_.push_back(std::move(fd));
        }
      }
      files.clear();  // the slots not taken
      if (!held_.empty()) break;
      if (!open_slots(directory, slots, files)) return;
      std::this_thread::sleep_for(pause);
    }
    count_ = static_cast<int>(held_.size());
    if (observer_) observer_(count_);
  }
  ~SlotLease() {
    if (!held_.empty() && observer_) observer_(-count_);
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  int count() const { return count_; }

 private:
  // Opens every slot file, making the directory when needed; false (and
  // nothing open) when that fails or the directory is someone else's.
  static bool open_slots(const std::string& directory, int slots, std::vector<Fd>& files) {
    files.clear();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    for (int i = 0; i < slots; ++i) {
      const std::string path = fmt::format("{}/slot-{}", directory, i);
      Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (!fd) {
        files.clear();
        return false;
      }
      files.push_back(std::move(fd));
    }
    return true;
  }

  int count_ = 0;
  std::vector<Fd> held_;
  std::function<void(int)> observer_;
};

std::vector<std::string> run_in_workers(std::size_t count, const prophet::Task& task, int workers) {
  if (workers <= 1) return prophet::run_in_order(count, task);

  struct Child {
    pid_t pid = -1;
    Fd fd;
    std::string data;
  };
  std::vector<Child> children;
  const auto reap_all = [&](bool kill_them) {
    for (auto& ch : children) {
      ch.fd.reset();
      if (ch.pid > 0) {
        if (kill_them) ::kill(ch.pid, SIGKILL);
        int status = 0;
        while (::waitpid(ch.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
  };

  const pid_t parent = ::getpid();
  for (int w = 0; w < workers; ++w) {
    int fds[2];
    if (::pipe(fds) != 0) {
      reap_all(true);
      throw std::runtime_error(fmt::format("prophet cross-validation: pipe failed: {}", std::strerror(errno)));
    }
    Fd read_end(fds[0]), write_end(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      read_end.reset();
      write_end.reset();
      reap_all(true);
      throw std::runtime_error(fmt::format("prophet cross-validation: fork failed: {}", std::strerror(err)));
    }
    if (pid == 0) {
      // The caller may be a server worker that is stopped mid-fit; its
      // cut-off fits are then of no use and must not run on orphaned.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      read_end.reset();
      for (auto& ch : children) ch.fd.reset();
      int code = 0;
      try {
        std::string out;
        for (std::size_t i = static_cast<std::size_t>(w); i < count; i += static_cast<std::size_t>(workers)) {
          const std::string result = task(i);
          append_u64(out, i);
          append_u64(out, result.size());
          out += result;
        }
        write_all(write_end.get(), out.data(), out.size());
      } catch (const std::exception& e) {
        const std::string failure = std::string(1, k_failure_mark) + e.what();
        write_all(write_end.get(), failure.data(), failure.size());
        code = 1;
      } catch (...) {
        const std::string failure = std::string(1, k_failure_mark) + "unknown failure";
        write_all(write_end.get(), failure.data(), failure.size());
        code = 1;
      }
      write_end.reset();
      // Leave without the parent's exit handlers or stream buffers.
      ::_exit(code);
    }
    write_end.reset();
    children.push_back({pid, std::move(read_end), {}});
  }

  // Read every pipe as data arrives so that no worker blocks on a full pipe.
  std::size_t open = children.size();
  std::vector<pollfd> polls;
  char buffer[1 << 16];
  while (open > 0) {
    polls.clear();
    for (const auto& ch : children) {
      if (ch.fd) polls.push_back({ch.fd.get(), POLLIN, 0});
    }
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      reap_all(true);
      throw std::runtime_error("prophet cross-validation: poll failed");
    }
    for (const auto& p : polls) {
      if (p.revents == 0) continue;
      auto& ch = *std::find_if(children.begin(), children.end(), [&](const Child& c) { return c.fd.get() == p.fd; });
      const ssize_t got = ::read(ch.fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        ch.data.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ch.fd.reset();
        --open;
      }
    }
  }

  std::string error;
  bool abnormal = false;
  for (auto& ch : children) {
    int status = 0;
    while (::waitpid(ch.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ch.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) abnormal = true;
  }
  std::vector<std::string> results(count);
  std::vector<bool> filled(count, false);
  for (const auto& ch : children) {
    std::string child_error;
    decode(ch.data, results, filled, child_error);
    if (!child_error.empty() && error.empty()) error = child_error;
  }
  if (!error.empty()) throw std::runtime_error(error);
  if (abnormal) throw std::runtime_error("prophet cross-validation: a worker process failed");
  if (std::find(filled.begin(), filled.end(), false) != filled.end()) {
    throw std::runtime_error("prophet cross-validation: a worker's results are missing");
  }
  return results;
}

}  // namespace

prophet::TaskRunner forked_cv_runner(int workers) {
  return [workers](std::size_t count, const prophet::Task& task) {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1) cores = 1;
    const int wanted = workers > 0 ? workers : static_cast<int>(cores);
    const int n_workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(wanted), count));
    const SlotLease slots(n_workers);
    return run_in_workers(count, task, slots.count());
  };
}

void set_cv_slots(std::string directory, int count) {
  SlotConfig& c = slot_config();
  const std::lock_guard<std::mutex> hold(c.mutex);
  c.directory = std::move(directory);
  c.count = count;
}

void set_cv_slot_observer(std::function<void(int)> observer) {
  SlotConfig& c = slot_config();
  const std::lock_guard<std::mutex> hold(c.mutex);
  c.observer = std::move(observer);
}

}  // namespace virn
