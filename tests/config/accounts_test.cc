/*
 * Looks up users and groups by name and by number, expecting known ones to be found and unknown
 * ones to give an empty result. The second test repeats user lookups from eight threads and checks
 * the name in each answer.
 */
#include "config/accounts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrel::config {
namespace {

TEST(Accounts, Lookups) {
  auto root = account_by_id(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->uid, 0u);
  EXPECT_FALSE(root->home.empty());

  auto nobody = account_by_name("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(account_by_id(nobody->uid)->name, "nobody");

  EXPECT_FALSE(account_by_name("no-such-user-kestrel"));
  EXPECT_FALSE(account_by_id(static_cast<uid_t>(4000000000u)));
  EXPECT_EQ(group_id_by_name("root"), gid_t{0});
  EXPECT_FALSE(group_id_by_name("no-such-group-kestrel"));
}

TEST(Accounts, ThreadsEachGetTheirOwnAnswer) {
  // Runtimes of one process look users up at the same time; no answer may
  // be overwritten by another thread's lookup.
  const auto nobody = account_by_name("nobody");
  ASSERT_TRUE(nobody);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Neighbouring threads want opposite accounts at the same i: at i = 0, thread 0 asks for
        // root and thread 1 for nobody, so an answer shared between threads shows up as a wrong
        // name.
        const bool root_turn = (i + t) % 2 == 0;
        auto a = root_turn ? account_by_id(0) : account_by_id(nobody->uid);
        if (!a || a->name != (root_turn ? "root" : "nobody")) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kestrel::config
