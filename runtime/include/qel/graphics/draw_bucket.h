#pragma once

// The kinds of GPU work a backend's timestamp intervals are counted in, with
// the names its logs use. The native rendering interface's passes are 16-27.
// For the presenter's statistics: draws are 0, 1, 3 and 4; copies and
// resolves 2 and 6-9; dumps 5; the others belong to no group.

#include <cstdint>

namespace qel::perf {

enum class DrawBucket : std::uint8_t {
  kMain = 0,
  kDepth = 1,
  kCopy = 2,
  kMemExp = 3,
  kNoPS = 4,
  kCopyDump = 5,
  kCopyResolve = 6,
  kCopyResolveFast32 = 7,
  kCopyResolveFull32 = 8,
  kResolveDownscale = 9,
  kPassEntry = 10,
  kRtTransfer = 11,
  kTexUpload = 12,
  kSMUpload = 13,
  kResolveGap = 14,
  kTexUpCopy = 15,
  kNative = 16,
  kNatCommit = 17,
  kNatShadow = 18,
  kNatSun = 19,
  kNatMain = 20,
  kNatResolve = 21,
  kNatAO = 22,
  kNatSSR = 23,
  kNatVol = 24,
  kNatBloom = 25,
  kNat2D = 26,
  kNatTail = 27,
};

constexpr std::uint32_t kDrawBucketCount = 28;

// "Unknown" for values without a name.
constexpr const char* GetDrawBucketName(DrawBucket bucket) {
  constexpr const char* kNames[kDrawBucketCount] = {
      "Main",       "Depth",      "Copy",       "MemExp",      "NoPS",
      "CopyDump",   "CopyResolve", "CopyResolveFast32", "CopyResolveFull32",
      "ResolveDownscale", "PassEntry", "RtTransfer", "TexUpload", "SMUpload",
      "ResolveGap", "TexUpCopy",  "Native",     "NatCommit",   "NatShadow",
      "NatSun",     "NatMain",    "NatResolve", "NatAO",       "NatSSR",
      "NatVol",     "NatBloom",   "Nat2D",      "NatTail"};
  const auto index = static_cast<std::uint32_t>(bucket);
  return index < kDrawBucketCount ? kNames[index] : "Unknown";
}

}  // namespace qel::perf
