// The vertex buffers of a draw on lavapipe with validation on: which fetch
// constant types are accepted, and guest rewrites of a buffer in place
// reaching the GPU copy once its fetch slot's residency bit is cleared.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/graphics/register_file.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vulkan_fixture.h"

namespace {

namespace gpu = qel::graphics;
using gpu::vulkan::DeferredCommandBuffer;
using qel::test::DecodeDeferredCommands;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;

constexpr std::uint32_t kBufferAddress = 0x10000;
constexpr std::uint32_t kBufferBytes = 0x3000;

class DrawVertexBuffersTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(1024 * 1024));
    ASSERT_TRUE(processor_->SetupContext());
  }
  void TearDown() override {
    if (processor_) {
      processor_->deferred_command_buffer().Reset();
      if (processor_->submission_open()) {
        EXPECT_TRUE(processor_->EndSubmission(true));
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  // Fetch constant slot 0 (words 0 and 1 of fetch constant 0).
  void SetSlot0(std::uint32_t type, std::uint32_t address, std::uint32_t bytes) {
    processor_->WriteRegister(gpu::SHADER_CONSTANT_FETCH_00_0, address | type);
    processor_->WriteRegister(gpu::SHADER_CONSTANT_FETCH_00_0 + 1, bytes);
  }
  // Upload copies into the shared memory buffer recorded so far.
  std::size_t UploadCopies() const {
    std::size_t count = 0;
    for (const auto& command :
         DecodeDeferredCommands(processor_->deferred_command_buffer().words()).commands) {
      count += command.id == std::uint32_t(Command::kVkCopyBuffer) &&
               command.At<VkBuffer>(8) == processor_->shared_memory()->buffer();
    }
    return count;
  }

  const std::uint32_t slot_0_used_[3] = {1, 0, 0};
};

TEST_F(DrawVertexBuffersTest, OnlyVertexFetchConstantsAreAccepted) {
  struct Row {
    const char* name;
    std::uint32_t type;
    bool allow_invalid;
    bool accepted;
    const char* warning;
  };
  const Row rows[] = {
      {"vertex", 3, false, true, nullptr},
      {"type 1", 1, false, false,
       "Vertex fetch constant 0 (00010001 00003000) has \"invalid\" type!"},
      {"type 1 allowed", 1, true, true, nullptr},
      {"type 0", 0, false, false,
       "Vertex fetch constant 0 (00010000 00003000) is completely invalid!"},
      {"type 0 not allowed either", 0, true, false, "is completely invalid!"},
      {"type 2", 2, true, false,
       "Vertex fetch constant 0 (00010002 00003000) is completely invalid!"},
  };
  ASSERT_TRUE(processor_->BeginSubmission(true));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting allow("gpu_allow_invalid_fetch_constants", row.allow_invalid ? "true" : "false");
    SetSlot0(row.type, kBufferAddress, kBufferBytes);
    LogCapture log;
    EXPECT_EQ(processor_->RequestVertexBuffers(slot_0_used_), row.accepted);
    if (row.warning) {
      EXPECT_EQ(log.Count(spdlog::level::warn, row.warning), 1);
      EXPECT_FALSE(processor_->IsVertexBufferResident(0));
    } else {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_TRUE(processor_->IsVertexBufferResident(0));
      EXPECT_EQ(processor_->vertex_buffer_resident_range(0),
                (std::pair<std::uint32_t, std::uint32_t>{kBufferAddress >> 2, kBufferBytes >> 2}));
    }
  }
}

TEST_F(DrawVertexBuffersTest, AnUnchangedSlotIsRequestedAgainOnceNotResident) {
  for (std::uint32_t i = 0; i < kBufferBytes; i += 4) {
    memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kBufferAddress + i, i);
  }
  SetSlot0(3, kBufferAddress, kBufferBytes);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(processor_->RequestVertexBuffers(slot_0_used_));
  EXPECT_EQ(UploadCopies(), 1u);
  // Resident: not requested again.
  ASSERT_TRUE(processor_->RequestVertexBuffers(slot_0_used_));
  EXPECT_EQ(UploadCopies(), 1u);
  ASSERT_TRUE(processor_->EndSubmission(true));

  struct Row {
    const char* name;
    bool rewrite;
    std::size_t copies;
  };
  // The guest rewrites the buffer in place and writes the same fetch
  // constant again: the unchanged range is requested, and only the
  // rewritten page uploads.
  const Row rows[] = {{"rewritten in place", true, 1}, {"untouched", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.rewrite) {
      memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kBufferAddress + 0x1004,
                      0xDEADBEEF);
    }
    SetSlot0(3, kBufferAddress, kBufferBytes);
    EXPECT_FALSE(processor_->IsVertexBufferResident(0));
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(processor_->RequestVertexBuffers(slot_0_used_));
    EXPECT_EQ(UploadCopies(), row.copies);
    EXPECT_TRUE(processor_->IsVertexBufferResident(0));
    ASSERT_TRUE(processor_->EndSubmission(true));
  }
}

// Guest stores with the fetch constant untouched: a resident slot is asked
// for again once any page lost its validity, and uploads only where its own
// pages did; with no store the slot is not asked for at all.
TEST_F(DrawVertexBuffersTest, GuestStoresExpireResidencyWithoutAFetchConstantWrite) {
  SetSlot0(3, kBufferAddress, kBufferBytes);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(processor_->RequestVertexBuffers(slot_0_used_));
  ASSERT_EQ(UploadCopies(), 1u);
  gpu::SharedMemory& shared = *processor_->shared_memory();
  struct Row {
    const char* name;
    // Guest physical address of the store, or none.
    std::uint32_t store;
    std::uint64_t uploads;
    std::uint64_t pages;
  };
  const Row rows[] = {
      {"nothing stored", UINT32_MAX, 0, 0},
      // The store invalidates the run of pages around it in its 64-page
      // word: all three of the buffer.
      {"a store into the buffer", kBufferAddress + 0x2008, 1, 3},
      // Another 64-page run: nothing of the buffer turns invalid.
      {"a store elsewhere", 0x80000, 0, 0},
  };
  ASSERT_TRUE(shared.RequestRange(0x80000, 0x1000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t invalidations = shared.page_invalidation_count();
    if (row.store != UINT32_MAX) {
      memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + row.store, 0x12345678);
    }
    EXPECT_EQ(shared.page_invalidation_count() - invalidations, row.store != UINT32_MAX ? 1u : 0u);
    const std::uint64_t uploads = shared.upload_count();
    const std::uint64_t pages = shared.uploaded_page_count();
    ASSERT_TRUE(processor_->RequestVertexBuffers(slot_0_used_));
    EXPECT_TRUE(processor_->IsVertexBufferResident(0));
    EXPECT_EQ(shared.upload_count() - uploads, row.uploads);
    EXPECT_EQ(shared.uploaded_page_count() - pages, row.pages);
  }
}

}  // namespace
