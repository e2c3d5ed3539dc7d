// xboxkrnl exports the runtime accepts without implementing them:
// KeEnableFpuExceptions, ignored silently, and the stubs of the kernel's
// device, network, USB, voice, event-tracing and processor-control services,
// which titles reach only through imports bound by ordinal. Each stub logs its
// name and returns with the guest untouched (see QEL_EXPORT_STUB).
//
// One export per line: the line of a stub's log site names it. Registered at
// static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_misc_exports.h"

#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

// Titles ask for floating-point exceptions to be raised; the translated code
// does not trap on them, so there is nothing to switch.
void KeEnableFpuExceptions_entry(std::uint32_t /*enabled*/) {}

QEL_EXPORT(KeEnableFpuExceptions, KeEnableFpuExceptions_entry);

QEL_EXPORT_STUB(ExSetBetaFeaturesEnabled);
QEL_EXPORT_STUB(ExIsBetaFeatureEnabled);
QEL_EXPORT_STUB(ExRegisterThreadNotification);
QEL_EXPORT_STUB(ExTerminateTitleProcess);
QEL_EXPORT_STUB(ExFreeDebugPool);
QEL_EXPORT_STUB(ExReadModifyWriteXConfigSettingUlong);
QEL_EXPORT_STUB(ExRegisterXConfigNotification);
QEL_EXPORT_STUB(ExCancelAlarm);
QEL_EXPORT_STUB(ExInitializeAlarm);
QEL_EXPORT_STUB(ExSetAlarm);
QEL_EXPORT_STUB(AniBlockOnAnimation);
QEL_EXPORT_STUB(AniTerminateAnimation);
QEL_EXPORT_STUB(AniSetLogo);
QEL_EXPORT_STUB(AniStartBootAnimation);
QEL_EXPORT_STUB(EtxConsumerDisableEventType);
QEL_EXPORT_STUB(EtxConsumerEnableEventType);
QEL_EXPORT_STUB(EtxConsumerProcessLogs);
QEL_EXPORT_STUB(EtxConsumerRegister);
QEL_EXPORT_STUB(EtxConsumerUnregister);
QEL_EXPORT_STUB(EtxProducerLog);
QEL_EXPORT_STUB(EtxProducerLogV);
QEL_EXPORT_STUB(EtxProducerRegister);
QEL_EXPORT_STUB(EtxProducerUnregister);
QEL_EXPORT_STUB(EtxConsumerFlushBuffers);
QEL_EXPORT_STUB(EtxProducerLogXwpp);
QEL_EXPORT_STUB(EtxProducerLogXwppV);
QEL_EXPORT_STUB(EtxBufferRegister);
QEL_EXPORT_STUB(EtxBufferUnregister);
QEL_EXPORT_STUB(KeEnablePPUPerformanceMonitor);
QEL_EXPORT_STUB(KeEnterUserMode);
QEL_EXPORT_STUB(KeLeaveUserMode);
QEL_EXPORT_STUB(KeCreateUserMode);
QEL_EXPORT_STUB(KeDeleteUserMode);
QEL_EXPORT_STUB(KeEnablePFMInterrupt);
QEL_EXPORT_STUB(KeDisablePFMInterrupt);
QEL_EXPORT_STUB(KeSetProfilerISR);
QEL_EXPORT_STUB(KeGetVidInfo);
QEL_EXPORT_STUB(KeExecuteOnProtectedStack);
QEL_EXPORT_STUB(KeGetPMWRegister);
QEL_EXPORT_STUB(KeGetPRVRegister);
QEL_EXPORT_STUB(KeGetSocRegister);
QEL_EXPORT_STUB(KeGetSpecialPurposeRegister);
QEL_EXPORT_STUB(KeSetPMWRegister);
QEL_EXPORT_STUB(KeSetPowerMode);
QEL_EXPORT_STUB(KeSetPRVRegister);
QEL_EXPORT_STUB(KeSetSocRegister);
QEL_EXPORT_STUB(KeSetSpecialPurposeRegister);
QEL_EXPORT_STUB(KeCallAndBlockOnDpcRoutine);
QEL_EXPORT_STUB(KeCallAndWaitForDpcRoutine);
QEL_EXPORT_STUB(KeSetPageRelocationCallback);
QEL_EXPORT_STUB(KeRegisterSwapNotification);
QEL_EXPORT_STUB(EmaExecute);
QEL_EXPORT_STUB(DetroitDeviceRequest);
QEL_EXPORT_STUB(McaDeviceRequest);
QEL_EXPORT_STUB(MicDeviceRequest);
QEL_EXPORT_STUB(NullCableRequest);
QEL_EXPORT_STUB(PsCamDeviceRequest);
QEL_EXPORT_STUB(RmcDeviceRequest);
QEL_EXPORT_STUB(TidDeviceRequest);
QEL_EXPORT_STUB(MtpdBeginTransaction);
QEL_EXPORT_STUB(MtpdCancelTransaction);
QEL_EXPORT_STUB(MtpdEndTransaction);
QEL_EXPORT_STUB(MtpdGetCurrentDevices);
QEL_EXPORT_STUB(MtpdReadData);
QEL_EXPORT_STUB(MtpdReadEvent);
QEL_EXPORT_STUB(MtpdResetDevice);
QEL_EXPORT_STUB(MtpdSendData);
QEL_EXPORT_STUB(MtpdVerifyProximity);
QEL_EXPORT_STUB(NicAttach);
QEL_EXPORT_STUB(NicDetach);
QEL_EXPORT_STUB(NicFlushXmitQueue);
QEL_EXPORT_STUB(NicGetLinkState);
QEL_EXPORT_STUB(NicGetOpt);
QEL_EXPORT_STUB(NicGetStats);
QEL_EXPORT_STUB(NicRegisterDevice);
QEL_EXPORT_STUB(NicSetOpt);
QEL_EXPORT_STUB(NicSetUnicastAddress);
QEL_EXPORT_STUB(NicShutdown);
QEL_EXPORT_STUB(NicUnregisterDevice);
QEL_EXPORT_STUB(NicUpdateMcastMembership);
QEL_EXPORT_STUB(NicXmit);
QEL_EXPORT_STUB(NomnilGetExtension);
QEL_EXPORT_STUB(NomnilSetLed);
QEL_EXPORT_STUB(NomnilStartCloseDevice);
QEL_EXPORT_STUB(UsbdAddDeviceComplete);
QEL_EXPORT_STUB(UsbdCallAndBlockOnDpcRoutine);
QEL_EXPORT_STUB(UsbdCancelAsyncTransfer);
QEL_EXPORT_STUB(UsbdCancelTimer);
QEL_EXPORT_STUB(UsbdEnableDisableRootHubPort);
QEL_EXPORT_STUB(UsbdGetDeviceDescriptor);
QEL_EXPORT_STUB(UsbdGetDeviceRootPortType);
QEL_EXPORT_STUB(UsbdGetDeviceSpeed);
QEL_EXPORT_STUB(UsbdGetDeviceTopology);
QEL_EXPORT_STUB(UsbdGetEndpointDescriptor);
QEL_EXPORT_STUB(UsbdGetNatalHardwareVersion);
QEL_EXPORT_STUB(UsbdGetNatalHub);
QEL_EXPORT_STUB(UsbdGetPortDeviceNode);
QEL_EXPORT_STUB(UsbdGetRequiredDrivers);
QEL_EXPORT_STUB(UsbdGetRootHubDeviceNode);
QEL_EXPORT_STUB(UsbdNatalHubRegisterNotificationCallback);
QEL_EXPORT_STUB(UsbdOpenDefaultEndpoint);
QEL_EXPORT_STUB(UsbdOpenEndpoint);
QEL_EXPORT_STUB(UsbdQueueAsyncTransfer);
QEL_EXPORT_STUB(UsbdQueueCloseDefaultEndpoint);
QEL_EXPORT_STUB(UsbdQueueCloseEndpoint);
QEL_EXPORT_STUB(UsbdQueueIsochTransfer);
QEL_EXPORT_STUB(UsbdRegisterDriverObject);
QEL_EXPORT_STUB(UsbdRemoveDeviceComplete);
QEL_EXPORT_STUB(UsbdResetDevice);
QEL_EXPORT_STUB(UsbdResetEndpoint);
QEL_EXPORT_STUB(UsbdSetTimer);
QEL_EXPORT_STUB(UsbdTitleDriverResetAllUnrecognizedPorts);
QEL_EXPORT_STUB(UsbdTitleDriverSetUnrecognizedPort);
QEL_EXPORT_STUB(UsbdUnregisterDriverObject);
QEL_EXPORT_STUB(VeSetHandlers);
QEL_EXPORT_STUB(VgcHandler_SetHandlers);
QEL_EXPORT_STUB(VvcHandlerCancelTransfers);
QEL_EXPORT_STUB(VvcHandlerRetrieveVoiceExtension);
QEL_EXPORT_STUB(WifiBeginAuthentication);
QEL_EXPORT_STUB(WifiCalculateRegulatoryDomain);
QEL_EXPORT_STUB(WifiChannelToFrequency);
QEL_EXPORT_STUB(WifiCheckCounterMeasures);
QEL_EXPORT_STUB(WifiChooseAuthenCipherSetFromBSSID);
QEL_EXPORT_STUB(WifiCompleteAuthentication);
QEL_EXPORT_STUB(WifiDeduceNetworkType);
QEL_EXPORT_STUB(WifiGetAssociationIE);
QEL_EXPORT_STUB(WifiOnMICError);
QEL_EXPORT_STUB(WifiPrepareAuthenticationContext);
QEL_EXPORT_STUB(WifiRecvEAPOLPacket);
QEL_EXPORT_STUB(WifiSelectAdHocChannel);
QEL_EXPORT_STUB(XVoicedActivate);
QEL_EXPORT_STUB(XVoicedClose);
QEL_EXPORT_STUB(XVoicedGetBatteryStatus);
QEL_EXPORT_STUB(XVoicedGetDirectionalData);
QEL_EXPORT_STUB(XVoicedHeadsetPresent);
QEL_EXPORT_STUB(XVoicedIsActiveProcess);
QEL_EXPORT_STUB(XVoicedSendVPort);
QEL_EXPORT_STUB(XVoicedSubmitPacket);

}  // namespace qel::kernel::xboxkrnl
