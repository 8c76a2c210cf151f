// The count history's choice of source, over a scripted index and a record
// in memory: the index's rows when it vouches, else, whatever its reason,
// the record's rows alone, the index's dropped before the record is read.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/history.h"
#include "tests/fakes/fake_history_index.h"
#include "tests/db/snapshot.h"
#include "tests/fakes/fake_history_record.h"

namespace {

constexpr int64_t kT0 = 1798732800000;

// What the history handed, in order: "def@ms=count" for a row, "clear".
class Noted final : public db::HistoryRows {
 public:
  void Row(std::string_view defId, int64_t millis, int64_t count) override {
    events.push_back(std::string(defId) + "@" + std::to_string(millis - kT0) + "=" + std::to_string(count));
  }
  void Clear() override { events.push_back("clear"); }
  std::vector<std::string> events;
};

class HistoryChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    record.Add("lib", Snapshot("a", 1, kT0 + 10));
    record.Add("lib", Snapshot("b", 7, kT0 + 20));
    record.Add("lib", Snapshot("a", 2, kT0 + 30));
    record.Add("lib", Snapshot("a", 3, kT0 + 5000));  // past the window
    record.Add("other", Snapshot("a", 9, kT0 + 15));
  }
  db::HistoryAnswer Read(const std::shared_ptr<fakes::FakeHistoryIndex>& served, Noted& rows,
                         const std::string& db = "lib") {
    return db::History(record, served)
        .Read(nullptr, db, comm::Time::FromUnixMillis(kT0), comm::Time::FromUnixMillis(kT0 + 1000), rows);
  }

  fakes::FakeHistoryRecord record;
  std::shared_ptr<fakes::FakeHistoryIndex> index = std::make_shared<fakes::FakeHistoryIndex>();
  const std::vector<std::string> recordRows{"a@10=1", "b@20=7", "a@30=2"};
};

TEST_F(HistoryChoice, TheIndexAnswersOnlyWhatItVouchesFor) {
  // Rows the record does not hold, so that either source shows.
  const std::vector<fakes::FakeHistoryIndex::Row> indexRows{{"a", kT0 + 11, 100}, {"b", kT0 + 12, 200}};
  for (size_t i = 0; i < db::kHistoryMisses; ++i) {
    const auto miss = static_cast<db::HistoryMiss>(i);
    SCOPED_TRACE(db::HistoryMissName(miss));
    auto served = std::make_shared<fakes::FakeHistoryIndex>();
    served->Answer(indexRows, miss);
    Noted rows;
    const db::HistoryAnswer answer = Read(served, rows);
    ASSERT_EQ(served->Reads().size(), 1u);
    EXPECT_EQ(served->Reads()[0].startMs, kT0);
    EXPECT_EQ(served->Reads()[0].endMs, kT0 + 1000);
    EXPECT_FALSE(answer.err) << answer.err.Message();
    EXPECT_EQ(answer.miss, miss);
    if (miss == db::HistoryMiss::None) {
      EXPECT_EQ(answer.source, db::HistorySource::Index);
      EXPECT_EQ(rows.events, (std::vector<std::string>{"a@11=100", "b@12=200"}));
      EXPECT_TRUE(record.Reads().empty()) << "the record was read as well";
      continue;
    }
    // The index's rows dropped before the first of the record's.
    EXPECT_EQ(answer.source, db::HistorySource::Record);
    std::vector<std::string> want{"a@11=100", "b@12=200", "clear"};
    want.insert(want.end(), recordRows.begin(), recordRows.end());
    EXPECT_EQ(rows.events, want);
  }
  EXPECT_EQ(record.Reads().size(), db::kHistoryMisses - 1);
}

TEST_F(HistoryChoice, WithoutAnIndexOrAUsableNameTheRecordIsRead) {
  index->Answer({{"a", kT0 + 11, 100}}, db::HistoryMiss::None);
  {
    Noted rows;
    const db::HistoryAnswer answer = Read(nullptr, rows);
    EXPECT_EQ(answer.source, db::HistorySource::Record);
    EXPECT_EQ(answer.miss, db::HistoryMiss::None);
    EXPECT_EQ(rows.events, recordRows);
  }
  {
    // A name no library may have is not looked up in the index.
    Noted rows;
    const db::HistoryAnswer answer = Read(index, rows, "no.such");
    EXPECT_EQ(answer.source, db::HistorySource::Record);
    EXPECT_TRUE(index->Reads().empty());
    EXPECT_TRUE(rows.events.empty());
    ASSERT_EQ(record.Reads().size(), 2u);
    EXPECT_EQ(record.Reads()[1].db, "no.such");
  }
}

TEST_F(HistoryChoice, TheRecordsErrorIsTheAnswers) {
  index->Answer({{"a", kT0 + 11, 100}}, db::HistoryMiss::RedisDown);
  record.FailReads(comm::Error("record down"), 1);
  Noted rows;
  const db::HistoryAnswer answer = Read(index, rows);
  EXPECT_EQ(answer.source, db::HistorySource::Record);
  EXPECT_EQ(answer.miss, db::HistoryMiss::RedisDown);
  ASSERT_TRUE(answer.err);
  EXPECT_EQ(answer.err.Message(), "record down");
  EXPECT_EQ(rows.events, (std::vector<std::string>{"a@11=100", "clear", "a@10=1"}));
}

}  // namespace
