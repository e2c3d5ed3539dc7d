/*
 * Runs the null command processor while keeping a record of what it was asked to do, so that tests
 * can check it from another thread. Overridden hooks append to lists or bump counters, and
 * accessors read them back, all under one mutex. A graphics system creates this processor through
 * its factory method. Beside it, a guest interrupt routine is bound into a function dispatcher and
 * logs its callers through a global pointer, which allows one live instance at a time.
 */
#include "qel_test/recording_command_processor.h"

#include <gtest/gtest.h>

#include "qel/core/byte_order.h"
#include "qel/core/thread.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/xthread.h"

namespace qel::test {

// Returns a copy made under the lock, so a test can walk the list while the worker keeps adding to
// it. The other list accessors do the same.
std::vector<RecordingCommandProcessor::Draw> RecordingCommandProcessor::draws() const {
  std::lock_guard lock(mutex_);
  return draws_;
}

std::vector<RecordingCommandProcessor::Swap> RecordingCommandProcessor::swaps() const {
  std::lock_guard lock(mutex_);
  return swaps_;
}

std::vector<RecordingCommandProcessor::ShaderLoad> RecordingCommandProcessor::shader_loads()
    const {
  std::lock_guard lock(mutex_);
  return shader_loads_;
}

std::vector<RecordingCommandProcessor::ShaderStorageCall>
RecordingCommandProcessor::shader_storage_calls() const {
  std::lock_guard lock(mutex_);
  return shader_storage_calls_;
}

int RecordingCommandProcessor::primary_buffer_ends() const {
  std::lock_guard lock(mutex_);
  return primary_buffer_ends_;
}

int RecordingCommandProcessor::waits_prepared() const {
  std::lock_guard lock(mutex_);
  return waits_prepared_;
}

int RecordingCommandProcessor::waits_returned() const {
  std::lock_guard lock(mutex_);
  return waits_returned_;
}

int RecordingCommandProcessor::gamma_256_hooks() const {
  std::lock_guard lock(mutex_);
  return gamma_256_hooks_;
}

int RecordingCommandProcessor::gamma_pwl_hooks() const {
  std::lock_guard lock(mutex_);
  return gamma_pwl_hooks_;
}

int RecordingCommandProcessor::make_coherent_calls() const {
  std::lock_guard lock(mutex_);
  return make_coherent_calls_;
}

// Resets everything under one lock, so no hook can record between two of the resets. A hook still
// inside its base call records after the clear, and fail_draws keeps its setting.
void RecordingCommandProcessor::ClearRecords() {
  std::lock_guard lock(mutex_);
  draws_.clear();
  swaps_.clear();
  shader_loads_.clear();
  shader_storage_calls_.clear();
  primary_buffer_ends_ = 0;
  waits_prepared_ = 0;
  waits_returned_ = 0;
  gamma_256_hooks_ = 0;
  gamma_pwl_hooks_ = 0;
  make_coherent_calls_ = 0;
}

// Queues the function and blocks until it has run. The lambda refers to the fence and the function
// through this stack frame, so returning before the wait ends would leave the worker with dangling
// references.
void RecordingCommandProcessor::RunOnWorker(const std::function<void()>& function) {
  thread::Fence fence;
  CallInThread([&] {
    function();
    fence.Signal();
  });
  fence.Wait();
}

void RecordingCommandProcessor::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                                        std::uint32_t title_id, bool blocking) {
  NullCommandProcessor::InitializeShaderStorage(storage_root, title_id, blocking);
  // The name is read only once the caller is known to be an XThread. The prefix match also accepts
  // names with something after "GPU Commands".
  const bool on_worker = system::XThread::IsInThread() &&
                         system::XThread::GetCurrentThread()->name().starts_with("GPU Commands");
  std::lock_guard lock(mutex_);
  shader_storage_calls_.push_back({title_id, blocking, on_worker});
}

void RecordingCommandProcessor::IssueSwap(std::uint32_t frontbuffer_ptr,
                                          std::uint32_t frontbuffer_width,
                                          std::uint32_t frontbuffer_height) {
  // The base runs first and outside the lock, so a test that sees the record knows that the base
  // call has returned.
  NullCommandProcessor::IssueSwap(frontbuffer_ptr, frontbuffer_width, frontbuffer_height);
  std::lock_guard lock(mutex_);
  swaps_.push_back({frontbuffer_ptr, frontbuffer_width, frontbuffer_height});
}

graphics::Shader* RecordingCommandProcessor::LoadShader(graphics::xenos::ShaderType shader_type,
                                                        std::uint32_t guest_address,
                                                        const std::uint32_t* host_address,
                                                        std::uint32_t dword_count) {
  graphics::Shader* shader =
      NullCommandProcessor::LoadShader(shader_type, guest_address, host_address, dword_count);
  std::lock_guard lock(mutex_);
  // The words are copied exactly as they lie at host_address, because the record may outlive that
  // memory. The base class's result is stored with them and returned unchanged.
  shader_loads_.push_back(
      {shader_type, guest_address,
       std::vector<std::uint32_t>(host_address, host_address + dword_count), shader});
  return shader;
}

bool RecordingCommandProcessor::IssueDraw(graphics::xenos::PrimitiveType primitive_type,
                                          std::uint32_t index_count,
                                          IndexBufferInfo* index_buffer_info,
                                          bool major_mode_explicit) {
  {
    // The draw is recorded before the failure switch is read, so a draw made to fail still shows
    // up. The index buffer info is copied by value, with a null pointer becoming an empty
    // optional, and the scope frees the mutex before the base call.
    std::lock_guard lock(mutex_);
    draws_.push_back({primitive_type, index_count,
                      index_buffer_info ? std::optional(*index_buffer_info) : std::nullopt,
                      major_mode_explicit});
  }
  if (fail_draws.load()) return false;
  return NullCommandProcessor::IssueDraw(primitive_type, index_count, index_buffer_info,
                                         major_mode_explicit);
}

void RecordingCommandProcessor::PrepareForWait() {
  NullCommandProcessor::PrepareForWait();
  std::lock_guard lock(mutex_);
  ++waits_prepared_;
}

void RecordingCommandProcessor::ReturnFromWait() {
  NullCommandProcessor::ReturnFromWait();
  std::lock_guard lock(mutex_);
  ++waits_returned_;
}

void RecordingCommandProcessor::OnPrimaryBufferEnd() {
  NullCommandProcessor::OnPrimaryBufferEnd();
  std::lock_guard lock(mutex_);
  ++primary_buffer_ends_;
}

// Only counts: unlike the other hooks, the two gamma ones do not call the base class.
void RecordingCommandProcessor::OnGammaRamp256EntryTableValueWritten() {
  std::lock_guard lock(mutex_);
  ++gamma_256_hooks_;
}

void RecordingCommandProcessor::OnGammaRampPWLValueWritten() {
  std::lock_guard lock(mutex_);
  ++gamma_pwl_hooks_;
}

void RecordingCommandProcessor::MakeCoherent() {
  {
    // Counted before the base call, in a scope of its own so the mutex is not held during it.
    std::lock_guard lock(mutex_);
    ++make_coherent_calls_;
  }
  NullCommandProcessor::MakeCoherent();
}

// The cast is unchecked and relies on CreateCommandProcessor below making this type.
RecordingCommandProcessor* RecordingGraphicsSystem::recording_command_processor() const {
  return static_cast<RecordingCommandProcessor*>(command_processor());
}

std::unique_ptr<graphics::CommandProcessor> RecordingGraphicsSystem::CreateCommandProcessor() {
  return std::make_unique<RecordingCommandProcessor>(this, kernel_state_);
}

namespace {
// Read by the interrupting threads while a test constructs or ends a routine.
std::atomic<GuestInterruptRoutine*> current_routine{nullptr};
}  // namespace

GuestInterruptRoutine::GuestInterruptRoutine(runtime::FunctionDispatcher* dispatcher) {
  // Published before the function is bound, so that Routine finds its object from the first call
  // on.
  EXPECT_EQ(current_routine.exchange(this), nullptr) << "one guest interrupt routine at a time";
  // The function is bound only if the table could be set up, as && stops at the first failure.
  ok_ = dispatcher->InitializeFunctionTable(kCodeBase, 0x1000, kCodeBase, 0x10000, false) &&
        dispatcher->SetFunction(kAddress, &Routine);
  EXPECT_TRUE(ok_) << "the interrupt routine could not be bound";
}

// The dispatcher keeps its binding, so Routine can still be called afterwards and then returns at
// its null check.
GuestInterruptRoutine::~GuestInterruptRoutine() { current_routine.store(nullptr); }

std::vector<GuestInterruptRoutine::Call> GuestInterruptRoutine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t GuestInterruptRoutine::count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

// A plain function pointer is bound, which carries no object, hence the detour through
// current_routine.
void GuestInterruptRoutine::Routine(PPCContext& ctx, std::uint8_t* /*base*/) {
  GuestInterruptRoutine* routine = current_routine.load();
  if (routine == nullptr) return;
  system::XThread* thread = system::XThread::GetCurrentThread();
  // A caller that is no XThread is logged with CPU 0xFF and an empty name. The call is put
  // together before the lock is taken, which then covers just the append.
  Call call{static_cast<std::uint32_t>(ctx.r3), static_cast<std::uint32_t>(ctx.r4),
            thread ? thread->active_cpu() : 0xFFu, thread ? thread->name() : std::string()};
  std::lock_guard lock(routine->mutex_);
  routine->calls_.push_back(std::move(call));
}

}  // namespace qel::test
