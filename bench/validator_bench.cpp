// Catalog lookups against the fake catalog on loopback: the cost of one lookup on a client that
// keeps its connection, against one that has to connect for every lookup.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "core/catalog/validator.h"
#include "fake_catalog/fake_catalog.h"

namespace {

// One catalog item in the JSON shape the lookups read; both benchmarks ask for its id, 196223, and
// expect "Valid QUARN place" back.
constexpr const char* PLACE = R"([{"@type": "o:Item", "o:id": 196223,
  "o:resource_template": {"o:id": 4}, "o:title": "112 Elm Street",
  "o:item_set": [{"o:id": 12}, {"o:id": 34}],
  "quarn:placeItem": [{"type": "literal", "@value": "112 Elm Street"}],
  "quarn:placeName": [{"type": "literal", "@value": "Smith House"}],
  "quarn:Neighborhood": [{"@value": "Quarry Hill"}, {"@value": "Petit Qu\u00e9bec"}],
  "o-module-mapping:marker": [{"o-module-mapping:lat": 44.19712,
                               "o-module-mapping:lng": -72.50268}]}])";

// Serves PLACE from a FakeCatalog on a loopback port, on its own thread, for the length of one
// benchmark run.
class Server {
public:
    Server() {
        catalog_.add_json(PLACE, "bench");
        // The port is known before the serving thread starts, so base_url_ is set by the time the
        // constructor returns.
        base_url_ = "http://127.0.0.1:" + std::to_string(catalog_.bind_loopback()) + "/api";
        thread_ = std::thread([this] { catalog_.serve(); });
    }
    ~Server() {
        // stop ends serve on the thread so that join can return; a std::thread still joinable when
        // destroyed calls std::terminate.
        catalog_.stop();
        thread_.join();
    }
    const std::string& base_url() const { return base_url_; }

private:
    tollbeck::fake_catalog::FakeCatalog catalog_;
    std::string base_url_;
    std::thread thread_;
};

// One client for all iterations, so a connection can be kept between lookups.
void BM_PlaceLookupKeepAlive(benchmark::State& state) {
    const Server server;
    tollbeck::QUARNValidator client(server.base_url());
    for (auto _ : state) {
        auto result = client.validate_place(196223);
        // A wrong status fails the benchmark rather than timing an error path.
        if (result.first != "Valid QUARN place") state.SkipWithError(result.first.c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PlaceLookupKeepAlive)->Unit(benchmark::kMicrosecond);

void BM_PlaceLookupNewClientEachTime(benchmark::State& state) {
    const Server server;
    for (auto _ : state) {
        // Built inside the loop, so each timed lookup also pays for a new client and its
        // connection.
        tollbeck::QUARNValidator client(server.base_url());
        auto result = client.validate_place(196223);
        if (result.first != "Valid QUARN place") state.SkipWithError(result.first.c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PlaceLookupNewClientEachTime)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
