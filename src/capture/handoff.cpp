#include "capture/handoff.h"

namespace velm::capture {

// Delivery and queueing are not wired in yet.
void hand_off_block(SealedBlock, bool) {}

}  // namespace velm::capture
