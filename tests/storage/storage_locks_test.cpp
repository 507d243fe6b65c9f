// Register locks held in the database server, seen by every connection of the database.
#include <future>
#include <thread>

#include "storage_test_util.h"

namespace ordalis {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class StorageLocks : public test::StorageDriverTest {};

std::unique_ptr<TDBRegisterLock> Take(std::uint32_t ofd_id, milliseconds wait) {
  return TDBRegisterLock::Take(kOrdalisDBConnection, ofd_id, Clock::now() + wait);
}

TEST_P(StorageLocks, OneHolderPerRegisterAndTheNextWakesAtTheRelease) {
  if (Kind() == dbSQLite) {
    // One process per file: nothing to lock, every taker passes.
    EXPECT_FALSE(DBHasRegisterLocks());
    auto first = Take(5, milliseconds(0));
    auto second = Take(5, milliseconds(0));
    EXPECT_TRUE(first && second);
    return;
  }
  EXPECT_TRUE(DBHasRegisterLocks());
  auto held = Take(4000000001u, milliseconds(0));
  ASSERT_NE(held, nullptr);
  EXPECT_NE(Take(7, milliseconds(0)), nullptr) << "another register is free";

  // A second taker waits out its deadline, and no longer.
  const auto start = Clock::now();
  EXPECT_EQ(Take(4000000001u, milliseconds(1500)), nullptr);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(3000));

  // A waiter gets it as soon as the holder lets go.
  auto waiter = std::async(std::launch::async, [] {
    auto lock = Take(4000000001u, milliseconds(10000));
    return std::make_pair(lock != nullptr, Clock::now());
  });
  std::this_thread::sleep_for(milliseconds(300));
  const auto released = Clock::now();
  held.reset();
  auto [taken, at] = waiter.get();
  EXPECT_TRUE(taken);
  EXPECT_LT(at - released, milliseconds(500));
  // The waiter's lock went with it; the pooled connections hold nothing.
  EXPECT_NE(Take(4000000001u, milliseconds(0)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageLocks, ORDALIS_ALL_DRIVERS);

}  // namespace
}  // namespace ordalis
