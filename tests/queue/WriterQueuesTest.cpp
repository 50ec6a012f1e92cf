// The writer queues: which writers a request joins, ranks, and taking a writer.

#include <gtest/gtest.h>

#include <vector>

#include "base/Exception.h"
#include "core/Log.h"
#include "queue/WriterQueues.h"
#include "queue/WriterSlots.h"
#include "support/TestSupport.h"

namespace {

// A writer that writes CD-R at cdr, CD-RW at cdrw and DVD+RW at dvdrw times (0: not at all).
WriterRecord writer(int cdr, int cdrw, int dvdrw) {
  WriterRecord record;
  record.speeds = {16, cdr, cdrw, 0, 0, 0, 0, dvdrw};
  return record;
}

class WriterQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < WriterSlots::kSlots; ++i) slots_.release(i);
  }
  WriterSlots slots_;
};

TEST_F(WriterQueuesTest, ARequestJoinsTheWritersThatServeItsMediumAtItsSpeed) {
  std::vector<WriterRecord> writers = {writer(0, 0, 0), writer(8, 4, 0), writer(48, 24, 4)};
  struct Case {
    const char* medium;
    int speed;
    int joined;  // -1: refused
    const char* error;
  };
  const Case cases[] = {
      {"", 0, 2, ""},        // CD-R at any speed
      {"CD-R", 16, 1, ""},   // only the fast writer
      {"CD-RW", 4, 2, ""},   //
      {"DVD+RW", 0, 1, ""},  //
      {"DVD-R", 0, -1, "No 0x DVD-R writer available!"},
      {"", 52, -1, "No 52x  writer available!"},
      {"BD-R", 1, -1, "No 1x BD-R writer available!"},
  };
  for (const Case& c : cases) {
    WriterQueues queues(3, slots_);
    int id = WriterQueues::newRequestId();
    if (c.joined < 0) {
      EXPECT_EQ(kivtest::thrown([&] { queues.enqueue(id, String(c.medium), c.speed, writers); }),
                c.error)
          << c.medium << " " << c.speed;
      EXPECT_EQ(queues.getRank(id), Queue::kNotQueued);
    } else {
      EXPECT_EQ(queues.enqueue(id, String(c.medium), c.speed, writers), c.joined) << c.medium;
      EXPECT_EQ(queues.getRank(id), 0);
    }
  }
}

TEST_F(WriterQueuesTest, ARequestTakesTheFirstFreeWriterAtWhoseHeadItStandsAndLeavesTheOthers) {
  std::vector<WriterRecord> writers = {writer(8, 4, 0), writer(8, 4, 0)};
  WriterQueues queues(2, slots_);
  int a = WriterQueues::newRequestId();
  int b = WriterQueues::newRequestId();
  int c = WriterQueues::newRequestId();
  for (int id : {a, b, c}) queues.enqueue(id, String(), 0, writers);
  EXPECT_EQ(queues.getRank(b), 1);
  EXPECT_EQ(queues.claim(a, 100, 1, String("a@x")), 0);
  // a left writer 1's queue: b heads it now and takes that writer.
  EXPECT_EQ(queues.writerIndexOf(a), 0);
  EXPECT_EQ(queues.getRank(b), 0);
  EXPECT_EQ(queues.claim(b, 101, 2, String("b@x")), 1);
  EXPECT_EQ(queues.getRank(c), 1);
  EXPECT_EQ(queues.claim(c, 102, 3, String("c@x")), -1);
  WriterStatus s = slots_.status(1);
  EXPECT_EQ(s.state, WriterStatus::kReserved);
  EXPECT_EQ(s.owner, 2);
  EXPECT_EQ(s.thread, 101);
  EXPECT_EQ(s.holder.str(), "b@x");
  // a's job ends: its writer is given back before it leaves the queue; until it has left,
  // c still has a ahead of it.
  slots_.release(0);
  EXPECT_EQ(queues.getRank(c), 1);
  queues.remove(a);
  EXPECT_EQ(queues.getRank(c), 0);
  EXPECT_EQ(queues.claim(c, 102, 3, String("c@x")), 0);
}

TEST_F(WriterQueuesTest, AWriterHeldOutsideTheQueuesIsNotTakenFromItsHolder) {
  std::vector<WriterRecord> writers = {writer(8, 4, 0)};
  WriterQueues queues(1, slots_);
  slots_.take(0, 200, 9);  // held by a job that has already left the queue
  int id = WriterQueues::newRequestId();
  queues.enqueue(id, String(), 0, writers);
  EXPECT_EQ(queues.getRank(id), 1);
  EXPECT_EQ(queues.claim(id, 201, 10, String("x@y")), -1);
  slots_.release(0);
  EXPECT_EQ(queues.claim(id, 201, 10, String("x@y")), 0);
  // A reader's record shows its thread negated.
  slots_.release(0);
  int reader = -WriterQueues::newRequestId();
  queues.remove(id);
  queues.enqueue(reader, String("CD"), 1, {writer(0, 0, 0)});
  EXPECT_EQ(queues.claim(reader, 300, 11, String("r@y")), 0);
  EXPECT_EQ(slots_.status(0).thread, -300);
}

TEST_F(WriterQueuesTest, AThreadHoldingAReaderAndAWriterIsFoundAtItsWriter) {
  // The reader comes first in the writer order, as the bay's CD-ROM drive does.
  std::vector<WriterRecord> drives = {writer(0, 0, 0), writer(8, 4, 0)};
  WriterQueues queues(2, slots_);
  int id = WriterQueues::newRequestId();
  queues.enqueue(-id, String("CD"), 1, drives);
  ASSERT_EQ(queues.claim(-id, 400, 12, String("r@y")), 0);
  EXPECT_EQ(slots_.slotOfThread(400), -1);
  queues.enqueue(id, String("CD-R"), 0, drives);
  ASSERT_EQ(queues.claim(id, 400, 12, String("r@y")), 1);
  EXPECT_EQ(slots_.slotOfThread(400), 1);
}

TEST_F(WriterQueuesTest, RequestIdsAreUniqueAndPositive) {
  int first = WriterQueues::newRequestId();
  int second = WriterQueues::newRequestId();
  EXPECT_GT(first, 0);
  EXPECT_NE(first, second);
}

TEST_F(WriterQueuesTest, AWriterGivenBackInTheMiddleOfAWriteHoldsNoUploadBack) {
  ASSERT_TRUE(slots_.claim(2, 100, 1, String("a@x"), false));
  slots_.update(2, [](WriterStatus& s) {
    s.state = WriterStatus::kWriting;
    s.fifo = 50;
  });
  EXPECT_TRUE(slots_.writingBelowFullBuffer(3));
  EXPECT_FALSE(slots_.writingBelowFullBuffer(2));  // only the writers asked about count
  slots_.release(2);                               // the job failed while writing
  EXPECT_FALSE(slots_.writingBelowFullBuffer(3));
}

}  // namespace
