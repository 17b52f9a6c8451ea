#include "capture/activity_block.h"

namespace velm::capture {

Json serialize_activity_block(const ActivityBlock& b) {
  // Json keeps keys sorted; the percentages stay doubles so that whole values
  // are written as 100.0 and 0.0.
  Json j = Json::object();
  j["activityPct"] = b.activityPct;
  j["blockEnd"] = b.blockEnd;
  j["blockStart"] = b.blockStart;
  j["clockSkewSeconds"] = b.clockSkewSeconds;
  j["creditedSeconds"] = b.creditedSeconds;
  j["hash"] = b.hash;
  j["idleSeconds"] = b.idleSeconds;
  if (b.jigglerProcess) j["jigglerProcess"] = *b.jigglerProcess;
  j["keyboardPct"] = b.keyboardPct;
  j["mousePct"] = b.mousePct;
  j["pauseDefinitionSecs"] = b.pauseDefinitionSecs;
  j["prevHash"] = b.prevHash;
  j["sequenceNo"] = b.sequenceNo;
  j["suspendedSeconds"] = b.suspendedSeconds;
  j["syntheticInputSecs"] = b.syntheticInputSecs;
  return j;
}

}  // namespace velm::capture
