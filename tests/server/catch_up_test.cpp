// The catch-up plan: which modules get a task, how the tasks are handed out,
// the handover mark on a module's first state, and the shared progress.
#include "server/catch_up.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virn {
namespace {

// The id and interval are given as 64-bit integers because ids_of reads the id back with
// std::get<std::int64_t>, which throws on a value of another type.
Row module_row(std::int64_t id) { return Row{{"id_agente_modulo", id}, {"module_interval", std::int64_t{300}}}; }

// The extra row with a NULL id goes into every list built here, so each plan also shows that such
// a row gets no task and is not counted: three ids make four rows.
std::vector<Row> module_rows(const std::vector<std::int64_t>& ids) {
  std::vector<Row> rows;
  for (const std::int64_t id : ids) rows.push_back(module_row(id));
  rows.push_back(Row{{"id_agente_modulo", DbValue{}}, {"module_interval", std::int64_t{300}}});  // NULL id
  return rows;
}

std::vector<std::int64_t> ids_of(const std::vector<const Row*>& tasks) {
  std::vector<std::int64_t> ids;
  for (const Row* task : tasks) ids.push_back(std::get<std::int64_t>(task->at("id_agente_modulo")));
  return ids;
}

// Drains the plan two tasks at a time. The loop ends because next_tasks also drops the tasks the
// test rejects; if they stayed queued, has_tasks would remain true.
std::vector<std::int64_t> take_all(CatchUp& catch_up, const CatchUp::ModuleTest& owns) {
  std::vector<std::int64_t> ids;
  while (catch_up.has_tasks()) {
    for (const std::int64_t id : ids_of(catch_up.next_tasks(2, owns))) ids.push_back(id);
  }
  return ids;
}

// Module 1 has a series here, 2 has none, 3 belongs to another member.
const CatchUp::ModuleTest k_owns = [](std::int64_t id) { return id != 3; };
// Ids such as 5, 10 or 20 pass k_owns but have no series, so the tests that use them plan a
// handover to get a task at all.
const CatchUp::ModuleTest k_has_series = [](std::int64_t id) { return id == 1; };

TEST(CatchUpPlanTest, PlanQueuesOwnedModulesAloneWithASeriesAndAsAHandoverAll) {
  struct Case {
    bool handover;
    std::vector<std::int64_t> queued;
  };
  // Module 2 makes the difference: it is owned but has no series, so it is queued just for a
  // handover. Module 3 and the NULL row stay out both times.
  const Case cases[] = {{false, {1}}, {true, {1, 2}}};
  for (const Case& c : cases) {
    CatchUp catch_up;
    EXPECT_EQ(catch_up.plan(module_rows({1, 2, 3}), c.handover, 5000, k_owns, k_has_series), c.queued.size())
        << "handover " << c.handover;
    const std::vector<const Row*> tasks = catch_up.next_tasks(10, k_owns);
    EXPECT_EQ(ids_of(tasks), c.queued) << "handover " << c.handover;
    for (const Row* task : tasks) {
      EXPECT_EQ(std::get<std::int64_t>(task->at(CatchUp::k_catchup_column)), 5000);
      EXPECT_EQ(task->contains(CatchUp::k_train_column), c.handover);
    }
    EXPECT_EQ(catch_up.progress().modules.load(), static_cast<std::int64_t>(c.queued.size()));
  }
}

TEST(CatchUpPlanTest, AHandedOverModulesFirstStateAloneCarriesTheHandover) {
  CatchUp catch_up;
  // Module 1 was last seen with a departed member at 4000: that time stays.
  std::vector<Row> modules = module_rows({1, 2});
  modules[0][CatchUp::k_catchup_column] = std::int64_t{4000};
  catch_up.plan(std::move(modules), true, 5000, k_owns, k_has_series);

  Row first = module_row(1);
  catch_up.mark_first_state(1, first);
  EXPECT_EQ(std::get<std::int64_t>(first.at(CatchUp::k_handover_at_column)), 4000);
  EXPECT_TRUE(first.contains(CatchUp::k_train_column));
  // The first call used up module 1's mark, so a second state of the same module is left without
  // it.
  Row second = module_row(1);
  catch_up.mark_first_state(1, second);
  EXPECT_FALSE(second.contains(CatchUp::k_train_column));

  Row other = module_row(2);
  catch_up.mark_first_state(2, other);
  // Module 2 came without a catch-up time of its own, so it is marked with the 5000 given to plan.
  EXPECT_EQ(std::get<std::int64_t>(other.at(CatchUp::k_handover_at_column)), 5000);
  Row never_handed = module_row(7);
  catch_up.mark_first_state(7, never_handed);
  // A module that was in no plan keeps its row exactly as it was.
  EXPECT_EQ(never_handed, module_row(7));
}

TEST(CatchUpPlanTest, TasksGoOutInOrderAndThoseNoLongerOwnedLeaveThePlan) {
  CatchUp catch_up;
  catch_up.plan(module_rows({10, 11, 12, 13, 14}), true, 5000, k_owns, k_has_series);
  EXPECT_EQ(ids_of(catch_up.next_tasks(2, k_owns)), (std::vector<std::int64_t>{10, 11}));
  // The members changed: 12 and 14 are another server's now.
  const CatchUp::ModuleTest owns_fewer = [](std::int64_t id) { return id != 12 && id != 14; };
  // After 10 and 11 went out, 12, 13 and 14 were left; the new test rejects two of them while the
  // plan is being drained.
  EXPECT_EQ(take_all(catch_up, owns_fewer), (std::vector<std::int64_t>{13}));
  EXPECT_FALSE(catch_up.has_tasks());
  // Tasks dropped for a change of owner are taken off the total as well: 5 planned less 2 dropped
  // is 3.
  EXPECT_EQ(catch_up.progress().modules.load(), 3);
  // A later plan goes on from an empty list.
  catch_up.plan(module_rows({20}), true, 6000, k_owns, k_has_series);
  EXPECT_EQ(take_all(catch_up, k_owns), (std::vector<std::int64_t>{20}));
}

TEST(CatchUpPlanTest, ProgressIsSharedWithForkedWorkersAndANewPlanAfterTheLastStartsAnew) {
  CatchUp catch_up;
  catch_up.plan(module_rows({1, 2}), true, 5000, k_owns, k_has_series);
  // The child counts in its own process, so the parent sees the sums only if the counters lie in
  // memory that both share; ordinary memory is copied on write after a fork.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    catch_up.count_done({.values = 30, .events = 2});
    catch_up.count_done({.values = 12, .events = 0});
    ::_exit(0);
  }
  int status = 0;
  // Waiting for the worker to exit makes its counts final before they are read.
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_EQ(catch_up.progress().done.load(), 2);
  EXPECT_EQ(catch_up.progress().values.load(), 42);
  EXPECT_EQ(catch_up.progress().events.load(), 2);

  // The plan was done: the next one counts its own values. One planned
  // while another runs adds to it.
  catch_up.plan(module_rows({5}), true, 6000, k_owns, k_has_series);
  EXPECT_EQ(catch_up.progress().values.load(), 0);
  // The module total is not reset together with the values: the 2 finished modules and the new one
  // make 3, and the next plan makes it 4.
  EXPECT_EQ(catch_up.progress().modules.load(), 3);
  catch_up.plan(module_rows({6}), true, 6000, k_owns, k_has_series);
  catch_up.count_done({.values = 5, .events = 1});
  EXPECT_EQ(catch_up.progress().modules.load(), 4);
  EXPECT_EQ(catch_up.progress().values.load(), 5);
}

}  // namespace
}  // namespace virn
