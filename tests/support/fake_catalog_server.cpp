#include "support/fake_catalog_server.h"

#include "support/temp_dir.h"

namespace tollbeck::testing {

FakeCatalogServer::FakeCatalogServer(std::initializer_list<std::string_view> fixtures) {
    for (const std::string_view name : fixtures) {
        catalog_.load(test_data_dir() / "catalog" / std::string(name));
    }
    // The socket listens from here on, so clients can connect before the thread gets going.
    port_ = catalog_.bind_loopback();
    thread_ = std::thread([this] { catalog_.serve(); });
}

FakeCatalogServer::~FakeCatalogServer() {
    catalog_.stop();
    thread_.join();
}

std::string FakeCatalogServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

}  // namespace tollbeck::testing
