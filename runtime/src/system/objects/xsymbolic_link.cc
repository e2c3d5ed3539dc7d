/*
 * Holds a link's path and target as two strings, and saves and restores them together with the
 * base object. Restore makes an empty object, attaches the kernel state, reads the base part and
 * then the strings in the order Save wrote them.
 */
#include "qel/system/xsymbolic_link.h"

#include "qel/core/byte_stream.h"

namespace qel::system {

XSymbolicLink::XSymbolicLink(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XSymbolicLink::XSymbolicLink() : XObject(kObjectType) {}

XSymbolicLink::~XSymbolicLink() = default;

void XSymbolicLink::Initialize(std::string_view path, std::string_view target) {
  link_path_ = std::string(path);
  link_target_ = std::string(target);
}

bool XSymbolicLink::Save(stream::ByteStream* stream) {
  if (!SaveObject(stream)) return false;
  stream->Write(link_path_);
  stream->Write(link_target_);
  return true;
}

object_ref<XSymbolicLink> XSymbolicLink::Restore(KernelState* kernel_state,
                                                 stream::ByteStream* stream) {
  object_ref<XSymbolicLink> link(new XSymbolicLink());
  link->kernel_state_ = kernel_state;
  if (!link->RestoreObject(stream) || stream->failed()) return object_ref<XSymbolicLink>();
  const std::string path = stream->Read<std::string>();
  const std::string target = stream->Read<std::string>();
  // One check covers both reads; on failure Initialize is not reached and the caller gets a null
  // reference.
  if (stream->failed()) {
    link->DropRestoredHandles();
    return object_ref<XSymbolicLink>();
  }
  link->Initialize(path, target);
  return link;
}

}  // namespace qel::system
