/*
 * Asks an Omeka S catalog over libcurl whether a place, folder or document exists under a number,
 * and turns each answer into the status text and value the header promises. A QUARNValidator call
 * picks a ResourceKind. Impl::get then builds the request URL and drives the transfer on a multi
 * handle while the Transfer callbacks count bytes and record activity, and it hands back a Reply.
 * The read_*_answer functions check that Reply's count header, HTTP status and JSON body, in that
 * order. Impl keeps one easy and one multi handle for the client's whole life, and every call
 * overwrites its URL, Transfer and error buffer. Each std::exception is caught and turned into an
 * "ERROR:" status.
 */
#include "core/catalog/validator.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/c_handle.h"

namespace tollbeck {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using CurlPtr = CHandle<CURL, curl_easy_cleanup>;
using CurlMultiPtr = CHandle<CURLM, curl_multi_cleanup>;
using CurlUrlPtr = CHandle<CURLU, curl_url_cleanup>;
using CurlTextPtr = CHandle<char, curl_free>;

// The title given whenever none can be read: no resource, no title property, or a title that is
// not text.
constexpr std::string_view UNDEFINED = "Undefined";
// When this header is absent, count_of leaves the total at 0, so a 200 answer without it reads as
// "Not found".
constexpr const char* COUNT_HEADER = "Omeka-S-Total-Results";

// Where resource_title looks for a name: the quarn:placeItem literal or the resource's o:title.
enum class TitleSource { place_item, o_title };

// One kind of catalog resource: the name callers pass, the endpoint appended to the base path, the
// resource template id sent as a query parameter, and where its title comes from.
struct ResourceKind {
    std::string_view name;
    std::string_view path;
    int template_id;
    TitleSource title;
};

// Places and documents share the /items endpoint, so only the resource_template_id parameter tells
// their requests apart.
constexpr ResourceKind PLACE{"place", "/items", 4, TitleSource::place_item};
constexpr ResourceKind FOLDER{"folder", "/item_sets", 8, TitleSource::o_title};
constexpr ResourceKind DOC{"doc", "/items", 5, TitleSource::o_title};
// kind_named searches this list; a name not in it is refused before any request is made.
constexpr std::array<const ResourceKind*, 3> KINDS{&PLACE, &FOLDER, &DOC};

// Used for failures where no usable answer was read, which includes bodies that fail to parse in
// the place and folder readers.
std::string unreachable(std::string_view why) {
    return fmt::format("ERROR: API unreachable — {}", why);
}

// ---- reading the JSON-LD resources -------------------------------------------------------------

const json* member(const json& object, const char* key) {
    // Gives null for a value that is not an object as well as for a missing key, so callers can
    // chain lookups on values of any shape without checking types first.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only the first resource of an answer counts; a body of another shape has none.
const json* first_resource(const json& body) {
    if (!body.is_array() || body.empty()) return nullptr;
    return &body.front();
}

// A property is read as an array of value objects; only the first entry's @value counts, and only
// when it is text.
std::optional<std::string> single_value(const json& resource, const char* key) {
    const json* values = member(resource, key);
    if (values == nullptr || !values->is_array() || values->empty()) return std::nullopt;
    const json* value = member(values->front(), "@value");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Literals give their text, references to other resources their number; entries with neither are
// skipped. A literal that is not text makes the whole property unusable.
std::optional<std::string> multiple_value(const json& resource, const char* key) {
    const json* values = member(resource, key);
    if (values == nullptr || !values->is_array()) return std::nullopt;
    // For [{"@value":"North"},{"o:id":12},{}] the result is "North, 12": the empty object has
    // neither field and is skipped.
    std::string joined;
    bool any = false;
    for (const json& entry : *values) {
        std::string text;
        if (const json* literal = member(entry, "@value")) {
            if (!literal->is_string()) return std::nullopt;
            text = literal->get<std::string>();
        } else if (const json* ref = member(entry, "o:id"); ref && ref->is_number_integer()) {
            // dump() writes the integer in decimal without quotes, e.g. 12 becomes "12".
            text = ref->dump();
        } else {
            continue;
        }
        if (any) joined += ", ";
        joined += text;
        any = true;
    }
    // An empty array, or one whose entries were all skipped, gives none rather than an empty
    // string.
    if (!any) return std::nullopt;
    return joined;
}

// A number, or a text holding one (some sites store coordinates as literals).
std::optional<double> coordinate(const json* value) {
    if (value == nullptr) return std::nullopt;
    double number = 0.0;
    if (value->is_number()) {
        number = value->get<double>();
    } else if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        const char* first = text.data();
        const char* last = text.data() + text.size();
        while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
        while (last > first && std::isspace(static_cast<unsigned char>(last[-1]))) --last;
        // from_chars does not accept a leading plus sign, so one is stripped first: " +3.5 " gives
        // 3.5 after trimming, while "12.5abc" fails because the parse must reach `last`.
        if (first < last && *first == '+') ++first;
        const auto [end, ec] = std::from_chars(first, last, number);
        if (ec != std::errc() || end != last || first == last) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars accepts texts such as "inf" and "nan"; they are refused here so that only finite
    // coordinates are kept.
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

void fill_coordinates(const json& resource, PlaceProps& props) {
    const json* markers = member(resource, "o-module-mapping:marker");
    // Markers win over features when both are present. Only the first marker is read, and either
    // coordinate can stay empty on its own.
    if (markers != nullptr && markers->is_array() && !markers->empty()) {
        const json& marker = markers->front();
        props.lat = coordinate(member(marker, "o-module-mapping:lat"));
        props.lon = coordinate(member(marker, "o-module-mapping:lng"));
        return;
    }
    // Version 2 of the Mapping module sends features instead of markers; a point's coordinates
    // are [longitude, latitude].
    const json* features = member(resource, "o-module-mapping:feature");
    if (features == nullptr || !features->is_array()) return;
    // The first Point feature decides: the loop returns after it even when its coordinates array
    // is too short, leaving both coordinates empty.
    for (const json& feature : *features) {
        const json* type = member(feature, "o-module-mapping:geography-type");
        if (type == nullptr || !type->is_string() || *type != "Point") continue;
        const json* point = member(feature, "o-module-mapping:geography-coordinates");
        if (point != nullptr && point->is_array() && point->size() >= 2) {
            props.lon = coordinate(&(*point)[0]);
            props.lat = coordinate(&(*point)[1]);
        }
        return;
    }
}

// Fields whose property is missing or malformed stay empty, so a partly filled PlaceProps is
// possible. Neighborhood, district and item set ids come back as comma-joined text from
// multiple_value.
PlaceProps place_props(const json& body) {
    PlaceProps props;
    const json* resource = first_resource(body);
    if (resource == nullptr) return props;
    props.place_item = single_value(*resource, "quarn:placeItem");
    props.place_name = single_value(*resource, "quarn:placeName");
    props.place_type = single_value(*resource, "quarn:placeType");
    props.house_num = single_value(*resource, "quarn:houseNum");
    props.street_name = single_value(*resource, "quarn:streetName");
    props.street_sort = single_value(*resource, "quarn:streetSort");
    props.neighborhood = multiple_value(*resource, "quarn:Neighborhood");
    props.vmt_dist = multiple_value(*resource, "quarn:vmtDist");
    props.item_set_ids = multiple_value(*resource, "o:item_set");
    fill_coordinates(*resource, props);
    return props;
}

// The catalog sends "o:title": null for a resource without a title.
std::string resource_title(const json& body, TitleSource source) {
    const json* resource = first_resource(body);
    if (resource == nullptr) return std::string(UNDEFINED);
    // A place's title is its placeItem literal, not its o:title.
    if (source == TitleSource::place_item) {
        return single_value(*resource, "quarn:placeItem").value_or(std::string(UNDEFINED));
    }
    const json* title = member(*resource, "o:title");
    if (title == nullptr || !title->is_string()) return std::string(UNDEFINED);
    return title->get<std::string>();
}

// Nesting a real answer never approaches: a resource, its properties, their values.
constexpr int MAX_JSON_DEPTH = 64;

// The body as JSON. The nesting is measured on the raw text first, in one pass: a body nested
// deeper than MAX_JSON_DEPTH is refused before the parser builds anything. (A parser callback
// would do the same, but nlohmann::json then rescans each finished container, which makes a
// large flat answer cost quadratic time.)
json parse_body(std::string_view body) {
    // Brackets inside strings must not count, so the scan tracks whether it is inside a string
    // literal.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The 65th open bracket throws the same parse_error type that json::parse raises, so
            // the callers' handlers for bad JSON also catch it. The position i + 1 is 1-based,
            // like the parser's.
            if (++depth > MAX_JSON_DEPTH) {
                throw json::parse_error::create(
                    101, i + 1, fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH),
                    nullptr);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    // Runs only once the nesting fits; it still rejects malformed text with its own parse_error.
    return json::parse(body);
}

// Strips only spaces and tabs, then requires the whole rest to be digits. " 42 " gives 42, while
// "", "-1" and "4 2" give none, and so does a value past uint64, through result_out_of_range.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return count;
}

// ---- the HTTP exchange -------------------------------------------------------------------------

struct Reply {
    // refused: the answer broke a limit of CatalogLimits other than the deadline.
    enum class Outcome { answered, unreachable, refused };
    // answered is the default, so get builds a successful Reply without setting it.
    Outcome outcome = Outcome::answered;
    std::string error;
    CatalogAnswer answer;
};

// The count and status of an answer once its count header has been read.
struct Counted {
    long status = 0;
    std::uint64_t total = 0;
};

// The count comes first: a count that cannot be read fails the call whatever the status (the
// error text when it cannot, in `error`).
std::optional<Counted> count_of(const CatalogAnswer& answer, std::string& error) {
    // Starts from the answer's status with a total of 0; the status is only judged by the callers,
    // after the count passed.
    Counted counted{answer.status, 0};
    if (answer.total_results) {
        const auto count = parse_count(*answer.total_results);
        if (!count) {
            error = fmt::format("ERROR: the {} header is not a whole number: '{}'", COUNT_HEADER,
                                *answer.total_results);
            return std::nullopt;
        }
        counted.total = *count;
    }
    return counted;
}

Reply failed(Reply::Outcome outcome, std::string error) {
    Reply reply;
    reply.outcome = outcome;
    reply.error = std::move(error);
    return reply;
}

// What the callbacks of one transfer share with the loop that drives it.
struct Transfer {
    // The body as received, appended in order by on_body; get moves it into the answer.
    std::string body;
    // Set by on_connected. Until then run_transfer applies only the deadline, because the connect
    // time-out covers the set-up.
    bool request_sent = false;
    // Refreshed by every header or body chunk and at connection; run_transfer measures the
    // server's silence from it.
    Clock::time_point last_activity;
    std::size_t received = 0;   // header and body bytes so far
    std::size_t max_bytes = 0;  // CatalogLimits::max_answer_bytes
    // get checks this after the transfer to tell a refused answer from other failures, since
    // libcurl reports only a write error when a callback returns short.
    bool oversized = false;

    // Counts `bytes` more; false once the answer is over its limit.
    bool take(std::size_t bytes) {
        // With max_bytes 100, chunks of 60 and then 50 bytes make received 110 and return false;
        // on_body then stores nothing of the second chunk.
        last_activity = Clock::now();
        received += bytes;
        oversized = received > max_bytes;
        return !oversized;
    }
};

// Returning less than was handed over makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The whole chunk is refused, not just the part past the limit, and returning 0 aborts the
    // transfer.
    if (!transfer->take(size * count)) return 0;
    transfer->body.append(data, size * count);
    return size * count;
}

// libcurl keeps every header for curl_easy_header, so they count against the limit too.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->take(size * count) ? size * count : 0;
}

// Called once the connection is ready (new or reused), just before the request goes out: from
// here on the time-out counts the server's silence rather than the connection set-up.
int on_connected(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->request_sent = true;
    transfer->last_activity = Clock::now();
    // CURL_PREREQFUNC_OK lets the request go out.
    return CURL_PREREQFUNC_OK;
}

void ensure_curl_initialised() {
    // A function-local static runs curl_global_init once, even when threads race to build the
    // first client.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    static_cast<void>(rc);  // a failure shows up as a missing handle below
}

}  // namespace

std::string catalog_api_url() {
    const char* value = std::getenv(CATALOG_API_URL_ENV);
    // An empty value counts as unset.
    if (value != nullptr && *value != '\0') return value;
    return TOLLBECK_CATALOG_API_URL_DEFAULT;
}

std::string catalog_host(const std::string& url) {
    const CurlUrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
    char* raw_host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return url;
    const CurlTextPtr host(raw_host);
    std::string text = host.get();
    char* raw_port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &raw_port, 0) == CURLUE_OK) {
        const CurlTextPtr port(raw_port);
        text += ':';
        text += port.get();
    }
    return text;
}

// Every success text built in this file is this prefix followed by the kind's name.
bool is_valid_catalog_status(std::string_view status) { return status.starts_with("Valid QUARN "); }

struct QUARNValidator::Impl {
    std::string base_url;
    // Cleared at the start of each validate_* call and set only for an unreachable outcome.
    bool last_call_unreachable = false;
    milliseconds timeout;
    CatalogLimits limits;
    CurlMultiPtr multi;  // owns the connection pool that every request of this client reuses
    CurlPtr easy;
    CurlUrlPtr url;  // the address of the request in flight; libcurl reads it during the transfer
    Transfer transfer;
    // libcurl writes a message here on failure; get clears its first byte before each request so
    // that curl_error never shows a stale one.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    // The text get reports while the handles are missing: set when the constructor fails to create
    // them, and replaced by close().
    const char* unusable = "the HTTP client could not be started";  // why there are no handles

    Impl(std::string base, milliseconds time_out, CatalogLimits answer_limits)
        : base_url(std::move(base)),
          timeout(std::max(time_out, milliseconds(1))),
          limits(answer_limits) {
        // The time-out and the deadline are both raised to at least 1 ms. A zero would make
        // run_transfer give up at once, and a CURLOPT_CONNECTTIMEOUT_MS of 0 means libcurl's
        // built-in default rather than no wait.
        limits.deadline = std::max(limits.deadline, milliseconds(1));
        ensure_curl_initialised();
        multi.reset(curl_multi_init());
        easy.reset(curl_easy_init());
        // Without either handle, every later get returns the `unusable` text as an unreachable
        // failure.
        if (!multi || !easy) return;
        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
        // Keeps libcurl from using signals, which matters when the client runs on a thread other
        // than the main one.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Redirects are not followed: a 3xx reaches the read_*_answer functions and becomes an
        // HTTP error status there.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Only http and https are allowed, and credentials from a .netrc file are never used.
        curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Here the time-out bounds only the connection set-up; run_transfer applies it to silences
        // after the request is sent.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        // The callbacks keep &transfer, so the Transfer must stay at one address: get assigns it a
        // fresh value rather than replacing the object.
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    }

    ~Impl() { close(); }

    void close() noexcept {
        // Later get calls fail with this text. Calling close again only resets handles that are
        // already empty.
        unusable = "the catalog client is closed";
        easy.reset();
        multi.reset();
        url.reset();
    }

    // The base URL's path with the kind's endpoint appended, then `id` and
    // `resource_template_id` as query parameters, in that order.
    CurlUrlPtr request_url(const ResourceKind& kind, std::int64_t id, std::string& error) const {
        CurlUrlPtr u(curl_url());
        if (!u) {
            error = "out of memory";
            return nullptr;
        }
        CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base_url.c_str(), 0);
        if (rc == CURLUE_OK) {
            char* raw_path = nullptr;
            rc = curl_url_get(u.get(), CURLUPART_PATH, &raw_path, 0);
            const CurlTextPtr current(raw_path);
            if (rc == CURLUE_OK) {
                // A base URL without a path gives none here, so the endpoint alone becomes the
                // path.
                std::string path = current ? current.get() : "";
                while (!path.empty() && path.back() == '/') path.pop_back();
                path += kind.path;
                rc = curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0);
            }
        }
        const std::array<std::string, 2> params{
            fmt::format("id={}", id), fmt::format("resource_template_id={}", kind.template_id)};
        for (const std::string& param : params) {
            // The first failure, from the base URL or from a parameter, stops the chain, and its
            // code becomes the error text.
            if (rc != CURLUE_OK) break;
            rc = curl_url_set(u.get(), CURLUPART_QUERY, param.c_str(),
                              CURLU_APPENDQUERY | CURLU_URLENCODE);
        }
        if (rc != CURLUE_OK) {
            error = curl_url_strerror(rc);
            return nullptr;
        }
        return u;
    }

    std::string curl_error(CURLcode code) const {
        // libcurl's own detailed message, when it wrote one, is preferred to the generic text for
        // the code.
        if (error_buffer[0] != '\0') return error_buffer.data();
        return curl_easy_strerror(code);
    }

    // Drives the transfer on the multi handle so that a server that stops sending is given up
    // after `timeout` of silence, and one that keeps sending a little at a time after the
    // deadline; libcurl's own limits cover only the whole transfer or whole seconds. Returns the
    // failure, if any.
    std::optional<std::string> run_transfer() {
        // The deadline starts after the handle was added, so it covers connecting as well as
        // receiving.
        const Clock::time_point deadline = Clock::now() + limits.deadline;
        bool done = false;
        std::optional<std::string> failure;
        while (!done && !failure) {
            int running = 0;
            // Advances the transfer without blocking; the callbacks run inside this call.
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) return curl_multi_strerror(mc);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                // Only the completion of this client's easy handle matters; other messages are
                // drained and ignored.
                if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy.get()) continue;
                done = true;
                if (msg->data.result != CURLE_OK) failure = curl_error(msg->data.result);
            }
            if (done) break;
            // Nothing left running and no completion message gives a failure instead of polling
            // forever.
            if (running == 0) return std::string("the transfer ended without an answer");
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return fmt::format("no complete answer within {} ms", limits.deadline.count());
            }
            // Polls at most one second at a time and never past the deadline: with 400 ms left,
            // the wait is 400 ms.
            milliseconds wait =
                std::min(milliseconds(1000), std::chrono::ceil<milliseconds>(deadline - now));
            if (transfer.request_sent) {
                const auto silent = Clock::now() - transfer.last_activity;
                if (silent >= timeout) {
                    return fmt::format("Read timed out: no data from the server for {} ms",
                                       timeout.count());
                }
                // With a 10 s time-out and 9.7 s of silence, the wait drops to 300 ms so the
                // silence check runs on time.
                wait = std::min(wait, std::chrono::ceil<milliseconds>(timeout - silent));
            }
            // curl_multi_poll returns early on socket activity, so the wait is only an upper
            // bound.
            mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
            if (mc != CURLM_OK) return curl_multi_strerror(mc);
        }
        return failure;
    }

    Reply get(const ResourceKind& kind, std::int64_t id) {
        if (!multi || !easy) return failed(Reply::Outcome::unreachable, unusable);
        std::string url_error;
        // Assigning the new handle frees the previous request's URL, which libcurl no longer reads
        // by then.
        url = request_url(kind, id, url_error);
        if (!url) return failed(Reply::Outcome::unreachable, url_error);

        // A leftover body, byte count or activity time from the last call would distort this one,
        // so the whole Transfer starts fresh.
        transfer = Transfer{};
        transfer.max_bytes = limits.max_answer_bytes;
        error_buffer[0] = '\0';
        curl_easy_setopt(easy.get(), CURLOPT_CURLU, url.get());
        if (const CURLMcode mc = curl_multi_add_handle(multi.get(), easy.get()); mc != CURLM_OK) {
            return failed(Reply::Outcome::unreachable, curl_multi_strerror(mc));
        }
        // Removing the handle keeps a finished connection in the pool and drops one that was
        // abandoned mid-answer.
        struct Detach {
            CURLM* multi;
            CURL* easy;
            ~Detach() { curl_multi_remove_handle(multi, easy); }
        } detach{multi.get(), easy.get()};

        std::optional<std::string> failure = run_transfer();
        // Checked before `failure`: an aborted callback makes libcurl report a write error, but
        // the size limit is the real cause.
        if (transfer.oversized) {
            return failed(
                Reply::Outcome::refused,
                fmt::format("the answer exceeds the limit of {} bytes", limits.max_answer_bytes));
        }
        if (failure) return failed(Reply::Outcome::unreachable, std::move(*failure));

        Reply reply;
        curl_header* header = nullptr;
        // The value is copied into the answer at once. Index 0 with request -1 takes the first
        // occurrence from the last response of the transfer.
        if (curl_easy_header(easy.get(), COUNT_HEADER, 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
            reply.answer.total_results = header->value;
        }
        // A transfer that got no status line leaves 0 here, which the readers treat as a non-200
        // status.
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.answer.status);
        reply.answer.body = std::move(transfer.body);
        return reply;
    }
};

// Reads the environment at construction; a later change to the variable does not affect this
// client.
QUARNValidator::QUARNValidator(std::chrono::milliseconds timeout)
    : QUARNValidator(catalog_api_url(), timeout) {}

QUARNValidator::QUARNValidator(std::string base_url, std::chrono::milliseconds timeout,
                               CatalogLimits limits)
    : impl_(std::make_unique<Impl>(std::move(base_url), timeout, limits)) {}

// Defined here, where Impl is a complete type, so unique_ptr can destroy it.
QUARNValidator::~QUARNValidator() = default;

void QUARNValidator::close() noexcept { impl_->close(); }

const std::string& QUARNValidator::base_url() const { return impl_->base_url; }

bool QUARNValidator::last_call_unreachable() const { return impl_->last_call_unreachable; }

std::pair<std::string, PlaceProps> read_place_answer(std::int64_t place_id,
                                                     const CatalogAnswer& answer) {
    // The checks run in a fixed order (count header, status, total, parse, id), and the first
    // failure decides the status text.
    try {
        std::string count_error;
        const std::optional<Counted> reply = count_of(answer, count_error);
        if (!reply) return {count_error, {}};
        // The catalog answers an unknown id with 200 and a zero count: any other status is the
        // server's fault and says nothing about the id.
        if (reply->status != 200) return {fmt::format("ERROR: HTTP {}", reply->status), {}};
        // A 200 with a zero count is the catalog's answer for an unknown id.
        if (reply->total == 0) return {fmt::format("Not found: place ID {}", place_id), {}};
        json body;
        try {
            body = parse_body(answer.body);
        } catch (const json::parse_error& e) {
            // The answer did arrive, so validate_place leaves last_call_unreachable false even
            // though the text says unreachable.
            return {unreachable(e.what()), {}};
        }
        // A count with no resource of this id behind it ("[]", "[{}]") says nothing about it.
        const json* resource = first_resource(body);
        const json* id =
            resource != nullptr && resource->is_object() ? member(*resource, "o:id") : nullptr;
        // A count of 1 with a body of [{"o:id":7}] for place 42 fails here, as does an id sent as
        // text.
        if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() != place_id) {
            return {unreachable(fmt::format("the answer holds no resource of place {}", place_id)),
                    {}};
        }
        return {"Valid QUARN place", place_props(body)};
    } catch (const std::exception& e) {
        return {fmt::format("ERROR: {}", e.what()), {}};
    }
}

std::pair<std::string, std::string> read_folder_answer(std::int64_t item_set_id,
                                                       const CatalogAnswer& answer) {
    try {
        std::string count_error;
        const std::optional<Counted> reply = count_of(answer, count_error);
        if (!reply) return {count_error, ""};
        if (reply->status != 200) return {fmt::format("ERROR: HTTP {}", reply->status), ""};
        if (reply->total == 0) return {fmt::format("Not found: item set ID {}", item_set_id), ""};
        json body;
        try {
            body = parse_body(answer.body);
        } catch (const json::parse_error& e) {
            return {unreachable(e.what()), ""};
        }
        // No id check is made here: a positive count with an empty array still gives a valid
        // status with the title "Undefined".
        return {"Valid QUARN folder", resource_title(body, FOLDER.title)};
    } catch (const std::exception& e) {
        return {fmt::format("ERROR: {}", e.what()), ""};
    }
}

namespace {

// The comparison is exact, so "Place" or " place" is not a known kind.
const ResourceKind* kind_named(std::string_view resource_type) {
    const auto found = std::find_if(KINDS.begin(), KINDS.end(), [&](const ResourceKind* k) {
        return k->name == resource_type;
    });
    return found == KINDS.end() ? nullptr : *found;
}

std::string unknown_kind(std::string_view resource_type) {
    return fmt::format("ERROR: Unknown resource type '{}'", resource_type);
}

}  // namespace

std::pair<std::string, std::string> read_resource_answer(std::string_view resource_type,
                                                         std::int64_t resource_id,
                                                         const CatalogAnswer& answer) {
    const std::string undefined(UNDEFINED);
    try {
        const ResourceKind* kind = kind_named(resource_type);
        if (kind == nullptr) return {unknown_kind(resource_type), undefined};
        std::string count_error;
        const std::optional<Counted> reply = count_of(answer, count_error);
        if (!reply) return {count_error, undefined};
        if (reply->status != 200) return {fmt::format("ERROR: HTTP {}", reply->status), undefined};
        if (reply->total == 0) {
            return {fmt::format("Not found: no {} with ID {}", resource_type, resource_id),
                    undefined};
        }
        json body;
        try {
            body = parse_body(answer.body);
        } catch (const json::parse_error&) {
            // Parse and depth failures give this fixed text here, not the unreachable text used by
            // the place and folder readers.
            return {"ERROR: Invalid JSON response", undefined};
        }
        // The kind name is echoed into the status, e.g. "Valid QUARN doc".
        return {fmt::format("Valid QUARN {}", resource_type), resource_title(body, kind->title)};
    } catch (const std::exception& e) {
        return {fmt::format("ERROR: {}", e.what()), undefined};
    }
}

std::pair<std::string, PlaceProps> QUARNValidator::validate_place(std::int64_t place_id) {
    // Cleared first, so the flag reflects only this call whichever path it returns by.
    impl_->last_call_unreachable = false;
    try {
        const Reply reply = impl_->get(PLACE, place_id);
        switch (reply.outcome) {
            case Reply::Outcome::unreachable:
                impl_->last_call_unreachable = true;
                return {unreachable(reply.error), {}};
            case Reply::Outcome::refused:
                // A refused answer is not counted as unreachable, because the server did answer.
                return {"ERROR: " + reply.error, {}};
            case Reply::Outcome::answered:
                break;
        }
        // Only an answered transfer reaches the reader, which judges its count, status and body.
        return read_place_answer(place_id, reply.answer);
    } catch (const std::exception& e) {
        return {fmt::format("ERROR: {}", e.what()), {}};
    }
}

std::pair<std::string, std::string> QUARNValidator::validate_folder(std::int64_t item_set_id) {
    // Cleared first, as in validate_place, so a failed earlier call does not leak into this one.
    impl_->last_call_unreachable = false;
    try {
        const Reply reply = impl_->get(FOLDER, item_set_id);
        switch (reply.outcome) {
            case Reply::Outcome::unreachable:
                impl_->last_call_unreachable = true;
                return {unreachable(reply.error), ""};
            case Reply::Outcome::refused:
                return {"ERROR: " + reply.error, ""};
            case Reply::Outcome::answered:
                break;
        }
        return read_folder_answer(item_set_id, reply.answer);
    } catch (const std::exception& e) {
        return {fmt::format("ERROR: {}", e.what()), ""};
    }
}

std::pair<std::string, std::string> QUARNValidator::validate_resource(
    std::string_view resource_type, std::int64_t resource_id) {
    const std::string undefined(UNDEFINED);
    impl_->last_call_unreachable = false;
    try {
        const ResourceKind* kind = kind_named(resource_type);
        // An unknown kind returns before get, so no request is made and the flag stays false.
        if (kind == nullptr) return {unknown_kind(resource_type), undefined};
        const Reply reply = impl_->get(*kind, resource_id);
        switch (reply.outcome) {
            case Reply::Outcome::unreachable:
                impl_->last_call_unreachable = true;
                // Unlike the place and folder calls, the unreachable text here begins "ERROR:
                // Request failed", so it also passes a test for "ERROR".
                return {fmt::format("ERROR: Request failed — {}", reply.error), undefined};
            case Reply::Outcome::refused:
                return {"ERROR: " + reply.error, undefined};
            case Reply::Outcome::answered:
                break;
        }
        return read_resource_answer(resource_type, resource_id, reply.answer);
    } catch (const std::exception& e) {
        return {fmt::format("ERROR: {}", e.what()), undefined};
    }
}

}  // namespace tollbeck
