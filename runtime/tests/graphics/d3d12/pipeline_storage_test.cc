// The Direct3D 12 pipeline cache's persistent storage over the recording
// fake device, in a temporary folder: the files a new folder gets, files
// cut after their last good record or started over, the writer appending
// what is new and flushing after a submission, a folder that cannot be
// made, and the prewarm of a reopened storage (with and without creation
// threads, with one processor, with a stored shader that fails to
// translate).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_cache_test_util.h"
#include "graphics/d3d12/pipeline_storage_format.h"
#include "qel_test/log_capture.h"
#include "qel_test/pipeline_storage_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"

namespace qel::test {
namespace {

namespace internal = graphics::d3d12::internal;
using Access = PipelineCacheTestAccess;
using Bytes = std::vector<std::uint8_t>;
using Description = PipelineStorageBuilder::D3D12Description;

// Runs the pipeline cache against real files in a temporary folder and compares them byte for byte
// with files made by the storage builders. A typical session opens the storage on the GPU thread,
// draws through Configure, ends the submission so that the background writer flushes, waits for
// its queues to drain and closes the storage. Reinitialize empties the cache while the files stay,
// so a following Open shows what comes from disk. Log lines and the fake device's call counts show
// what work was done on the way.
constexpr std::uint32_t kRtv = PipelineStorageBuilder::kD3D12TagRtv;
constexpr std::uint32_t kRov = PipelineStorageBuilder::kD3D12TagRov;

Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string text = TempDir::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// Replaces the file whole. A failed ASSERT here leaves only this helper, and the calling test goes
// on with the failure recorded.
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// Takes the error code overload so that a file not there yet reads as 0 rather than throwing,
// which lets callers poll.
std::uintmax_t FileSize(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The writer works in the background: waits (with a generous bound, never
// for a speed) until `done` holds.
template <typename Condition>
bool Await(Condition done) {
  // 60000 sleeps of at least 1 ms allow a minute or more. Running out gives false, which callers
  // must assert on, since the loop reports no failure itself.
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

Description BytesOf(const PipelineCache::PipelineDescription& description) {
  Description bytes;
  std::memcpy(bytes.data(), &description, sizeof(description));
  return bytes;
}

// The cache is given a plain function pointer, which can carry no state, so the count sits in a
// global. It outlasts a test; Reinitialize sets it anew on each call.
std::uint32_t processor_count_for_test = 8;
std::uint32_t TestProcessorCount() { return processor_count_for_test; }

// Adds a temporary storage folder and a recorded session to the pipeline cache fixture. The
// helpers that use cache() are called inside Gpu(), while the path and expected-byte helpers are
// used outside it too.
class D3D12PipelineStorageTest : public D3D12PipelineCacheTest {
 protected:
  static constexpr std::uint32_t kTitle = 0x12345678;

  std::filesystem::path Folder() const { return temp_.path() / "shaders" / "shareable"; }
  std::filesystem::path ShaderFile() const {
    return Folder() / internal::GetShaderStorageFileName(kTitle, "scale1x1");
  }
  std::filesystem::path PipelineFile(bool interlock = false) const {
    return Folder() / internal::GetPipelineStorageFileName(kTitle, "scale1x1", interlock);
  }
  // On the "GPU Commands" thread.
  void Open() { cache().InitializeShaderStorage(temp_.path(), kTitle, true); }
  // The count and its hook go in before Initialize, so the cache starts up under them. Shutdown
  // drops the shaders and pipelines in memory but leaves the files, so this stands for a new run
  // of the program.
  void Reinitialize(std::uint32_t processors = 8) {
    processor_count_for_test = processors;
    Access::SetLogicalProcessorCount(cache(), &TestProcessorCount);
    cache().Shutdown();
    ASSERT_TRUE(cache().Initialize());
  }
  // Looks up or makes the pipeline for a shader pair. Varying color_mask gives further pipelines
  // from the same pair: 0xF and 0x3 have different descriptions. The function returns a value, so
  // its check must be an EXPECT, and a caller can get a null handle after a failure.
  void* Configure(D3D12Shader* vertex, D3D12Shader* pixel, std::uint32_t color_mask = 0xF) {
    const std::uint32_t formats[5] = {};
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    EXPECT_TRUE(cache().ConfigurePipeline(VertexTranslation(vertex), PixelTranslation(pixel),
                                          TriangleListResult(), 0, color_mask, 0b10, formats,
                                          &handle, &root_signature));
    return handle;
  }
  // A session of the title's storage drawing two pipelines of one shader
  // pair, ended once the writer has put everything in the files; the
  // descriptions go to descriptions_.
  void WriteSession() {
    Open();
    ASSERT_TRUE(cache().is_shader_storage_open());
    SetDrawable();
    D3D12Shader* vertex = LoadVertex();
    D3D12Shader* pixel = LoadPixel();
    descriptions_ = {Access::DescriptionOf(Configure(vertex, pixel, 0xF)),
                     Access::DescriptionOf(Configure(vertex, pixel, 0x3))};
    // Ending the submission asks the writer to flush. The wait comes before the shutdown so that
    // no record is still queued when the storage closes.
    cache().EndSubmission();
    ASSERT_TRUE(Await([&] { return Access::storage_write_queues_empty(cache()); }));
    cache().ShutdownShaderStorage();
  }
  Bytes SessionShaders() const {
    return ShaderStorageBuilder().Add(false, GuestProgram(true)).Add(true, GuestProgram(false))
        .Build();
  }
  // Needs descriptions_ to hold both entries, so a session must have run first. The records follow
  // the order in which the pipelines were configured.
  Bytes SessionPipelines() const {
    return PipelineStorageBuilder::D3D12(kRtv)
        .Add(BytesOf(descriptions_[0]))
        .Add(BytesOf(descriptions_[1]))
        .Build();
  }

  TempDir temp_;
  std::vector<PipelineCache::PipelineDescription> descriptions_;
};

TEST_F(D3D12PipelineStorageTest, ANewFolderGetsBothFilesWithTheirHeadersOnly) {
  ASSERT_TRUE(Make());
  // The file name and header tag expected below are those of the host path, so they hold only if
  // the cache runs on it.
  ASSERT_EQ(render_targets().GetPath(), graphics::RenderTargetCache::Path::kHostRenderTargets);
  LogCapture log;
  Gpu([&] {
    Open();
    EXPECT_TRUE(cache().is_shader_storage_open());
    EXPECT_EQ(cache().shader_storage_root(), temp_.path());
    cache().ShutdownShaderStorage();
    EXPECT_FALSE(cache().is_shader_storage_open());
  });
  EXPECT_EQ(log.Count(spdlog::level::info, "Using D3D12 shader storage key scale1x1 for title "
                                           "12345678"),
            1);
  EXPECT_EQ(ReadBytes(Folder() / "12345678.scale1x1.qsh"), ShaderStorageBuilder().Build());
  EXPECT_EQ(ReadBytes(Folder() / "12345678.scale1x1.rtv.d3d12.qpso"),
            PipelineStorageBuilder::D3D12(kRtv).Build());
  EXPECT_FALSE(std::filesystem::exists(PipelineFile(true)));
}

TEST_F(D3D12PipelineStorageTest, PipelineFilesAreCutAfterTheLastGoodRecordOrStartedOver) {
  ASSERT_TRUE(Make());
  // Descriptions of shaders never loaded: read, kept, and skipped silently.
  auto unknown = [](std::uint64_t vertex_hash) {
    PipelineCache::PipelineDescription description;
    std::memset(&description, 0, sizeof(description));
    description.vs_ucode_hash = vertex_hash;
    description.state.topology_or_tessellation = 2;
    return BytesOf(description);
  };
  const Description a = unknown(0xA), b = unknown(0xB), c = unknown(0xC);
  const Bytes fresh = PipelineStorageBuilder::D3D12(kRtv).Build();
  const Bytes three = PipelineStorageBuilder::D3D12(kRtv).Add(a).Add(b).Add(c).Build();
  struct Row {
    const char* name;
    bool write;
    Bytes written;
    Bytes expected;
    // How often the summary with 0 pipelines is logged: once if at least one good record was read,
    // not at all for a file that was missing, without records or refused.
    int created_lines;
  };
  const Row rows[] = {
      {"missing file", false, {}, fresh, 0},
      {"header alone", true, fresh, fresh, 0},
      {"three records and a 10-byte tail", true,
       PipelineStorageBuilder::D3D12(kRtv).Add(a).Add(b).Add(c).Build(Bytes(10, 0xEE)), three, 1},
      {"DXRO on the host path", true, PipelineStorageBuilder::D3D12(kRov).Add(a).Build(), fresh,
       0},
      {"other version", true, PipelineStorageBuilder::D3D12(kRtv, 0x26022621).Add(a).Build(),
       fresh, 0},
      {"wrong hash in the middle", true,
       PipelineStorageBuilder::D3D12(kRtv).Add(a).Add(b, true).Add(c).Build(),
       PipelineStorageBuilder::D3D12(kRtv).Add(a).Build(), 1},
  };
  ASSERT_EQ(three.size(), 228u);
  // The other path's file beside it is never opened.
  const Bytes interlock_file = PipelineStorageBuilder::D3D12(kRov).Add(a).Build(Bytes(3, 1));
  // The 3 bytes after its record are a torn tail: had the file been opened on its own path, it
  // would have been cut from 87 bytes to 84.
  WriteBytes(PipelineFile(true), interlock_file);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(PipelineFile());
    if (row.write) WriteBytes(PipelineFile(), row.written);
    LogCapture log;
    Gpu([&] {
      Open();
      ASSERT_TRUE(cache().is_shader_storage_open());
      cache().ShutdownShaderStorage();
      // The records name vertex hashes that no stored shader has, so even good records yield no
      // pipeline. The cache therefore stays empty, and the rows need no Reinitialize between them.
      EXPECT_EQ(cache().pipeline_count(), 0u);
    });
    EXPECT_EQ(ReadBytes(PipelineFile()), row.expected);
    EXPECT_EQ(ReadBytes(ShaderFile()), ShaderStorageBuilder().Build());
    EXPECT_EQ(log.Count("Created 0 graphics pipelines (not including reading the descriptions) "
                        "from the storage in"),
              row.created_lines);
  }
  EXPECT_EQ(ReadBytes(PipelineFile(true)), interlock_file);
}

TEST_F(D3D12PipelineStorageTest, ShaderFilesAreCutAfterTheLastGoodRecord) {
  ASSERT_TRUE(Make());
  const std::vector<std::uint32_t> vertex = GuestProgram(true);
  const std::vector<std::uint32_t> pixel = GuestProgram(false);
  const Bytes whole = ShaderStorageBuilder().Add(false, vertex).Add(true, {}).Add(true, pixel)
                          .Build();
  // What is left once the pixel record is torn. The record of no dwords is complete with its
  // header alone and stays as a good one.
  const Bytes first_two = ShaderStorageBuilder().Add(false, vertex).Add(true, {}).Build();
  Bytes past_the_end(12, 0);
  const std::uint32_t all_words = 0x7FFFFFFF;
  std::memcpy(past_the_end.data() + 8, &all_words, 4);
  struct Row {
    const char* name;
    Bytes written;
    // Shaders in the cache after the load, equal to the good records before the first bad one. In
    // the wrong-hash row the intact pixel record after the bad one is lost as well.
    std::size_t shaders;
    Bytes expected;
  };
  const Row rows[] = {
      {"whole, one record of no dwords", whole, 3, whole},
      {"short last record", Bytes(whole.begin(), whole.end() - 2), 2, first_two},
      {"word count past the end", ShaderStorageBuilder().Add(false, vertex).Build(past_the_end), 1,
       ShaderStorageBuilder().Add(false, vertex).Build()},
      {"wrong hash",
       ShaderStorageBuilder().Add(false, vertex).AddWithWrongHash(true, pixel).Add(true, pixel)
           .Build(),
       1, ShaderStorageBuilder().Add(false, vertex).Build()},
      {"foreign header", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, ShaderStorageBuilder().Build()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBytes(ShaderFile(), row.written);
    Gpu([&] {
      // Without this the shaders of the rows before would still be in the cache and be counted.
      Reinitialize();
      Open();
      cache().ShutdownShaderStorage();
      EXPECT_EQ(cache().shader_count(), row.shaders);
    });
    EXPECT_EQ(ReadBytes(ShaderFile()), row.expected);
  }
}

TEST_F(D3D12PipelineStorageTest, TheWriterAppendsWhatIsNewAndFlushesAfterTheSubmission) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    Open();
    SetDrawable();
    D3D12Shader* vertex = LoadVertex();
    D3D12Shader* pixel = LoadPixel();
    void* first = Configure(vertex, pixel, 0xF);
    // Known already: nothing more to write.
    EXPECT_EQ(Configure(vertex, pixel, 0xF), first);
    void* second = Configure(vertex, pixel, 0x3);
    descriptions_ = {Access::DescriptionOf(first), Access::DescriptionOf(second)};
    // Written, but only into the streams' buffers until a flush is asked
    // for (the records are far smaller than a buffer).
    ASSERT_TRUE(Await([&] { return Access::storage_write_queues_empty(cache()); }));
    EXPECT_LT(FileSize(ShaderFile()), SessionShaders().size());
    EXPECT_LT(FileSize(PipelineFile()), SessionPipelines().size());
    // The writer has nothing queued when the flush comes: it flushes at
    // once rather than at its next wake, which nothing else would cause.
    cache().EndSubmission();
    // Waits on the file sizes, the visible effect of the flush. Exact equality would also time out
    // if a record were written twice.
    ASSERT_TRUE(Await([&] {
      return FileSize(ShaderFile()) == SessionShaders().size() &&
             FileSize(PipelineFile()) == SessionPipelines().size();
    }));
    // Each shader once, its microcode in the guest's byte order; each new
    // description once.
    EXPECT_EQ(ReadBytes(ShaderFile()), SessionShaders());
    EXPECT_EQ(ReadBytes(PipelineFile()), SessionPipelines());

    // Nothing new in the next submission.
    EXPECT_EQ(Configure(vertex, pixel, 0x3), second);
    cache().EndSubmission();
    cache().ShutdownShaderStorage();
  });
  EXPECT_EQ(ReadBytes(ShaderFile()), SessionShaders());
  EXPECT_EQ(ReadBytes(PipelineFile()), SessionPipelines());
}

TEST_F(D3D12PipelineStorageTest, AFolderThatCannotBeMadeLeavesTheStorageClosed) {
  ASSERT_TRUE(Make());
  // A file where the folder should be.
  WriteBytes(temp_.path() / "shaders", Bytes{1});
  LogCapture log;
  Gpu([&] {
    Open();
    EXPECT_FALSE(cache().is_shader_storage_open());
    EXPECT_TRUE(cache().shader_storage_root().empty());
    // The cache works on without storage.
    SetDrawable();
    void* handle = Configure(LoadVertex(), LoadPixel());
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
    cache().EndSubmission();
  });
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Failed to create the shareable shader storage directory, persistent shader "
                      "storage will be disabled: " +
                          (temp_.path() / "shaders" / "shareable").string()),
            1);
}

TEST_F(D3D12PipelineStorageTest, ReopeningTranslatesAndCreatesTheStoredPipelines) {
  ASSERT_TRUE(Make());
  struct Row {
    const char* name;
    const char* threads;
  };
  for (const Row& row : {Row{"creation threads", "3"}, Row{"no creation thread", "0"}}) {
    SCOPED_TRACE(row.name);
    // In force before Reinitialize, so that the cache starts with this row's number of threads,
    // and kept through the reopening.
    ScopedSetting threads("d3d12_pipeline_creation_threads", row.threads);
    std::filesystem::remove_all(temp_.path() / "shaders");
    Gpu([&] {
      // The first call drops the pipelines of the row before; otherwise the session would find its
      // shaders and pipelines known and have nothing to write. The second leaves the files as the
      // only source for what Open finds.
      Reinitialize();
      WriteSession();
      Reinitialize();
    });
    ASSERT_EQ(ReadBytes(ShaderFile()), SessionShaders());
    ASSERT_EQ(ReadBytes(PipelineFile()), SessionPipelines());
    // Starts after the session, so that the counts below cover the reopening alone.
    LogCapture log;
    Gpu([&] {
      ASSERT_EQ(cache().shader_count(), 0u);
      Open();
      EXPECT_EQ(cache().shader_count(), 2u);
      EXPECT_EQ(cache().pipeline_count(), 2u);
      // Ending the submission has to finish any pipeline creation still under way, with or without
      // threads.
      cache().EndSubmission();
      EXPECT_FALSE(cache().IsCreatingPipelines());
      // A draw finds its pipeline made and its shaders translated.
      const std::uint32_t made = device_->uses("CreateGraphicsPipelineState");
      D3D12Shader* vertex = LoadVertex();
      D3D12Shader* pixel = LoadPixel();
      EXPECT_TRUE(VertexTranslation(vertex)->is_translation_published());
      EXPECT_TRUE(PixelTranslation(pixel)->is_translation_published());
      void* handle = Configure(vertex, pixel, 0xF);
      EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
      EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), made);
      EXPECT_EQ(cache().pipeline_count(), 2u);
      cache().EndSubmission();
      cache().ShutdownShaderStorage();
    });
    EXPECT_EQ(log.Count(spdlog::level::info, "Translated 2 shaders from the storage in "), 1);
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Created 2 graphics pipelines (not including reading the descriptions) "
                        "from the storage in "),
              1);
    // Loaded from the files: nothing is written again.
    EXPECT_EQ(ReadBytes(ShaderFile()), SessionShaders());
    EXPECT_EQ(ReadBytes(PipelineFile()), SessionPipelines());
  }
}

TEST_F(D3D12PipelineStorageTest, WithOneProcessorStoredShadersAreLoadedButNotTranslated) {
  ASSERT_TRUE(Make());
  LogCapture log;
  Gpu([&] {
    WriteSession();
    // Comes after the session, so that the single processor applies to the reopening alone.
    Reinitialize(1);
    Open();
    EXPECT_EQ(cache().shader_count(), 2u);
    EXPECT_EQ(cache().pipeline_count(), 0u);
    const std::uint64_t vertex_modification = descriptions_[0].vs_modification;
    D3D12Shader* vertex = LoadVertex();
    EXPECT_EQ(vertex->GetTranslation(vertex_modification), nullptr);
    cache().ShutdownShaderStorage();
  });
  // The log also covers the session, but its Open found no records and so added no such line.
  EXPECT_EQ(log.Count("Created 0 graphics pipelines (not including reading the descriptions)"),
            1);
}

TEST_F(D3D12PipelineStorageTest, AFailedStoredTranslationIsDestroyedWithTheShaderItMade) {
  ASSERT_TRUE(Make());
  Gpu([&] { WriteSession(); });
  // The session's files, and a pixel shader that cannot be translated with
  // a description of its own.
  const std::vector<std::uint32_t> broken = GuestProgram(false, {.constant = 9, .broken = true});
  // Only the pixel hash differs from the first description, so the broken shader is asked for
  // under the same modification as the good one.
  PipelineCache::PipelineDescription broken_description = descriptions_[0];
  broken_description.ps_ucode_hash = ShaderStorageBuilder::Hash(broken);
  // The broken shader's record is itself whole, with a right hash, so the load accepts it. The
  // failure comes at translation and must not stop the other shaders.
  const Bytes shaders = ShaderStorageBuilder()
                            .Add(false, GuestProgram(true))
                            .Add(true, broken)
                            .Add(true, GuestProgram(false))
                            .Build();
  const Bytes pipelines = PipelineStorageBuilder::D3D12(kRtv)
                              .Add(BytesOf(descriptions_[0]))
                              .Add(BytesOf(broken_description))
                              .Build();
  struct Row {
    const char* name;
    bool loaded_before;
    // A shader made by the load goes with its failed translation: 3 records leave 2 shaders. One
    // that was in the cache before stays, so 3 remain.
    std::size_t shaders;
  };
  for (const Row& row : {Row{"made by the load", false, 2}, Row{"there before", true, 3}}) {
    SCOPED_TRACE(row.name);
    WriteBytes(ShaderFile(), shaders);
    WriteBytes(PipelineFile(), pipelines);
    LogCapture log;
    Gpu([&] {
      Reinitialize();
      // Loaded before Open, so the load meets a shader it did not make. Callers may hold a pointer
      // to such a shader, as this test does, and destroying it would leave that pointer dangling.
      D3D12Shader* before = row.loaded_before ? LoadPixel({.constant = 9, .broken = true}) : nullptr;
      Open();
      EXPECT_EQ(cache().shader_count(), row.shaders);
      // The description with the broken pixel shader gives no pipeline, while the good one still
      // does.
      EXPECT_EQ(cache().pipeline_count(), 1u);
      if (before) {
        EXPECT_EQ(before->GetTranslation(broken_description.ps_modification), nullptr);
      }
      cache().ShutdownShaderStorage();
    });
    // The count includes the failed translation: the vertex shader, the good pixel shader and the
    // broken one make 3.
    EXPECT_EQ(log.Count("Translated 3 shaders from the storage in "), 1);
    EXPECT_EQ(log.Count("Created 1 graphics pipelines (not including reading the descriptions)"),
              1);
  }
}

}  // namespace
}  // namespace qel::test
