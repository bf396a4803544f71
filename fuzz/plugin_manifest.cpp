// Plugin files: the input read as `plugin.json` (then checked as an install
// checks it) and as `plugin.installed.json`, whose written form must read
// back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/src/plugins/manifest.hpp"
#include "fuzz/fuzz_input.hpp"

namespace plugins = korvend::plugins;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view text = korvend::fuzz::as_text(data, size);
  if (auto manifest = plugins::read_plugin_manifest(text)) {
    (void)plugins::validate_plugin_manifest(*manifest);
  }
  if (auto installed = plugins::read_installed_plugin(text)) {
    std::string written = plugins::write_installed_plugin(*installed);
    auto again = plugins::read_installed_plugin(written);
    if (!again || !(*again == *installed)) {
      std::fprintf(stderr, "plugin.installed.json does not read back: %s\n", written.c_str());
      std::abort();
    }
  }
  return 0;
}
