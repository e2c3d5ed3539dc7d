#include "qel/system/native_list.h"

#include <gtest/gtest.h>

#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"

namespace {

using qel::system::util::NativeList;

class NativeListTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    block_ = guest_->SystemHeapAlloc(0x100);
    ASSERT_NE(block_, 0u);
    a_ = block_ + 0x10;
    b_ = block_ + 0x40;
    c_ = block_ + 0x80;
    list_ = NativeList(&guest_.memory());
  }
  std::uint32_t next(std::uint32_t entry) { return guest_.Read32(entry); }
  std::uint32_t prev(std::uint32_t entry) { return guest_.Read32(entry + 4); }

  qel::test::GuestMemory guest_;
  NativeList list_;
  std::uint32_t block_ = 0, a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(NativeListTest, InsertingPushesAtTheHeadWithBigEndianLinks) {
  EXPECT_FALSE(list_.HasPending());
  list_.Insert(a_);
  EXPECT_TRUE(list_.HasPending());
  list_.Insert(b_);
  EXPECT_EQ(list_.head(), b_);
  EXPECT_EQ(next(b_), a_);
  EXPECT_EQ(prev(a_), b_);
  EXPECT_EQ(prev(b_), 0u);
  // Big-endian in guest memory.
  const std::uint8_t* link = guest_->TranslateVirtual(b_);
  EXPECT_EQ(link[0], static_cast<std::uint8_t>(a_ >> 24));
  EXPECT_EQ(link[3], static_cast<std::uint8_t>(a_));
  EXPECT_TRUE(list_.IsQueued(a_));
  EXPECT_TRUE(list_.IsQueued(b_));
  EXPECT_FALSE(list_.IsQueued(c_));
}

TEST_F(NativeListTest, RemovingTheTailLeavesTheHeadAlone) {
  list_.Insert(a_);
  list_.Insert(b_);
  const std::uint32_t a_next = next(a_);
  list_.Remove(a_);
  EXPECT_EQ(list_.head(), b_);
  EXPECT_EQ(next(b_), a_next);
  EXPECT_EQ(next(a_), 0u);
  EXPECT_EQ(prev(a_), 0u);
  EXPECT_FALSE(list_.IsQueued(a_));
  EXPECT_TRUE(list_.IsQueued(b_));
  EXPECT_EQ(list_.Shift(), b_);
  EXPECT_FALSE(list_.HasPending());
}

TEST_F(NativeListTest, RemovingTheHeadMakesTheNextOneFirst) {
  list_.Insert(a_);
  list_.Insert(b_);
  list_.Remove(b_);
  EXPECT_EQ(list_.head(), a_);
  EXPECT_EQ(prev(a_), 0u);
  EXPECT_FALSE(list_.IsQueued(b_));
  EXPECT_TRUE(list_.IsQueued(a_));
}

TEST_F(NativeListTest, RemovingFromTheMiddleRelinksBothNeighbours) {
  list_.Insert(a_);
  list_.Insert(b_);
  list_.Insert(c_);  // c, b, a
  list_.Remove(b_);
  EXPECT_EQ(next(c_), a_);
  EXPECT_EQ(prev(a_), c_);
  EXPECT_EQ(list_.Shift(), c_);
  EXPECT_EQ(list_.Shift(), a_);
  EXPECT_FALSE(list_.HasPending());
}

TEST_F(NativeListTest, ShiftingAnEmptyListTouchesNoMemory) {
  EXPECT_EQ(list_.Shift(), 0u);
  list_.Insert(a_);
  EXPECT_EQ(list_.Shift(), a_);
  EXPECT_EQ(list_.Shift(), 0u);
  EXPECT_FALSE(list_.HasPending());
  EXPECT_FALSE(list_.IsQueued(a_));
  // Removing an entry that is in no list changes nothing else.
  list_.Insert(b_);
  list_.Remove(a_);
  EXPECT_EQ(list_.head(), b_);
  EXPECT_TRUE(list_.IsQueued(b_));
}

}  // namespace
