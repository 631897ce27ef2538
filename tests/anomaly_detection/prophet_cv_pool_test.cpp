#include "anomaly_detection/backend/prophet/cv_process_pool.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "prophet/test_times.hpp"
#include "support/cv_table_checks.hpp"

namespace virn {
namespace {

using prophet::CvTable;
using prophet::k_ns_per_day;
using prophet::Metrics;
using prophet::Model;
using prophet::Settings;
using prophet::TimeNs;
using prophet::test::grid;
using prophet::test::k_hour;
using prophet::test::k_origin;

// The cross-validation of `m` with cut-off fits in up to `workers` processes.
CvTable forked_cross_validation(const Model& m, TimeNs horizon, int workers) {
  return prophet::cross_validation(m, horizon, std::nullopt, std::nullopt, forked_cv_runner(workers));
}

TEST(ProphetCvProcessPoolTest, WorkersGiveTheSameTableAndAreReaped) {
  const Model m = virn::testing::hourly_cv_model();
  const TimeNs horizon = 2 * k_ns_per_day;
  EXPECT_EQ(prophet::default_initial(m, horizon), 7 * k_ns_per_day);  // weekly beats 3 horizons

  const CvTable one = forked_cross_validation(m, horizon, 1);
  const CvTable two = forked_cross_validation(m, horizon, 3);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  const auto cutoffs = prophet::generate_cutoffs(m.history().ds, horizon, horizon / 2, 7 * k_ns_per_day);
  virn::testing::expect_cv_table_of_cutoffs(one, two, cutoffs, horizon);
}

// A worker whose task throws, or that dies, fails the whole run with a
// message that says so; no worker is left behind either way.
TEST(ProphetCvProcessPoolTest, AFailingWorkerFailsTheRun) {
  // No host-wide limit: with one slot the tasks would run in this process,
  // and the one that kills its worker would kill the test.
  set_cv_slots("");
  const prophet::TaskRunner runner = forked_cv_runner(2);
  const auto in_order = [](std::size_t i) { return std::string(i, 'r'); };
  EXPECT_EQ(runner(5, in_order), (std::vector<std::string>{"", "r", "rr", "rrr", "rrrr"}));
  struct Case {
    std::string what;
    prophet::Task task;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a task throws",
       [](std::size_t i) -> std::string {
         if (i == 3) throw std::runtime_error("cut-off 3 did not fit");
         return "ok";
       },
       "cut-off 3 did not fit"},
      {"a worker is killed",
       [](std::size_t i) -> std::string {
         if (i == 3) raise(SIGKILL);
         return "ok";
       },
       "a worker process failed"},
      {"a worker leaves early",
       [](std::size_t i) -> std::string {
         if (i == 3) _exit(0);
         return "ok";
       },
       "a worker's results are missing"},
  };
  for (const Case& c : cases) {
    try {
      runner(5, c.task);
      ADD_FAILURE() << c.what << ": the run succeeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what;
  }
  set_cv_slots("/tmp/prophet-cv-slots-" + std::to_string(getuid()));
}

// The pids of the running children of `pid`, as text; empty when it has none.
std::string children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string text;
  std::getline(in, text);
  return text;
}

// A caller killed in the middle of a cross-validation (a server worker that
// is stopped while it fits) takes its cut-off workers with it: orphaned, they
// would go on fitting for nobody.
TEST(ProphetCvProcessPoolTest, WorkersDieWithTheirCaller) {
  // Orphans come to this process, which can then see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int orphans = 0;
  for (int attempt = 0; attempt < 3 && orphans == 0; ++attempt) {
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // 5-minute rows give each cut-off 144 rows of intervals to simulate,
      // so the workers are mid-run, not just finishing, when the caller dies.
      const std::vector<TimeNs> ds = grid(k_origin, k_origin + 60 * k_ns_per_day, k_hour / 12);
      std::vector<double> y;
      for (std::size_t i = 0; i < ds.size(); ++i) y.push_back(std::sin(static_cast<double>(i) * 0.3) + 0.01 * i);
      Model m(Settings::from_params({}, 0.9));
      m.fit(ds, y);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) forked_cross_validation(m, k_ns_per_day / 2, 2);
      _exit(0);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (children_of(caller).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Well into their fits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    pid_t orphan = 0;
    while ((orphan = waitpid(-1, &status, 0)) > 0) {
      ++orphans;
      // Killed with the caller, or gone before it began when the caller was
      // already dead: never a worker that ran on to the end.
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 1))
          << "worker " << orphan << " status " << status;
    }
  }
  EXPECT_GT(orphans, 0) << "never caught the caller with its workers running";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

Model five_minute_model(int days) {
  const std::vector<TimeNs> ds = grid(k_origin, k_origin + days * k_ns_per_day, k_hour / 12);
  std::vector<double> y;
  for (std::size_t i = 0; i < ds.size(); ++i) y.push_back(std::sin(static_cast<double>(i) * 0.3) + 0.01 * i);
  Model m(Settings::from_params({}, 0.9));
  m.fit(ds, y);
  return m;
}

// Several processes fitting at once share the host's slots: never more
// cut-off workers than slots, a fit alone takes them all, and a process
// killed while it holds slots gives them back.
TEST(ProphetCvProcessPoolTest, FitsInSeveralProcessesShareTheSlots) {
  std::string dir = (std::filesystem::temp_directory_path() / "prophet-slots-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  set_cv_slots(dir, 2);
  // Shared with the forked callers, which report through it.
  struct Counts {
    std::atomic<int> held{0}, peak{0};
  };
  void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counts = new (shared) Counts;
  set_cv_slot_observer([counts](int change) {
    const int now = counts->held += change;
    int peak = counts->peak.load();
    while (now > peak && !counts->peak.compare_exchange_weak(peak, now)) {
    }
  });
  const Model m = five_minute_model(12);
  const TimeNs horizon = k_ns_per_day;

  const CvTable alone = forked_cross_validation(m, horizon, 4);
  EXPECT_EQ(counts->peak.load(), 2) << "a fit alone takes every slot";
  counts->peak = 0;

  std::vector<pid_t> callers;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool same = true;
      for (int round = 0; round < 3; ++round) {
        same = same && forked_cross_validation(m, horizon, 4).yhat == alone.yhat;
      }
      _exit(same ? 0 : 3);
    }
    callers.push_back(pid);
  }
  for (const pid_t pid : callers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(counts->peak.load(), 2);
  EXPECT_EQ(counts->held.load(), 0);

  // A caller killed while it holds both slots.
  const pid_t hog = fork();
  ASSERT_GE(hog, 0);
  if (hog == 0) {
    for (;;) forked_cross_validation(m, horizon, 2);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counts->held.load() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(hog, SIGKILL);
  ASSERT_EQ(waitpid(hog, nullptr, 0), hog);
  // Its workers die with it, a moment later; then both slots are free.
  const auto slots_free = [&] {
    bool free = true;
    for (int i = 0; i < 2; ++i) {
      const int fd = open((dir + "/slot-" + std::to_string(i)).c_str(), O_RDWR);
      free = free && fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) close(fd);
    }
    return free;
  };
  while (!slots_free() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  counts->held = 0;
  counts->peak = 0;
  EXPECT_EQ(forked_cross_validation(m, horizon, 4).yhat, alone.yhat);
  EXPECT_EQ(counts->peak.load(), 2);

  set_cv_slot_observer(nullptr);
  munmap(shared, sizeof(Counts));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace virn
