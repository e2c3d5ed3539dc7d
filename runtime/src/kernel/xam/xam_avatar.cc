// The XAM avatar exports: the avatar services are not available, so their
// start-up fails and the rest are stubs.

#include <cstdint>

#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xam {

std::uint32_t XamAvatarInitialize_entry(std::uint32_t, std::uint32_t, std::uint32_t,
                                        std::uint32_t, std::uint32_t, std::uint32_t) {
  return 0xFFFFFFFF;
}

void XamAvatarShutdown_entry() {}

QEL_EXPORT(XamAvatarInitialize, XamAvatarInitialize_entry);
QEL_EXPORT(XamAvatarShutdown, XamAvatarShutdown_entry);

// Avatar exports the runtime does not implement: each logs its name and
// leaves the registers as they were.
QEL_EXPORT_STUB(XamAvatarBeginEnumAssets);
QEL_EXPORT_STUB(XamAvatarEndEnumAssets);
QEL_EXPORT_STUB(XamAvatarEnumAssets);
QEL_EXPORT_STUB(XamAvatarGenerateMipMaps);
QEL_EXPORT_STUB(XamAvatarGetAssetBinary);
QEL_EXPORT_STUB(XamAvatarGetAssetIcon);
QEL_EXPORT_STUB(XamAvatarGetAssets);
QEL_EXPORT_STUB(XamAvatarGetAssetsResultSize);
QEL_EXPORT_STUB(XamAvatarGetInstalledAssetPackageDescription);
QEL_EXPORT_STUB(XamAvatarGetInstrumentation);
QEL_EXPORT_STUB(XamAvatarGetManifestLocalUser);
QEL_EXPORT_STUB(XamAvatarGetManifestsByXuid);
QEL_EXPORT_STUB(XamAvatarGetMetadataRandom);
QEL_EXPORT_STUB(XamAvatarGetMetadataSignedOutProfile);
QEL_EXPORT_STUB(XamAvatarGetMetadataSignedOutProfileCount);
QEL_EXPORT_STUB(XamAvatarLoadAnimation);
QEL_EXPORT_STUB(XamAvatarManifestGetBodyType);
QEL_EXPORT_STUB(XamAvatarReinstallAwardedAsset);
QEL_EXPORT_STUB(XamAvatarSetCustomAsset);
QEL_EXPORT_STUB(XamAvatarSetManifest);
QEL_EXPORT_STUB(XamAvatarSetMocks);
QEL_EXPORT_STUB(XamAvatarWearNow);

}  // namespace qel::kernel::xam
