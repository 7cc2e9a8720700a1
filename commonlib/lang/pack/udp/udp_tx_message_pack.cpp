/*
 * Fills Desc from a header map, replacing its earlier content, and creates standalone packs; the
 * base template supplies the rest.
 */
#include "commonlib/lang/pack/udp/udp_tx_message_pack.h"

namespace vondle::udp {

void UdpTxMessagePack::SetHeader(const HeaderMap& headers) {
  Desc = ParseHeader(headers, HTTP_HEADER_MAX_COUNT, HTTP_HEADER_KEY_MAX_SIZE,
                     HTTP_HEADER_VALUE_MAX_SIZE);
}

std::unique_ptr<UdpTxMessagePack> NewUdpTxMessagePack() {
  return std::make_unique<UdpTxMessagePack>();
}

}  // namespace vondle::udp
