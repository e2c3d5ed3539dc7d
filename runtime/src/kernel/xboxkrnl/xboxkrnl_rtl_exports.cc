// The run-time library exports of xboxkrnl and their registration. The
// implementations live beside this file (xboxkrnl_rtl_string_exports.cc,
// xboxkrnl_rtl_image_exports.cc, xboxkrnl_rtl_critical_section_exports.cc,
// xboxkrnl_rtl_time_exports.cc); this file holds the shims, in the order the
// kernel's run-time library lists them: first its stubs, then the implemented
// exports (memory, characters, string comparison, counted strings,
// conversions, images, critical sections, time fields, the checksum and the
// exception exports that only log).
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"

#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

// Translated code unwinds with native C++ exceptions and its own frames: the
// guest's structured-exception machinery is never driven through these.
void RtlCaptureContext_entry() {
  QEL_LOG_WARN(log::krnl(), "[STUB] RtlCaptureContext called - not implemented");
}

void RtlUnwind_entry() { QEL_LOG_WARN(log::krnl(), "[STUB] RtlUnwind called - not implemented"); }

void __C_specific_handler_entry() {
  QEL_LOG_WARN(log::krnl(), "[STUB] __C_specific_handler called - not implemented");
}

QEL_EXPORT(RtlCompareMemory, RtlCompareMemory_entry);
QEL_EXPORT(RtlCompareMemoryUlong, RtlCompareMemoryUlong_entry);
QEL_EXPORT(RtlFillMemoryUlong, RtlFillMemoryUlong_entry);
QEL_EXPORT(RtlUpperChar, RtlUpperChar_entry);
QEL_EXPORT(RtlLowerChar, RtlLowerChar_entry);
QEL_EXPORT(RtlCompareString, RtlCompareString_entry);
QEL_EXPORT(RtlCompareStringN, RtlCompareStringN_entry);
QEL_EXPORT(RtlInitAnsiString, RtlInitAnsiString_entry);
QEL_EXPORT(RtlFreeAnsiString, RtlFreeAnsiString_entry);
QEL_EXPORT(RtlInitUnicodeString, RtlInitUnicodeString_entry);
QEL_EXPORT(RtlFreeUnicodeString, RtlFreeUnicodeString_entry);
QEL_EXPORT(RtlCopyString, RtlCopyString_entry);
QEL_EXPORT(RtlCopyUnicodeString, RtlCopyUnicodeString_entry);
QEL_EXPORT(RtlUnicodeStringToAnsiString, RtlUnicodeStringToAnsiString_entry);
QEL_EXPORT(RtlMultiByteToUnicodeN, RtlMultiByteToUnicodeN_entry);
QEL_EXPORT(RtlUnicodeToMultiByteN, RtlUnicodeToMultiByteN_entry);
QEL_EXPORT(RtlImageNtHeader, RtlImageNtHeader_entry);
QEL_EXPORT(RtlImageXexHeaderField, RtlImageXexHeaderField_entry);
QEL_EXPORT(RtlEnterCriticalSection, RtlEnterCriticalSection_entry);
QEL_EXPORT(RtlInitializeCriticalSection, RtlInitializeCriticalSection_entry);
QEL_EXPORT(RtlInitializeCriticalSectionAndSpinCount,
           RtlInitializeCriticalSectionAndSpinCount_entry);
QEL_EXPORT(RtlLeaveCriticalSection, RtlLeaveCriticalSection_entry);
QEL_EXPORT(RtlTryEnterCriticalSection, RtlTryEnterCriticalSection_entry);
QEL_EXPORT(RtlTimeToTimeFields, RtlTimeToTimeFields_entry);
QEL_EXPORT(RtlTimeFieldsToTime, RtlTimeFieldsToTime_entry);
QEL_EXPORT(RtlComputeCrc32, RtlComputeCrc32_entry);
QEL_EXPORT(RtlCaptureContext, RtlCaptureContext_entry);
QEL_EXPORT(RtlUnwind, RtlUnwind_entry);
QEL_EXPORT(__C_specific_handler, __C_specific_handler_entry);

}  // namespace qel::kernel::xboxkrnl
