// Decodes arbitrary bytes as a pack and runs a control request through the
// handler, with the files in a private folder and every command and peer a
// fake: no crash, and every answer within the bound.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/agent/control/control_handler.h"
#include "commonlib/io/decode_error.h"
#include "commonlib/lang/pack/pack_type.h"
#include "commonlib/lang/pack/pack_util.h"

namespace {

using namespace vondle;

// Serialises each pack handed to it and traps when the bytes exceed the answer bound; the text
// calls are accepted without a check.
class BoundSink final : public data::Sink {
 public:
  // Takes the pointer by reference, so ownership stays with the calling method and the pack is
  // freed when that method returns. A pack of exactly kMaxAnswerBytes passes.
  void Check(pack::PackPtr& p) {
    if (pack::ToBytesPack(*p).size() > control::kMaxAnswerBytes) __builtin_trap();
  }
  void Send(pack::PackPtr p) override { Check(p); }
  void SendFlush(pack::PackPtr p, bool) override { Check(p); }
  void SendProfile(pack::PackPtr p) override { Check(p); }
  void SendTagCount(pack::PackPtr p, bool) override { Check(p); }
  void Sent(pack::PackPtr p) override { Check(p); }
  void SendEvent(pack::PackPtr p) override { Check(p); }
  void SendSecureFlush(pack::PackPtr p, bool) override { Check(p); }
  void SendHide(pack::PackPtr p) override { Check(p); }
  void SendHideFlush(pack::PackPtr p, bool) override { Check(p); }
  void SendProfilePlain(pack::PackPtr p) override { Check(p); }
  void AddBatch(pack::PackPtr p) override { Check(p); }
  void SendText(uint8_t, std::string_view) override {}
  void SendHashText(uint8_t, int32_t, std::string_view) override {}
  bool AddHashText(uint8_t, int32_t, std::string_view) override { return true; }
};

// The fakes and the handler that uses them. The seams hold the address of sink, a raw pointer to
// config and a lambda over this, so a World must stay where it was built. The handler is declared
// last and is therefore destroyed first, before what it points to.
struct World {
  std::string dir;
  std::unique_ptr<agentconfig::StaticConfigSource> config;
  BoundSink sink;
  std::unique_ptr<control::ControlHandler> handler;

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vondle-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir can be copied only
    // after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    dir = tmpl;
    const std::string props =
        "oss_enabled=true\noss_log_enabled=true\noss_sbom_enabled=true\n"
        "oss_log_config_path=" +
        dir +
        "\noss_log_config=log.conf\n"
        "oss_sbom_config_path=" +
        dir +
        "\noss_sbom_config=sbom.conf\n"
        "oss_log_command_restart=restart\noss_sbom_command_restart=restart\n";
    config =
        std::make_unique<agentconfig::StaticConfigSource>(agentconfig::ConfigFromText(props, 7));
    control::ControlSeams s;
    s.config = config.get();
    s.sink = &sink;
    s.conf_file = [this] { return dir + "/vondle.conf"; };
    s.set_values = [](const std::map<std::string, std::string>&) {};
    s.run_command = [](std::string_view) { return cmdutil::CommandResult{"ok", ""}; };
    s.environ = [] {
      return std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"}, {"API_KEY", "x"}};
    };
    s.log_files = [] { return std::make_shared<value::MapValue>(); };
    // The length comes from the request, so it is clamped before the cast: -5 gives empty text
    // instead of a huge size_t, and 9000 gives 8000 letters.
    s.log_read = [](std::string_view, int64_t pos, int64_t len) {
      return std::optional<logutil::LogData>(logutil::LogData{
          pos, pos + len,
          std::string(static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(len, 8000))),
                      'l')});
    };
    s.send_session = [](int32_t, int64_t, std::span<const int64_t>) {};
    handler = std::make_unique<control::ControlHandler>(std::move(s));
  }
  // Truncates and rewrites both files before each input, so that edits made by an earlier request
  // do not change how a later one runs.
  void ResetFiles() {
    std::ofstream(dir + "/vondle.conf", std::ios::trunc)
        << "accesskey=abcdefghijk\nobject_name=x\n";
    std::ofstream(dir + "/log.conf", std::ios::trunc) << "log";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept for the whole process, so the folder and the handler are
  // shared by all inputs.
  static World* world = new World;
  world->ResetFiles();
  pack::PackPtr p;
  // Only decoding is inside the try: bytes that do not decode are an ordinary rejection, while an
  // exception that leaves process() ends the run as a finding.
  try {
    p = pack::ToPack(io::ByteSpan(data, size));
  } catch (const io::DecodeError&) {
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
  // This type check is what permits the unchecked static_cast below.
  if (!p || p->GetPackType() != pack::PACK_PARAMETER) return 0;
  // release() gives up the base pointer so that the new unique_ptr is the sole owner.
  world->handler->process(
      std::unique_ptr<pack::ParamPack>(static_cast<pack::ParamPack*>(p.release())));
  return 0;
}
