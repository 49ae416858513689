// Realistic DXtrade push messages for the benchmarks: a deterministic generator of the kinds a busy
// push channel carries (quotes, trades, ladders, time and sales, orders, positions, account
// metrics, summaries and a kind the client does not know), each as one envelope's JSON text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::bench {

// Builds each message by filling a fmt template with pseudo-random symbols, prices and sizes;
// doubled braces in the templates are fmt's escape for literal JSON braces. The random values come
// from next(), so each message built shifts what later calls produce, and repeatable output needs
// the same seed and the same sequence of calls. A second piece of shared state, time_, is moved
// forward by quotes, trades and tape and merely read by orders and positions. Nothing is locked,
// so an instance belongs to one thread at a time.
class DxTradeMessages {
public:
    explicit DxTradeMessages(uint64_t seed) : seed_(seed) {}

    // A pseudo-random number (the same sequence for the same seed).
    uint32_t next() {
        // A linear congruential step; unsigned overflow supplies the modulo 2^64. The low bits of
        // such a generator repeat quickly, so the shift by 33 returns the top 31 bits, a value
        // from 0 to 2147483647.
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(seed_ >> 33);
    }

    std::string quotes() {
        std::string body;
        for (int i = 0; i < 5; ++i) {
            // Drawn once per quote so that the three prices agree: p = 100.00 gives bid 100.00,
            // ask 100.02 and mark 100.010.
            double p = price();
            body += fmt::format(R"({}{{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{}}})",
                                i ? "," : "", symbol(), p, p + 0.02, p + 0.01, time_ += 7);
        }
        return fmt::format(R"({{"type":"QUOTE","body":[{}]}})", body);
    }

    std::string trades() {
        std::string body;
        for (int i = 0; i < 3; ++i) {
            // The direction is cast to int before 1 is subtracted, giving -1, 0 or 1; in unsigned
            // arithmetic 0 - 1 would wrap to 4294967295. Quantities are round lots from 100 to
            // 2000.
            body += fmt::format(
                R"({}{{"symbol":"{}","last":{:.2f},"volume":{},"quantity":{},"time":{},"lastDirection":{}}})",
                i ? "," : "", symbol(), price(), next() % 5000000, 100 * (next() % 20 + 1), time_ += 3,
                static_cast<int>(next() % 3) - 1);
        }
        return fmt::format(R"({{"type":"TRADE","body":[{}]}})", body);
    }

    // An order book; `model` "ORDER" yields a depth event, "MM" (market makers) none.
    std::string ladder(std::string_view model) {
        // Writes ten levels, moving away from the start by the signed step. With p = 50.00 the
        // bids run from 50.00 down to 49.91 and the asks from 50.01 up to 50.10, so the book is
        // never crossed.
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
            R"({{"type":"LADDER","body":[{{"orderBookSymbol":{{"symbol":"{}","modelFilter":"{}"}},)"
            R"("bids":[{}],"asks":[{}]}}]}})",
            symbol(), model, side(p, -0.01), side(p + 0.01, 0.01));
    }

    std::string tape() {
        std::string list;
        for (int i = 0; i < 5; ++i) {
            list += fmt::format(R"({}{{"time":{},"exchangeCode":"Q","price":{:.2f},"size":{},"type":"TRADE"}})",
                                i ? "," : "", time_ += 2, price(), 100 * (next() % 10 + 1));
        }
        return fmt::format(R"({{"type":"TIME_AND_SALE","body":[{{"symbol":"{}","list":[{}]}}]}})", symbol(), list);
    }

    // Three orders; a non-empty `first_code` becomes the first order's code after "OC-".
    std::string orders(std::string_view first_code = {}) {
        std::string body;
        for (int i = 0; i < 3; ++i) {
            // A given code replaces the random one without a call to next(), so passing first_code
            // also changes the values drawn afterwards.
            std::string code = i == 0 && !first_code.empty() ? fmt::format("OC-{}", first_code)
                                                             : fmt::format("OC-{}", next() % 100000);
            // Both times derive from the current time_ without advancing it. The sign of the
            // quantity is random, either 100 or -100.
            body += fmt::format(
                R"({}{{"orderId":{},"orderCode":"{}","version":2,"type":"LIMIT","status":"WORKING",)"
                R"("finalStatus":false,"quantity":{},"limitPrice":{:.2f},"filledQuantity":0,"timeInForce":"DAY",)"
                R"("instruments":{{"{}":{{"id":77}}}},"createdTime":{},"modifiedTime":{},)"
                R"("legs":[{{"instrument":"{}","positionEffect":"OPEN","price":{:.2f},"quantity":100}}]}})",
                i ? "," : "", 55000 + next() % 1000, code, (next() % 2 ? 100 : -100), price(), symbol(), time_,
                time_ + 500, symbol(), price());
        }
        return fmt::format(R"({{"type":"ORDERS","accountId":10233,"body":[{}]}})", body);
    }

    // Three positions; a non-empty `first_uid` becomes the first position's uid after "p-".
    std::string positions(std::string_view first_uid = {}) {
        std::string body;
        for (int i = 0; i < 3; ++i) {
            std::string uid = i == 0 && !first_uid.empty() ? fmt::format("p-{}", first_uid)
                                                           : fmt::format("p-{}", next() % 100000);
            // The loop index in positionCode keeps the three positions apart (PC0, PC1, PC2) even
            // when their random instrument ids coincide.
            body += fmt::format(
                R"({}{{"uid":"{}","accountId":"10233","positionKey":{{"instrumentId":{},"positionCode":"PC{}"}},)"
                R"("quantity":{},"cost":{:.2f},"costBasis":{:.2f},"openCost":{:.2f},"marginRate":0.25,"time":{},)"
                R"("modifiedTime":{},"userLogin":"trader1"}})",
                i ? "," : "", uid, next() % 500, i, 100 * (next() % 10 + 1), price() * 100, price() * 100,
                price() * 100, time_, time_ + 10);
        }
        return fmt::format(R"({{"type":"POSITIONS","accountId":10233,"body":[{}]}})", body);
    }

    std::string metrics() {
        // Subtracting 500 from a price lets openPl take both signs, from -490.00 to 509.99, while
        // the scaled amounts stay positive.
        return fmt::format(
            R"({{"type":"ACCOUNT_METRICS","accountId":10233,"body":{{"allMetrics":{{"availableFunds":{:.2f},)"
            R"("openPl":{:.2f},"equity":{:.2f},"initialMargin":1200.5,"maintenanceMargin":900.25,)"
            R"("netLiquidation":{:.2f},"cashWithoutLoan":20000,"stockBuyingPower":{:.2f},"settledFunds":19000,)"
            R"("dayClosedPl":12.5,"dayNetPl":-3.25,"dayOpenPl":-15.75}}}}}})",
            price() * 1000, price() - 500, price() * 1000, price() * 1000, price() * 4000);
    }

    std::string summary() {
        // dayLow is written as a quoted string and its neighbours as bare numbers, so a reader of
        // this message meets both forms.
        return fmt::format(
            R"({{"type":"SUMMARY","body":[{{"symbol":"{}","dayHigh":{:.2f},"dayLow":"{:.2f}","dayOpen":{:.2f},)"
            R"("prevDayClose":{:.2f},"openInterest":0}}]}})",
            symbol(), price(), price(), price(), price());
    }

    // A message type the client does not know.
    std::string unknown() {
        return fmt::format(R"({{"type":"NEWS_HEADLINE","body":{{"symbol":"{}","headline":"Sector update {}"}}}})",
                           symbol(), next() % 1000);
    }

private:
    const char* symbol() {
        static constexpr const char* kSymbols[] = {"AAPL", "MSFT", "NVDA", "TSLA", "AMZN",
                                                   "META", "GOOGL", "AMD",  "XYZ",  "SPY"};
        // The modulus must equal the number of entries in kSymbols; a larger one would read past
        // the array.
        return kSymbols[next() % 10];
    }
    // Whole cents from 10.00 to 1009.99, so printing with two decimals loses nothing.
    double price() { return 10.0 + (next() % 100000) / 100.0; }

    uint64_t seed_;
    // Advances by 35 per quotes call, 9 per trades call and 10 per tape call, and never decreases.
    int64_t time_ = 1700000000000;
};

}  // namespace quorvane::bench
