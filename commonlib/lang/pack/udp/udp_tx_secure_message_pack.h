// UdpTxSecureMessagePack (code 13): a message whose description carries
// request parameters.
//
// Body after the head: Hash, Value, Desc.
#pragma once

#include "commonlib/lang/pack/udp/message_pack_base.h"
#include "commonlib/lang/pack/udp/step_common.h"

namespace vondle::udp {

class UdpTxSecureMessagePack final : public MessagePackBase<TX_SECURE_MSG, 0, 0> {
 public:
  // Desc becomes ParseParameter of the parameters (20 entries, names of 255
  // and values of 256 bytes at most).
  void SetParameter(const HeaderMap& params);
};

}  // namespace vondle::udp
