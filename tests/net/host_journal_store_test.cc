#include "net/host_journal_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "net/journal_machine.h"

namespace kestrel::net {
namespace {

using journaltest::kEntryLine;
using journaltest::Machine;

Record hosts_entry() {
  Record hosts = Record::object();
  hosts["line"] = kEntryLine;
  return hosts;
}

// A listing reads the journal for every connection it checks: the folder
// is opened once for the whole listing, and what is read through it is
// what the journal holds at the time.
TEST(JournalReads, TheFolderOpenedOnceStillShowsWhatOthersWrite) {
  Machine m;
  client::Props office = m.office(false);
  client::Props other = m.office(false);
  other.set("name", "home");
  ASSERT_TRUE(journal_change(m.host.env(), office, JOURNAL_HOSTS, hosts_entry()));
  JournalReads reads;
  EXPECT_TRUE(journal_has_entry(m.host.env(), office, JOURNAL_HOSTS));
  EXPECT_FALSE(journal_has_entry(m.host.env(), other, JOURNAL_HOSTS));
  // Another runtime (another thread, outside this scope) journals a change
  // and drops one: the listing's folder shows both.
  std::thread([&] {
    ASSERT_TRUE(journal_change(m.host.env(), other, JOURNAL_HOSTS, hosts_entry()));
    journal_undone(m.host.env(), office, JOURNAL_HOSTS);
  }).join();
  EXPECT_TRUE(journal_has_entry(m.host.env(), other, JOURNAL_HOSTS));
  EXPECT_FALSE(journal_has_entry(m.host.env(), office, JOURNAL_HOSTS));
  EXPECT_EQ(journal_entry_names(m.host.env(), JOURNAL_HOSTS).size(), 1u);
}

TEST(JournalReads, AJournalFoundMissingIsSeenOnceThisThreadWritesIt) {
  Machine m;
  client::Props office = m.office(false);
  std::filesystem::remove_all(m.journal);
  {
    JournalReads reads;
    EXPECT_FALSE(journal_has_entry(m.host.env(), office, JOURNAL_HOSTS));
    // A write walks afresh and makes the journal; the reads after it use it.
    ASSERT_TRUE(journal_change(m.host.env(), office, JOURNAL_HOSTS, hosts_entry()));
    EXPECT_TRUE(journal_has_entry(m.host.env(), office, JOURNAL_HOSTS));
    EXPECT_TRUE(journal_entry(m.host.env(), office, JOURNAL_HOSTS).has_value());
  }
  // Nothing is kept past the scope: a journal removed since is missing.
  std::filesystem::remove_all(m.journal);
  EXPECT_FALSE(journal_has_entry(m.host.env(), office, JOURNAL_HOSTS));
}

}  // namespace
}  // namespace kestrel::net
