/*
 * Replaces Desc with text built from request parameters, cut to the limits passed here.
 */
#include "commonlib/lang/pack/udp/udp_tx_secure_message_pack.h"

namespace vondle::udp {

void UdpTxSecureMessagePack::SetParameter(const HeaderMap& params) {
  Desc = ParseParameter(params, HTTP_PARAM_MAX_COUNT, HTTP_PARAM_KEY_MAX_SIZE,
                        HTTP_PARAM_VALUE_MAX_SIZE);
}

}  // namespace vondle::udp
