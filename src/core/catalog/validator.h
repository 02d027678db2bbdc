// The client of the catalog's REST API (an Omeka S site). Each call asks one question: does a
// resource of a given kind exist under a given number, and what is its title or, for a place, its
// descriptive properties. Every outcome, failures included, comes back as a status text that
// begins with "Valid QUARN" on success and with "Not found" or "ERROR" otherwise; nothing throws.
//
// A client keeps one HTTP connection pool for its whole life, so a scan of many folders and places
// pays for one connection set-up. It is not thread-safe: one thread at a time uses a client, and
// each call blocks until the answer arrives or the time-out passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models.h"

namespace tollbeck {

inline constexpr std::chrono::milliseconds CATALOG_DEFAULT_TIMEOUT = std::chrono::seconds(10);

// Bounds on one request, beside the time-out: an item list answer is a few kilobytes and comes
// within a second, so a larger or slower answer is refused rather than held without end.
struct CatalogLimits {
    // Headers and body of one answer together; more ends the request with "ERROR: …".
    std::size_t max_answer_bytes = std::size_t{16} << 20;
    // From the start of a request to its last byte, however steadily the server drips data.
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

// One answer of the catalog once its transfer has ended: the HTTP status, the
// Omeka-S-Total-Results header as sent (none when missing) and the body.
struct CatalogAnswer {
    long status = 0;
    std::optional<std::string> total_results;
    std::string body;
};

// What an answer means to each lookup: the status text and value the client's calls return once
// the transfer succeeded. Nothing throws; any answer, however malformed, gives a status.
[[nodiscard]] std::pair<std::string, PlaceProps> read_place_answer(std::int64_t place_id,
                                                                   const CatalogAnswer& answer);
[[nodiscard]] std::pair<std::string, std::string> read_folder_answer(std::int64_t item_set_id,
                                                                     const CatalogAnswer& answer);
[[nodiscard]] std::pair<std::string, std::string> read_resource_answer(
    std::string_view resource_type, std::int64_t resource_id, const CatalogAnswer& answer);

// An environment variable that, when set and not empty, replaces the API address built into the
// program (for a test catalog or a mirror).
inline constexpr const char* CATALOG_API_URL_ENV = "TOLLBECK_CATALOG_API_URL";

// The API base URL in effect: the environment's value if given, else the built-in one.
[[nodiscard]] std::string catalog_api_url();

// The host part of a URL ("127.0.0.1:8080" style, with the port when one is given), or the whole
// text when it cannot be read as a URL.
[[nodiscard]] std::string catalog_host(const std::string& url);

// Whether a status text is one of the success forms, "Valid QUARN ...". Failure texts may quote
// what a server sent, so a test for the word "Valid" anywhere in them is not enough.
[[nodiscard]] bool is_valid_catalog_status(std::string_view status);

class QUARNValidator {
public:
    // Talks to catalog_api_url(). The time-out bounds the connection set-up and each wait for
    // data from the server; `limits` bound the size and the whole duration of each answer.
    explicit QUARNValidator(std::chrono::milliseconds timeout = CATALOG_DEFAULT_TIMEOUT);
    QUARNValidator(std::string base_url,
                   std::chrono::milliseconds timeout = CATALOG_DEFAULT_TIMEOUT,
                   CatalogLimits limits = {});
    ~QUARNValidator();
    QUARNValidator(const QUARNValidator&) = delete;
    QUARNValidator& operator=(const QUARNValidator&) = delete;

    // A place (item with template 4). The properties are all empty unless the status is
    // "Valid QUARN place". The catalog answers an unknown id with status 200 and a count of 0
    // ("Not found ..."); any other HTTP status is a server fault ("ERROR: HTTP {code}"), never
    // taken for a wrong identifier. The same holds for folders.
    [[nodiscard]] std::pair<std::string, PlaceProps> validate_place(std::int64_t place_id);

    // A folder (item set with template 8). The title is empty unless the status is
    // "Valid QUARN folder"; a folder without a title is "Undefined".
    [[nodiscard]] std::pair<std::string, std::string> validate_folder(std::int64_t item_set_id);

    // Any of the kinds "place", "folder" and "doc". The title is "Undefined" unless the status
    // begins with "Valid QUARN"; another kind is refused without asking the catalog.
    [[nodiscard]] std::pair<std::string, std::string> validate_resource(
        std::string_view resource_type, std::int64_t resource_id);

    // Whether the last call got no answer at all (no connection, time-out, a malformed address):
    // the server was not reached, as opposed to answering with an error or an odd body.
    [[nodiscard]] bool last_call_unreachable() const;

    // Releases the connection pool. Later calls make no request and answer with an error status.
    void close() noexcept;

    [[nodiscard]] const std::string& base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollbeck
