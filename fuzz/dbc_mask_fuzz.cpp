// The connection-text masker. Half the inputs are taken as raw texts: the
// masked text must never grow, and masking it again must change nothing.
// The other half steer the builder of well-formed connection texts (";" and
// blank-separated lists, URLs with and without scheme, query parameters,
// the slash form, error messages that quote them) around a secret token:
// then, besides, no three bytes of the token may survive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commonlib/lang/pack/udp/dbc_mask.h"
#include "fuzz/conn_text_gen.h"

namespace {

struct Src {
  FuzzedDataProvider& fdp;
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : fdp.ConsumeIntegralInRange<uint32_t>(0, n - 1); }
};

void Fail(const char* what, const std::string& in, const std::string& out) {
  std::fprintf(stderr, "%s\n in: %s\nout: %s\n", what, in.c_str(), out.c_str());
  std::abort();
}

// Masks in and checks that the result is final and no longer than in.
std::string MaskChecked(const std::string& in) {
  std::string s = in;
  vondle::udp::MaskDbcPassword(s);
  if (s.size() > in.size()) Fail("masked text grew", in, s);
  std::string again = s;
  if (vondle::udp::MaskDbcPassword(again) || again != s) Fail("masking twice changed", s, again);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  if (fdp.ConsumeBool()) {
    MaskChecked(fdp.ConsumeRemainingBytesAsString());
    return 0;
  }
  Src src{fdp};
  const fuzz::ConnText c = fuzz::MakeConnText(src);
  const std::string masked = MaskChecked(c.text);
  if (fuzz::Leaks(masked, c.token)) Fail(("secret survives: " + c.form).c_str(), c.text, masked);
  if (!c.message.empty()) {
    std::string dbc = c.text;
    std::string message = c.message;
    vondle::udp::MaskDbcAndMessage(dbc, message);
    if (dbc != masked) Fail("the connection text masks differently beside a message", c.text, dbc);
    if (fuzz::Leaks(message, c.token)) Fail("secret survives in the message", c.message, message);
  }
  return 0;
}
