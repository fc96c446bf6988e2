// Built by the DroppedStatus tests: a status dropped without IgnoreStatus must not
// build; the same call marked with IgnoreStatus must.
#include "module/platform/efi_types.h"

namespace {
pei::EfiStatus Fails() { return pei::EFI_DEVICE_ERROR; }
}  // namespace

void Caller() {
#ifdef PEISIM_IGNORE_ON_PURPOSE
  pei::IgnoreStatus(Fails());
#else
  Fails();
#endif
}
