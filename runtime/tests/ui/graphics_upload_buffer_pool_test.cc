// The upload buffer pool base with pages that only count: page use, flushes,
// reclaim on completed submissions and submission timelines.

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "qel/ui/graphics_upload_buffer_pool.h"

namespace {

using Page = qel::ui::GraphicsUploadBufferPool::Page;

class CountedPage : public Page {
 public:
  CountedPage(int page_id, int& live) : id(page_id), live_(live) { ++live_; }
  ~CountedPage() override { --live_; }
  const int id;

 private:
  int& live_;
};

class TestPool : public qel::ui::GraphicsUploadBufferPool {
 public:
  explicit TestPool(std::uint64_t page_size = 65536, int* live_pages = nullptr)
      : GraphicsUploadBufferPool(page_size), live_pages_(live_pages ? live_pages : &live) {}

  struct Allocation {
    int page;  // -1 for none
    std::uint64_t offset;
    std::uint64_t size;
  };
  Allocation Take(std::uint64_t submission, std::uint64_t size, std::uint64_t alignment = 256) {
    std::uint64_t offset = ~std::uint64_t{0};
    Page* page = Request(submission, size, alignment, offset);
    return {page ? static_cast<CountedPage*>(page)->id : -1, offset, size};
  }
  // The inline request first, Request where it gives up; whether the
  // inline one served it.
  Allocation TakeInline(std::uint64_t submission, std::uint64_t size, std::uint64_t alignment,
                        bool& served_inline) {
    std::uint64_t offset = ~std::uint64_t{0};
    Page* page = RequestInCurrentPage(submission, size, alignment, offset);
    served_inline = page != nullptr;
    if (!page) page = Request(submission, size, alignment, offset);
    return {page ? static_cast<CountedPage*>(page)->id : -1, offset, size};
  }
  Allocation TakePartial(std::uint64_t submission, std::uint64_t size,
                         std::uint64_t alignment = 1) {
    std::uint64_t offset = ~std::uint64_t{0}, granted = ~std::uint64_t{0};
    Page* page = RequestPartial(submission, size, alignment, offset, granted);
    return {page ? static_cast<CountedPage*>(page)->id : -1, offset, granted};
  }

  bool fail_creation = false;
  int created = 0;
  int live = 0;
  // (page, offset, size) of each flush.
  std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> flushes;

 protected:
  Page* CreatePageImplementation() override {
    if (fail_creation) return nullptr;
    return new CountedPage(created++, *live_pages_);
  }
  void FlushPageWrites(Page* page, std::uint64_t offset, std::uint64_t size) override {
    flushes.emplace_back(static_cast<CountedPage*>(page)->id, offset, size);
  }

 private:
  int* live_pages_;
};

TEST(GraphicsUploadBufferPool, AllocationsBumpWithinAPageAndNeverSpanPages) {
  TestPool pool;
  EXPECT_EQ(pool.page_size(), 65536u);
  struct Step {
    std::uint64_t size;
    std::uint64_t alignment;
    int page;
    std::uint64_t offset;
  } steps[] = {
      {100, 256, 0, 0},
      {100, 256, 0, 256},      // aligned up from 100
      {1, 0, 0, 512},          // alignment 0 counts as 1
      {40000, 256, 0, 768},
      {30000, 256, 1, 0},      // does not fit: a new page
      {35328, 1, 1, 30208},    // fills the page exactly
      {1, 1, 2, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.size << "/" << step.alignment);
    TestPool::Allocation a = pool.Take(1, step.size, step.alignment);
    EXPECT_EQ(a.page, step.page);
    EXPECT_EQ(a.offset, step.offset);
  }
  EXPECT_EQ(pool.created, 3);
}

// The inline request of the current page hands out what Request hands out,
// and leaves to it every request that needs another page or is refused; the
// pages it used come back with the submissions it named.
TEST(GraphicsUploadBufferPool, TheInlineRequestAgreesWithRequest) {
  struct Step {
    std::uint64_t submission;
    std::uint64_t size;
    std::uint64_t alignment;
    bool served_inline;
  } steps[] = {
      {1, 16, 256, false},    // no page yet
      {1, 16, 256, true},
      {1, 3, 0, true},        // alignment 0 counts as 1
      {2, 65536, 1, false},   // a whole page: a new one
      {2, 65537, 1, false},   // larger than a page: refused
      {3, 65280, 256, false},
      {3, 256, 256, true},    // fills the page exactly
      {3, 1, 1, false},
      {4, 65535, 65536, false},  // aligned up to past the page's room
  };
  TestPool reference;
  TestPool pool;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.size << "/" << step.alignment);
    const TestPool::Allocation expected =
        reference.Take(step.submission, step.size, step.alignment);
    bool served_inline = false;
    const TestPool::Allocation a =
        pool.TakeInline(step.submission, step.size, step.alignment, served_inline);
    EXPECT_EQ(a.page, expected.page);
    if (expected.page >= 0) {
      EXPECT_EQ(a.offset, expected.offset);
    }
    EXPECT_EQ(served_inline, step.served_inline);
  }
  EXPECT_EQ(pool.created, reference.created);
  // Submissions 1-3 completed: the same pages are reused in the same order.
  for (TestPool* p : {&reference, &pool}) p->Reclaim(3);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pool.Take(5, 65536).page, reference.Take(5, 65536).page) << i;
  }
}

TEST(GraphicsUploadBufferPool, PageWaitsForItsSubmissionBeforeReuse) {
  TestPool pool;
  // 40000 then 30000 bytes: page A at 0, then page B at 0.
  EXPECT_EQ(pool.Take(1, 40000).page, 0);
  TestPool::Allocation b = pool.Take(2, 30000);
  EXPECT_EQ(b.page, 1);
  EXPECT_EQ(b.offset, 0u);

  // A is still in use by submission 1: the next full page makes a new one.
  pool.Reclaim(0);
  EXPECT_EQ(pool.Take(3, 40000).page, 2);
  EXPECT_EQ(pool.created, 3);

  // Submission 2 completed: A and B come back, oldest first, and are used
  // before a new page is made.
  pool.Reclaim(2);
  EXPECT_EQ(pool.Take(4, 40000).page, 0);
  EXPECT_EQ(pool.Take(4, 40000).page, 1);
  EXPECT_EQ(pool.created, 3);
  EXPECT_EQ(pool.Take(4, 40000).page, 3);
}

TEST(GraphicsUploadBufferPool, ReclaimTakesBackOnlyCompletedPagesInOrder) {
  TestPool pool;
  pool.Take(5, 65536);  // page 0, submission 5
  pool.Take(6, 65536);  // page 1, submission 6
  pool.Take(9, 65536);  // page 2, submission 9
  pool.Take(9, 65536);  // page 3: 2 retired with submission 9
  struct Step {
    std::uint64_t completed;
    std::vector<int> next_pages;  // pages the next full-page requests get
  } steps[] = {
      {4, {4}},     // nothing completed: a new page
      {6, {0, 1}},  // 5 and 6 completed
      {8, {5}},     // 9 has not: page 2 stays
      {9, {2, 3, 6}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.completed);
    pool.Reclaim(step.completed);
    for (int page : step.next_pages) EXPECT_EQ(pool.Take(10, 65536).page, page);
  }
}

TEST(GraphicsUploadBufferPool, RequestLargerThanAPageFailsWithoutRetiring) {
  TestPool pool;
  TestPool::Allocation first = pool.Take(1, 1000, 1);
  TestPool::Allocation refused = pool.Take(1, 65537, 1);
  EXPECT_EQ(refused.page, -1);
  EXPECT_EQ(pool.Take(1, 1000, 1).offset, 1000u);
  EXPECT_EQ(first.page, 0);
  EXPECT_EQ(pool.created, 1);
  // Aligned up past the page also fails.
  EXPECT_EQ(pool.Take(1, 65535, 131072).page, -1);
  EXPECT_EQ(pool.Take(1, ~std::uint64_t{0} - 10, 256).page, -1);
  EXPECT_EQ(pool.Take(1, 1, 1).offset, 2000u);
}

TEST(GraphicsUploadBufferPool, FailedPageCreationReturnsNull) {
  TestPool pool;
  pool.fail_creation = true;
  EXPECT_EQ(pool.Take(1, 16).page, -1);
  pool.fail_creation = false;
  EXPECT_EQ(pool.Take(1, 16).page, 0);
  pool.Take(1, 65536);  // retires page 0 for page 1
  pool.fail_creation = true;
  // Page 1 has no room and no page can be made: null, page 1 stays retired.
  EXPECT_EQ(pool.Take(2, 10000).page, -1);
  pool.fail_creation = false;
  pool.Reclaim(1);
  EXPECT_EQ(pool.Take(2, 10000).page, 0);
  EXPECT_EQ(pool.live, 2);
}

TEST(GraphicsUploadBufferPool, PartialRequestsUseUpThePageFirst) {
  TestPool pool;
  pool.Take(1, 55536, 1);
  // 10000 bytes left: a partial request of 30000 gets them.
  TestPool::Allocation a = pool.TakePartial(1, 30000);
  EXPECT_EQ(a.page, 0);
  EXPECT_EQ(a.offset, 55536u);
  EXPECT_EQ(a.size, 10000u);
  // The rest on a new page.
  TestPool::Allocation b = pool.TakePartial(1, 20000);
  EXPECT_EQ(b.page, 1);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(b.size, 20000u);
  // More than a page is cut to a page.
  TestPool::Allocation c = pool.TakePartial(1, 200000, 256);
  EXPECT_EQ(c.offset, 20224u);
  EXPECT_EQ(c.size, 65536u - 20224u);
  TestPool::Allocation d = pool.TakePartial(1, 200000, 256);
  EXPECT_EQ(d.page, 2);
  EXPECT_EQ(d.size, 65536u);
  // Less than one alignment unit left: a new page rather than nothing.
  pool.Take(1, 65536 - 100, 1);
  TestPool::Allocation e = pool.TakePartial(1, 1000, 256);
  EXPECT_EQ(e.page, 4);
  EXPECT_EQ(e.offset, 0u);
  EXPECT_EQ(e.size, 1024u);
}

TEST(GraphicsUploadBufferPool, WritesAreFlushedOnceBeforeSubmissionAndRetirement) {
  TestPool pool;
  pool.Take(1, 100, 1);
  pool.Take(1, 50, 1);
  pool.FlushWrites();
  pool.FlushWrites();  // nothing new
  pool.Take(1, 30, 1);
  pool.Take(1, 65536, 1);  // retires page 0, flushing its last 30 bytes
  pool.FlushWrites();
  using Flush = std::tuple<int, std::uint64_t, std::uint64_t>;
  EXPECT_EQ(pool.flushes, (std::vector<Flush>{{0, 0, 150}, {0, 150, 30}, {1, 0, 65536}}));
}

TEST(GraphicsUploadBufferPool, NewTimelineWithNothingSubmittedRestartsTheCurrentPage) {
  TestPool pool;
  pool.Take(100, 1000);  // page 0, used by submission 100 of the old timeline
  pool.ChangeSubmissionTimeline();
  // Page 0 counts as used by nothing: retired by the next full request, it is
  // reclaimed at once in the new timeline.
  EXPECT_EQ(pool.Take(1, 65536).page, 1);
  pool.Reclaim(0);
  EXPECT_EQ(pool.Take(1, 65536).page, 0);
  EXPECT_EQ(pool.created, 2);
}

TEST(GraphicsUploadBufferPool, NewTimelineMakesSubmittedPagesWritable) {
  TestPool pool;
  pool.Take(100, 65536);
  pool.Take(101, 65536);
  pool.Take(102, 65536);  // pages 0 and 1 submitted, page 2 current
  pool.ChangeSubmissionTimeline();
  // Without any reclaim the old pages follow the current one.
  EXPECT_EQ(pool.Take(1, 65536).page, 0);
  EXPECT_EQ(pool.Take(1, 65536).page, 1);
  EXPECT_EQ(pool.created, 3);
  EXPECT_EQ(pool.Take(1, 65536).page, 3);
  // Page 2 was left at submission 0 of the new timeline.
  pool.Reclaim(0);
  EXPECT_EQ(pool.Take(2, 65536).page, 2);
}

TEST(GraphicsUploadBufferPool, ClearCacheDestroysEveryPage) {
  TestPool pool;
  pool.Take(1, 65536);
  pool.Take(2, 65536);
  pool.Take(3, 65536);
  pool.Reclaim(1);
  ASSERT_EQ(pool.live, 3);
  pool.ClearCache();
  EXPECT_EQ(pool.live, 0);
  EXPECT_EQ(pool.Take(4, 16).page, 3);
  EXPECT_EQ(pool.Take(4, 16).offset, 256u);
}

TEST(GraphicsUploadBufferPool, DestructionDestroysEveryPage) {
  int live = 0;
  {
    TestPool pool(65536, &live);
    pool.Take(1, 65536);
    pool.Take(2, 65536);
    pool.Take(3, 65536);
    pool.Reclaim(1);  // pages in both lists and a current one
    ASSERT_EQ(live, 3);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
