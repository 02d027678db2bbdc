// A stand-in for the catalog's REST API, for tests and demonstrations. It answers
// GET /api/items and GET /api/item_sets on a loopback address from JSON resources held in memory,
// filters them by `id` and `resource_template_id` the way an Omeka S site does, sends the total
// in the Omeka-S-Total-Results header, and can be told to misbehave for a given id.
//
// All members are safe to call from any thread, also while serve() runs on another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollbeck::fake_catalog {

// One request as the server received it.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, sorted by name
    std::string remote_addr;
    int remote_port = 0;
};

// One resource the server holds.
struct ServedResource {
    std::string endpoint;  // "items" or "item_sets"
    std::int64_t id = 0;
    std::optional<std::int64_t> template_id;
    std::string origin;  // the file (or label) it came from
};

class FakeCatalog {
public:
    FakeCatalog();
    ~FakeCatalog();  // stops serving first
    FakeCatalog(const FakeCatalog&) = delete;
    FakeCatalog& operator=(const FakeCatalog&) = delete;

    // Adds the resources of a JSON file holding one resource or an array of them (a saved
    // response body), or of every *.json file of a folder in name order. A resource is served
    // under its kind (from "@type") and its "o:id", and replaces an earlier one with both equal.
    // Throws std::runtime_error naming the file when it cannot be read or holds anything else.
    void load(const std::filesystem::path& file_or_folder);
    // The same for JSON text; `origin` names it in error messages and in resources().
    void add_json(std::string_view text, const std::string& origin);
    [[nodiscard]] std::vector<ServedResource> resources() const;

    // Misbehaviour for every request whose id filter names `id`, at either endpoint. Calls for
    // the same id combine.
    // An answer with this status and no count; a redirection status points back at itself.
    void fail_with_status(std::int64_t id, int status);
    void send_not_json(std::int64_t id);  // status 200 and an HTML page
    // Status 200, a count of 1 and this text as the body, whatever the resources hold.
    void send_body(std::int64_t id, std::string body);
    // The count header carries this text instead of the count, or is left out when empty.
    void send_count_text(std::int64_t id, std::optional<std::string> text);
    void delay(std::int64_t id, std::chrono::milliseconds delay);
    // Status 200 and a count, then a body that never ends: one byte every `interval`, until the
    // client hangs up or the server stops.
    void drip(std::int64_t id, std::chrono::milliseconds interval);
    // Status 200 and a count, then a well-formed JSON array of `bytes` bytes, produced as it is
    // sent so that the server never holds it.
    void send_oversized(std::int64_t id, std::uint64_t bytes);
    void clear_faults();

    // The spelling under which the count header is sent (names are case-insensitive in HTTP).
    void set_count_header_name(std::string name);

    // Listens on 127.0.0.1 at `port`, or at a free port the system picks when it is 0, and
    // returns the port. Throws std::runtime_error when the address cannot be bound.
    int bind_loopback(int port = 0);
    // Answers requests until stop(); call after bind_loopback(). Connections made between the
    // two wait in the listen queue.
    void serve();
    // Ends serve() and cuts short any delayed answer. Idempotent; may come before serve().
    void stop();

    [[nodiscard]] std::vector<SeenRequest> requests() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollbeck::fake_catalog
