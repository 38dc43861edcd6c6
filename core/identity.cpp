// Process identity and privileges (placeholder until it lands).
#include "core/dvrcore.h"

bool dvrcore::Init(int descriptor) {
    SetProviderName(DVRCORE_PROVIDER_ID, "core");
    (void)descriptor;
    return true;
}

void SetCapabilities(uint32_t) {}
