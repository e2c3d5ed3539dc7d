// The kernel state's saved form: the handle table, the stopped guest threads
// and every other object that has a save record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qel/core/byte_stream.h"
#include "qel/core/logging.h"
#include "qel/core/timer_queue.h"
#include "qel/system/kernel_state.h"
#include "qel/system/module.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

// "LNRK" as the stream's first four bytes.
constexpr std::uint32_t kKernelSaveSignature = 0x4B524E4C;

std::size_t Remaining(const stream::ByteStream* stream) {
  return stream->offset() <= stream->data_length() ? stream->data_length() - stream->offset() : 0;
}

// Writes `count` at `offset` and comes back to where the stream was.
void RewriteCount(stream::ByteStream* stream, std::size_t offset, std::uint32_t count) {
  const std::size_t end = stream->offset();
  stream->set_offset(offset);
  stream->Write<std::uint32_t>(count);
  stream->set_offset(end);
}

}  // namespace

bool KernelState::Save(stream::ByteStream* stream) {
  QEL_LOG_DEBUG(log::sys(), "Serializing the kernel...");
  // Timer callbacks change objects' guest bodies.
  thread::TimerQueuePause pause;
  stream->Write<std::uint32_t>(kKernelSaveSignature);
  object_table_.Save(stream);
  stream->Write<std::uint32_t>(0);  // no extra words

  std::vector<object_ref<XObject>> threads;
  object_table_.GetObjectsByType(XObject::Type::Thread, threads);
  // The query gives one entry per handle: a thread with several handles is
  // saved once, or its restore would meet its own handles taken.
  std::vector<object_ref<XObject>> distinct;
  for (object_ref<XObject>& thread : threads) {
    if (std::find(distinct.begin(), distinct.end(), thread) == distinct.end()) {
      distinct.push_back(std::move(thread));
    }
  }
  const std::size_t thread_count_offset = stream->offset();
  stream->Write<std::uint32_t>(static_cast<std::uint32_t>(distinct.size()));
  QEL_LOG_DEBUG(log::sys(), "Serializing {} threads...", distinct.size());
  std::uint32_t saved_threads = 0;
  for (const object_ref<XObject>& object : distinct) {
    auto* thread = static_cast<XThread*>(object.get());
    if (!thread->is_guest_thread()) continue;
    const std::size_t start = stream->offset();
    if (!thread->Save(stream)) {
      QEL_LOG_DEBUG(log::sys(), "Failed to save thread \"{}\"", thread->name());
      stream->set_offset(start);
      continue;
    }
    ++saved_threads;
  }
  RewriteCount(stream, thread_count_offset, saved_threads);

  const std::vector<object_ref<XObject>> objects = object_table_.GetAllObjects();
  const std::size_t object_count_offset = stream->offset();
  stream->Write<std::uint32_t>(static_cast<std::uint32_t>(objects.size()));
  QEL_LOG_DEBUG(log::sys(), "Serializing {} objects...", objects.size());
  std::uint32_t saved_objects = 0;
  for (const object_ref<XObject>& object : objects) {
    if (object->host_owned() || object->type() == XObject::Type::Thread) continue;
    const std::size_t start = stream->offset();
    stream->Write<std::uint32_t>(static_cast<std::uint32_t>(object->type()));
    if (!object->Save(stream)) {
      QEL_LOG_DEBUG(log::sys(), "Did not save object of type {}",
                    static_cast<std::uint32_t>(object->type()));
      stream->set_offset(start);
      continue;
    }
    ++saved_objects;
  }
  RewriteCount(stream, object_count_offset, saved_objects);
  // A buffer too small for the state is a failed save, not a short one.
  return !stream->failed();
}

bool KernelState::Restore(stream::ByteStream* stream) {
  thread::TimerQueuePause pause;
  const std::uint32_t signature = stream->Read<std::uint32_t>();
  if (stream->failed() || signature != kKernelSaveSignature) {
    QEL_LOG_ERROR(log::sys(), "KernelState::Restore: the stream is not a saved kernel state");
    return false;
  }
  if (!object_table_.Restore(stream)) return false;

  const std::uint32_t word_count = stream->Read<std::uint32_t>();
  if (stream->failed() || word_count > Remaining(stream) / sizeof(std::uint64_t)) {
    QEL_LOG_ERROR(log::sys(), "KernelState::Restore: {} extra words do not fit the saved state",
                  word_count);
    return false;
  }
  stream->Advance(std::size_t{word_count} * sizeof(std::uint64_t));

  const std::uint32_t thread_count = stream->Read<std::uint32_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "KernelState::Restore: the thread count is missing");
    return false;
  }
  QEL_LOG_DEBUG(log::sys(), "Loading {} threads...", thread_count);
  for (std::uint32_t i = 0; i < thread_count; ++i) {
    if (!XObject::Restore(this, XObject::Type::Thread, stream)) {
      QEL_LOG_ERROR(log::sys(), "KernelState::Restore: thread {} of {} could not be restored", i,
                    thread_count);
      return false;
    }
  }

  const std::uint32_t object_count = stream->Read<std::uint32_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "KernelState::Restore: the object count is missing");
    return false;
  }
  QEL_LOG_DEBUG(log::sys(), "Loading {} objects...", object_count);
  for (std::uint32_t i = 0; i < object_count; ++i) {
    const std::uint32_t type = stream->Read<std::uint32_t>();
    if (stream->failed() || !XObject::Restore(this, static_cast<XObject::Type>(type), stream)) {
      QEL_LOG_ERROR(log::sys(),
                    "KernelState::Restore: object {} of {} (type {}) could not be restored", i,
                    object_count, type);
      return false;
    }
  }
  // The executable is not part of the saved form: it is the restored title
  // image (a library is none), made the executable again as its launch did.
  if (!GetExecutableModule()) {
    for (const object_ref<UserModule>& module : user_modules()) {
      if (module->loaded_image() && module->loaded_image()->is_executable()) {
        SetExecutableModule(module);
        break;
      }
    }
  }
  return !stream->failed();
}

}  // namespace qel::system
