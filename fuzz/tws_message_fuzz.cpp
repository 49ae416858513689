// Feeds arbitrary bytes through the gateway-message path of the TWS API client: framing, field
// splitting and decoding at a server version taken from the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tws/wire.hpp"

using namespace quorvane::core::tws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int span = kMaxClientVersion - server_version::oldest_supported + 1;
  const int version = server_version::oldest_supported + data[0] % span;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)decode_server_hello(rest);
  (void)decode_unicode_escapes(rest);

  // The stream in uneven pieces, as a socket delivers it.
  FrameBuffer buffer;
  std::size_t piece = 1;
  while (!rest.empty()) {
    const std::size_t n = piece < rest.size() ? piece : rest.size();
    buffer.append(rest.substr(0, n));
    rest.remove_prefix(n);
    piece = piece * 3 + 1;
    for (;;) {
      auto body = buffer.next();
      if (!body) return 0;  // the connection would end here
      if (!*body) break;
      (void)decode_message(**body, version);
    }
  }
  return 0;
}
