// UdpTxMessagePack (code 11): a message step.
//
// Body after the head: Hash, Value, Desc. The writer cuts Hash to
// HTTP_HOST_MAX_SIZE and Desc to PACKET_MESSAGE_MAX_SIZE bytes.
#pragma once

#include <memory>

#include "commonlib/lang/pack/udp/message_pack_base.h"
#include "commonlib/lang/pack/udp/step_common.h"

namespace vondle::udp {

class UdpTxMessagePack final
    : public MessagePackBase<TX_MSG, HTTP_HOST_MAX_SIZE, PACKET_MESSAGE_MAX_SIZE> {
 public:
  // Desc becomes ParseHeader of the headers (20 entries, names of 255 and
  // values of 256 bytes at most).
  void SetHeader(const HeaderMap& headers);
};

// A new message pack outside the pools (Ver UDP_PACK_VERSION, Flush false).
std::unique_ptr<UdpTxMessagePack> NewUdpTxMessagePack();

}  // namespace vondle::udp
