// Throughput of cutting DXtrade push frames into typed messages and broker events, beside a bare
// JSON parse of the same messages. Both benchmarks count the same bytes (the whole frames), so
// their bytes_per_second figures compare directly; bench/run prints the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dxtrade/types.hpp"
#include "dxtrade_messages.hpp"

namespace {

using quorvane::core::Json;
namespace dx = quorvane::core::dxtrade;

struct Corpus {
    std::vector<std::string> frames;
    std::vector<std::string> messages;  // the JSON texts inside the frames
    size_t frame_bytes = 0;
};

// A deterministic mix of what a busy push channel carries: mostly quotes and trades, then
// ladders, time and sales, order and position snapshots and account metrics.
Corpus make_corpus() {
    Corpus corpus;
    quorvane::bench::DxTradeMessages mix(12345);

    for (int f = 0; f < 3000; ++f) {
        std::string frame;
        const int count = 1 + static_cast<int>(mix.next() % 3);
        for (int m = 0; m < count; ++m) {
            const uint32_t pick = mix.next() % 100;
            std::string message = pick < 35   ? mix.quotes()
                                  : pick < 55 ? mix.trades()
                                  : pick < 67 ? mix.ladder("ORDER")
                                  : pick < 79 ? mix.tape()
                                  : pick < 87 ? mix.orders()
                                  : pick < 94 ? mix.positions()
                                              : mix.metrics();
            frame += fmt::format("{}|{}|", message.size(), message);
            corpus.messages.push_back(std::move(message));
        }
        corpus.frame_bytes += frame.size();
        corpus.frames.push_back(std::move(frame));
    }
    return corpus;
}

const Corpus& corpus() {
    static const Corpus instance = make_corpus();
    return instance;
}

void BM_DxTradeFramesToEvents(benchmark::State& state) {
    const Corpus& c = corpus();
    size_t messages = 0;
    size_t events = 0;
    for (auto _ : state) {
        for (const auto& frame : c.frames) {
            auto parsed = dx::parse_atmosphere_frame(frame);
            messages += parsed.messages.size();
            for (auto& message : parsed.messages) events += dx::into_broker_events(std::move(message)).size();
        }
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.frame_bytes));
    state.counters["messages_per_second"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DxTradeFramesToEvents)->Unit(benchmark::kMillisecond);

void BM_BareNlohmannParse(benchmark::State& state) {
    const Corpus& c = corpus();
    size_t messages = 0;
    for (auto _ : state) {
        for (const auto& text : c.messages) {
            Json value = Json::parse(text);
            benchmark::DoNotOptimize(value);
            ++messages;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.frame_bytes));
    state.counters["messages_per_second"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareNlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
