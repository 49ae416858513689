// Throughput of cutting DXtrade push frames into typed messages and broker events, beside a bare
// JSON parse of the same messages. Both benchmarks count the same bytes (the whole frames), so
// their bytes_per_second figures compare directly; bench/run prints the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dxtrade/types.hpp"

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
    uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(seed >> 33);
    };
    const char* const symbols[] = {"AAPL", "MSFT", "NVDA", "TSLA", "AMZN", "META", "GOOGL", "AMD", "XYZ", "SPY"};
    auto symbol = [&] { return symbols[next() % 10]; };
    auto price = [&] { return 10.0 + (next() % 100000) / 100.0; };
    int64_t time = 1700000000000;

    auto quotes = [&] {
        std::string body;
        for (int i = 0; i < 5; ++i) {
            double p = price();
            body += fmt::format(R"({}{{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{}}})",
                                i ? "," : "", symbol(), p, p + 0.02, p + 0.01, time += 7);
        }
        return fmt::format(R"({{"type":"QUOTE","body":[{}]}})", body);
    };
    auto trades = [&] {
        std::string body;
        for (int i = 0; i < 3; ++i) {
            body += fmt::format(
                R"({}{{"symbol":"{}","last":{:.2f},"volume":{},"quantity":{},"time":{},"lastDirection":{}}})",
                i ? "," : "", symbol(), price(), next() % 5000000, 100 * (next() % 20 + 1), time += 3,
                static_cast<int>(next() % 3) - 1);
        }
        return fmt::format(R"({{"type":"TRADE","body":[{}]}})", body);
    };
    auto ladder = [&] {
        auto side = [&](double start, double step) {
            std::string levels;
            for (int i = 0; i < 10; ++i) {
                levels += fmt::format(
                    R"({}{{"price":{:.2f},"size":{},"marketMakerTOs":[{{"exchangeCode":"ARCA","size":{}}},)"
                    R"({{"exchangeCode":"EDGX","size":{}}}]}})",
                    i ? "," : "", start + step * i, 100 * (next() % 50 + 1), 100 * (next() % 20),
                    100 * (next() % 20));
            }
            return levels;
        };
        double p = price();
        return fmt::format(
            R"({{"type":"LADDER","body":[{{"orderBookSymbol":{{"symbol":"{}","modelFilter":"ORDER"}},)"
            R"("bids":[{}],"asks":[{}]}}]}})",
            symbol(), side(p, -0.01), side(p + 0.01, 0.01));
    };
    auto tape = [&] {
        std::string list;
        for (int i = 0; i < 5; ++i) {
            list += fmt::format(R"({}{{"time":{},"exchangeCode":"Q","price":{:.2f},"size":{},"type":"TRADE"}})",
                                i ? "," : "", time += 2, price(), 100 * (next() % 10 + 1));
        }
        return fmt::format(R"({{"type":"TIME_AND_SALE","body":[{{"symbol":"{}","list":[{}]}}]}})", symbol(), list);
    };
    auto orders = [&] {
        std::string body;
        for (int i = 0; i < 3; ++i) {
            body += fmt::format(
                R"({}{{"orderId":{},"orderCode":"OC-{}","version":2,"type":"LIMIT","status":"WORKING",)"
                R"("finalStatus":false,"quantity":{},"limitPrice":{:.2f},"filledQuantity":0,"timeInForce":"DAY",)"
                R"("instruments":{{"{}":{{"id":77}}}},"createdTime":{},"modifiedTime":{},)"
                R"("legs":[{{"instrument":"{}","positionEffect":"OPEN","price":{:.2f},"quantity":100}}]}})",
                i ? "," : "", 55000 + next() % 1000, next() % 1000, (next() % 2 ? 100 : -100), price(), symbol(),
                time, time + 500, symbol(), price());
        }
        return fmt::format(R"({{"type":"ORDERS","accountId":10233,"body":[{}]}})", body);
    };
    auto positions = [&] {
        std::string body;
        for (int i = 0; i < 3; ++i) {
            body += fmt::format(
                R"({}{{"uid":"p-{}","accountId":"10233","positionKey":{{"instrumentId":{},"positionCode":"PC{}"}},)"
                R"("quantity":{},"cost":{:.2f},"costBasis":{:.2f},"openCost":{:.2f},"marginRate":0.25,"time":{},)"
                R"("modifiedTime":{},"userLogin":"trader1"}})",
                i ? "," : "", next() % 1000, next() % 500, i, 100 * (next() % 10 + 1), price() * 100,
                price() * 100, price() * 100, time, time + 10);
        }
        return fmt::format(R"({{"type":"POSITIONS","accountId":10233,"body":[{}]}})", body);
    };
    auto metrics = [&] {
        return fmt::format(
            R"({{"type":"ACCOUNT_METRICS","accountId":10233,"body":{{"allMetrics":{{"availableFunds":{:.2f},)"
            R"("openPl":{:.2f},"equity":{:.2f},"initialMargin":1200.5,"maintenanceMargin":900.25,)"
            R"("netLiquidation":{:.2f},"cashWithoutLoan":20000,"stockBuyingPower":{:.2f},"settledFunds":19000,)"
            R"("dayClosedPl":12.5,"dayNetPl":-3.25,"dayOpenPl":-15.75}}}}}})",
            price() * 1000, price() - 500, price() * 1000, price() * 1000, price() * 4000);
    };

    for (int f = 0; f < 3000; ++f) {
        std::string frame;
        const int count = 1 + static_cast<int>(next() % 3);
        for (int m = 0; m < count; ++m) {
            const uint32_t pick = next() % 100;
            std::string message = pick < 35   ? quotes()
                                  : pick < 55 ? trades()
                                  : pick < 67 ? ladder()
                                  : pick < 79 ? tape()
                                  : pick < 87 ? orders()
                                  : pick < 94 ? positions()
                                              : metrics();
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
