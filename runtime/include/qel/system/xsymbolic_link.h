#pragma once

// The object the guest gets when it opens a symbolic link of the virtual
// file system by name (NtOpenSymbolicLinkObject): it records the path it was
// opened under and the link's target. It cannot be waited on.
//
// Ownership: owned by its handle; freed when the handle is closed.
//
// Threads: initialised once by its creator before its handle is handed out,
// read-only afterwards.

#include <string>
#include <string_view>

#include "qel/system/xobject.h"

namespace qel::system {

class XSymbolicLink : public XObject {
 public:
  static constexpr Type kObjectType = Type::SymbolicLink;

  explicit XSymbolicLink(KernelState* kernel_state);
  ~XSymbolicLink() override;

  // Stores copies of both texts.
  void Initialize(std::string_view path, std::string_view target);

  const std::string& path() const { return link_path_; }
  const std::string& target() const { return link_target_; }

  // After the common record: the path and the target as the byte stream's
  // strings (u32 length, host order, then the bytes).
  bool Save(stream::ByteStream* stream) override;
  // The restored link is registered neither in the name map nor with the
  // file system. Empty when the common record cannot be read.
  static object_ref<XSymbolicLink> Restore(KernelState* kernel_state, stream::ByteStream* stream);

 private:
  // The type-only shell that Restore fills.
  XSymbolicLink();

  std::string link_path_;
  std::string link_target_;
};

}  // namespace qel::system
