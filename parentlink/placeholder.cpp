// Placeholder definitions until the parent link lands.
#include <cstdlib>

#include "core/dvrcore.h"

void dvrcore::ReadParentLink() {}
void dvrcore::OnParentData(const boost::system::error_code&, size_t) {}
void dvrcore::ProcessReceivedPackets() {}
// The buffer belongs to this function once passed in, so it is freed even though nothing is sent;
// it must come from malloc.
void dvrcore::QueuePacket(void* buffer, int64_t) { std::free(buffer); }
void dvrcore::SendNextPacket() {}
void dvrcore::OnPacketSent(const boost::system::error_code&, size_t) {}
