// The fake catalog serving in this process, on a loopback port the system picks, for as long as
// the object lives. Requests can be made as soon as the constructor returns.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "fake_catalog/fake_catalog.h"

namespace tollbeck::testing {

class FakeCatalogServer {
public:
    // Serves the named files of tests/data/catalog (e.g. "place_196223.json").
    explicit FakeCatalogServer(std::initializer_list<std::string_view> fixtures = {});
    // Stops serving; clients still connected to it should be gone by then.
    ~FakeCatalogServer();
    FakeCatalogServer(const FakeCatalogServer&) = delete;
    FakeCatalogServer& operator=(const FakeCatalogServer&) = delete;

    // For adding resources and faults, and for reading the requests received.
    [[nodiscard]] fake_catalog::FakeCatalog& catalog() { return catalog_; }
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>/api", the form of the catalog API base URL.
    [[nodiscard]] std::string base_url() const;

private:
    fake_catalog::FakeCatalog catalog_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tollbeck::testing
