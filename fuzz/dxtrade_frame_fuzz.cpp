// Fuzzes the cutting of DXtrade push frames: any text must be cut without a throw or crash, every
// message must convert into broker events, and a FrameAssembler fed the same bytes in two frames
// must cope as well. The readers write "[ws] ORDER REJECTED" lines to standard error; run with
// -close_fd_mask=2 (as scripts/fuzz-dxtrade.sh does) to keep them out of the fuzzer's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "dxtrade/types.hpp"

using namespace quorvane::core;
using namespace quorvane::core::dxtrade;

namespace {

void convert_all(FrameParse&& parsed) {
    if (parsed.tracking_id && parsed.tracking_id->size() != 36) std::abort();
    for (auto& message : parsed.messages) {
        const bool unhandled = std::holds_alternative<UnhandledMsg>(message);
        auto events = into_broker_events(std::move(message));
        if (unhandled && !events.empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    try {
        convert_all(parse_atmosphere_frame(frame));
        FrameAssembler assembler;
        const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
        convert_all(assembler.feed(frame.substr(0, cut)));
        convert_all(assembler.feed(frame.substr(cut)));
        if (assembler.pending().size() > FrameAssembler::kMaxPendingBytes) std::abort();
    } catch (...) {
        std::abort();  // the parser promises never to throw
    }
    return 0;
}
