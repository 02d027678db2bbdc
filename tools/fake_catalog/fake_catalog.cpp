/*
 * Implements an in-memory HTTP server that imitates the catalog's two list endpoints. Parsed
 * resources are stored in Impl under their endpoint and id. Each GET is first recorded, then its
 * id and template filters are read the way PHP would read them. Next, under the shared mutex, a
 * fault registered for a requested id can delay the answer, replace it, or swap its body for a
 * dripped, oversized or HTML one. Otherwise the matches are sorted by id, cut to one page and
 * serialised. The same mutex and condition variable let stop() cut short waits in progress and
 * coordinate with serve(), which must follow bind_loopback().
 */
#include "fake_catalog/fake_catalog.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tollbeck::fake_catalog {
namespace {

using nlohmann::json;

// An Omeka S site answers a search with page 1 of its "results per page" setting.
constexpr std::int64_t DEFAULT_PER_PAGE = 25;
// Sent as text/html for send_not_json, so a client sees a successful status with a body that
// cannot be parsed as JSON.
constexpr std::string_view NOT_JSON_BODY =
    "<!DOCTYPE html><html><head><title>Service Unavailable</title></head>"
    "<body><h1>The catalog is down for maintenance</h1></body></html>";

// info is what resources() reports and what requests are filtered by; value is the parsed object
// used when a page is serialised.
struct Resource {
    ServedResource info;
    json value;
    std::string raw;  // the source's own bytes as a one-element array body, when it held only this
};

// Per-id misbehaviour; a default-constructed Fault means none. Several fields can be set at once,
// and answer() applies them in a fixed order: delay, then status, then body, then drip, oversized
// and not_json.
struct Fault {
    std::optional<int> status;
    bool not_json = false;
    std::optional<std::string> body;
    // count_replaced with no count_text means the count header is left out, which differs from the
    // default of sending the real total.
    bool count_replaced = false;
    std::optional<std::string> count_text;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds drip{0};
    std::uint64_t oversized_bytes = 0;
};

// Chunks of an oversized body: an array of spaces, so that the whole is valid JSON.
constexpr std::size_t OVERSIZED_CHUNK = 64 * 1024;

// Only the whole text counts, so "12a" fails at the end check; from_chars accepts no '+' or
// spaces, which is why callers trim first.
std::optional<std::int64_t> to_int(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// "@type" may be a single string or an array of strings; any other shape counts as having no type.
bool has_type(const json& resource, std::string_view type) {
    const auto it = resource.find("@type");
    if (it == resource.end()) return false;
    if (it->is_string()) return it->get_ref<const std::string&>() == type;
    if (it->is_array()) {
        return std::any_of(it->begin(), it->end(), [&](const json& t) {
            return t.is_string() && t.get_ref<const std::string&>() == type;
        });
    }
    return false;
}

// o:ItemSet is tested first, so a resource typed as both is served under item_sets. The template
// id is kept only when "o:resource_template" is an object with a whole-number "o:id"; otherwise
// any template filter excludes the resource.
Resource make_resource(const json& value, const std::string& origin) {
    if (!value.is_object()) throw std::runtime_error(origin + ": a resource is not a JSON object");
    Resource resource;
    resource.value = value;
    resource.info.origin = origin;
    if (has_type(value, "o:ItemSet")) {
        resource.info.endpoint = "item_sets";
    } else if (has_type(value, "o:Item")) {
        resource.info.endpoint = "items";
    } else {
        throw std::runtime_error(origin + ": a resource is neither an o:Item nor an o:ItemSet");
    }
    const auto id = value.find("o:id");
    if (id == value.end() || !id->is_number_integer()) {
        throw std::runtime_error(origin + ": a resource has no whole-number \"o:id\"");
    }
    resource.info.id = id->get<std::int64_t>();
    const auto tmpl = value.find("o:resource_template");
    if (tmpl != value.end() && tmpl->is_object()) {
        const auto tmpl_id = tmpl->find("o:id");
        if (tmpl_id != tmpl->end() && tmpl_id->is_number_integer()) {
            resource.info.template_id = tmpl_id->get<std::int64_t>();
        }
    }
    return resource;
}

// The values of a query parameter as PHP sees them: `name[]` gives every value, a plain `name`
// only its last one.
std::vector<std::string> param_values(const httplib::Request& req, const std::string& name,
                                      bool& as_list) {
    std::vector<std::string> values;
    const auto list = req.params.equal_range(name + "[]");
    for (auto it = list.first; it != list.second; ++it) values.push_back(it->second);
    // Tells callers whether values came from `name[]`, in which case requested_ids takes them
    // whole instead of splitting them at commas.
    as_list = !values.empty();
    if (as_list) return values;
    const auto plain = req.params.equal_range(name);
    // Each assignment replaces the vector, so only the last plain value survives, e.g. ?id=3&id=5
    // yields {"5"}.
    for (auto it = plain.first; it != plain.second; ++it) values = {it->second};
    return values;
}

// The ids asked for: a list, or a text of ids separated by commas. Blank entries are dropped, and
// when none is left there is no id filter at all.
std::vector<std::string> requested_ids(const httplib::Request& req) {
    bool as_list = false;
    std::vector<std::string> ids;
    for (const std::string& value : param_values(req, "id", as_list)) {
        std::string_view rest = value;
        while (true) {
            // Only a plain value is split, e.g. id=3, ,5 gives {"3","5"} after trimming and
            // dropping the blank entry.
            const auto comma = as_list ? std::string_view::npos : rest.find(',');
            const std::string_view token = trim(rest.substr(0, comma));
            if (!token.empty()) ids.emplace_back(token);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return ids;
}

// Template numbers; values that are not numbers are ignored, as the site does.
std::set<std::int64_t> requested_templates(const httplib::Request& req) {
    bool as_list = false;
    std::set<std::int64_t> templates;
    for (const std::string& value : param_values(req, "resource_template_id", as_list)) {
        // e.g. resource_template_id=abc is dropped; if every value drops, the set is empty and no
        // template filter applies.
        if (const auto number = to_int(trim(value))) templates.insert(*number);
    }
    return templates;
}

// Zero, negative or unparsable values fall back, so page=0 is answered as page 1.
std::int64_t positive_param(const httplib::Request& req, const char* name, std::int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const auto value = to_int(trim(req.get_param_value(name)));
    return value && *value > 0 ? *value : fallback;
}

// The HTTP server closes its listening socket only when stopped while serving; a server that was
// bound but never served would keep the port open, so this one can close it itself.
class LoopbackServer : public httplib::Server {
public:
    // exchange swaps in INVALID_SOCKET, so a second call finds nothing left to close.
    void close_unserved_socket() {
        const auto socket = svr_sock_.exchange(INVALID_SOCKET);
        if (socket != INVALID_SOCKET) ::close(socket);
    }
};

}  // namespace

// mutex guards resources, faults, seen, count_header and both flags; wake is notified by stop() so
// that delays and drips end early.
struct FakeCatalog::Impl {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<Resource> resources;
    std::map<std::int64_t, Fault> faults;
    std::vector<SeenRequest> seen;
    std::string count_header = "Omeka-S-Total-Results";
    bool stopping = false;
    bool serving = false;
    LoopbackServer server;

    Impl() {
        // Enough for any test run on one connection; the real site allows many more.
        server.set_keep_alive_max_count(10000);
        // The answer goes out as two writes (head, then body); with Nagle's algorithm the second
        // waits for the client's delayed acknowledgement, some 40 ms on every reused connection.
        server.set_tcp_nodelay(true);
        server.Get("/api/items", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, "items");
        });
        server.Get("/api/item_sets", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, "item_sets");
        });
    }

    // A replacement keeps its original position, so resources() lists resources in the order they
    // were first added; answers sort their own copy of pointers.
    void add(std::vector<Resource> added) {
        const std::lock_guard lock(mutex);
        for (Resource& resource : added) {
            const auto same = std::find_if(resources.begin(), resources.end(), [&](const auto& r) {
                return r.info.endpoint == resource.info.endpoint && r.info.id == resource.info.id;
            });
            if (same != resources.end()) {
                *same = std::move(resource);
            } else {
                resources.push_back(std::move(resource));
            }
        }
    }

    // The request is copied before the lock is taken, so the lock is held only for the push.
    void record(const httplib::Request& req) {
        SeenRequest seen_request;
        seen_request.method = req.method;
        seen_request.target = req.target;
        seen_request.path = req.path;
        seen_request.remote_addr = req.remote_addr;
        seen_request.remote_port = req.remote_port;
        for (const auto& [name, value] : req.headers) {
            // The server library adds the peer's and its own address as pseudo-headers.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT") {
                continue;
            }
            seen_request.headers.emplace_back(name, value);
        }
        const std::lock_guard lock(mutex);
        seen.push_back(std::move(seen_request));
    }

    void answer(const httplib::Request& req, httplib::Response& res, const std::string& endpoint) {
        record(req);
        const std::vector<std::string> ids = requested_ids(req);
        const std::set<std::int64_t> templates = requested_templates(req);

        // From here the lock covers the fault lookup, the delay wait and building the body, so
        // configuration changed by another thread cannot take effect halfway through one answer.
        std::unique_lock lock(mutex);
        Fault fault;
        // The fault of the first requested id that has one wins, and faults of the other ids in
        // the same request are ignored; tokens that are not numbers never match.
        for (const std::string& token : ids) {
            const auto id = to_int(token);
            const auto it = id ? faults.find(*id) : faults.end();
            if (it != faults.end()) {
                fault = it->second;
                break;
            }
        }
        if (fault.delay.count() > 0) {
            // wait_for releases the mutex while waiting, so other requests and stop() can proceed;
            // the predicate makes it return early only once stopping is set.
            wake.wait_for(lock, fault.delay, [this] { return stopping; });
            if (stopping) {
                res.status = 503;
                return;
            }
        }
        const std::string header_name = count_header;

        // A status fault takes precedence over body, drip, oversized and not_json, and the count
        // header goes out only when a count text was also set for this id.
        if (fault.status) {
            res.status = *fault.status;
            res.set_content(R"({"errors":{"error":"The catalog failed on purpose."}})",
                            "application/ld+json");
            if (fault.count_replaced && fault.count_text) {
                res.set_header(header_name, *fault.count_text);
            }
            // A redirection points back at the same address: a client that follows it loops.
            if (*fault.status >= 300 && *fault.status < 400) res.set_header("Location", req.target);
            return;
        }
        if (fault.body) {
            res.status = 200;
            res.set_header(header_name, "1");
            res.set_content(*fault.body, "application/ld+json");
            return;
        }

        std::vector<const Resource*> matches;
        for (const Resource& resource : resources) {
            if (resource.info.endpoint != endpoint) continue;
            // Tokens are compared as numbers, so "007" matches id 7; if every token is unparsable,
            // nothing matches and the page is empty.
            if (!ids.empty() && std::none_of(ids.begin(), ids.end(), [&](const std::string& t) {
                    return to_int(t) == resource.info.id;
                })) {
                continue;
            }
            if (!templates.empty() &&
                (!resource.info.template_id || templates.count(*resource.info.template_id) == 0)) {
                continue;
            }
            matches.push_back(&resource);
        }
        std::sort(matches.begin(), matches.end(),
                  [](const Resource* a, const Resource* b) { return a->info.id < b->info.id; });

        const std::int64_t per_page = positive_param(req, "per_page", DEFAULT_PER_PAGE);
        const std::int64_t page = positive_param(req, "page", 1);
        const auto total = static_cast<std::int64_t>(matches.size());
        // Both ends are clamped to total, so a page past the end gives an empty array instead of
        // an index out of range: with 30 matches and per_page 25, page 2 gives indexes 25 to 29,
        // and page 3 gives first = last = 30.
        const std::int64_t first = std::min(total, (page - 1) * per_page);
        const std::int64_t last = std::min(total, first + per_page);

        std::string body;
        // A page holding exactly one resource that was loaded on its own is answered with the
        // source's own bytes, keeping their formatting. Any other page is serialised compactly,
        // with non-ASCII characters escaped.
        if (last - first == 1 && !matches[static_cast<std::size_t>(first)]->raw.empty()) {
            body = matches[static_cast<std::size_t>(first)]->raw;
        } else {
            json page_items = json::array();
            for (std::int64_t i = first; i < last; ++i) {
                page_items.push_back(matches[static_cast<std::size_t>(i)]->value);
            }
            body = page_items.dump(-1, ' ', true);
        }
        // Everything still to do uses only res and the local copies. The drip provider takes the
        // lock again each time it runs.
        lock.unlock();

        res.status = 200;
        // Three cases: the real total when no count fault exists, the given text when one does,
        // and no header when the fault holds no text.
        if (!fault.count_replaced) {
            res.set_header(header_name, std::to_string(total));
        } else if (fault.count_text) {
            res.set_header(header_name, *fault.count_text);
        }
        // Each call of the chunked provider waits one interval and writes a single space. It
        // returns false, ending the response, once stop() sets stopping or the write fails. The
        // computed body is never sent in this case.
        if (fault.drip.count() > 0) {
            const auto interval = fault.drip;
            res.set_chunked_content_provider(
                "application/ld+json", [this, interval](std::size_t, httplib::DataSink& sink) {
                    std::unique_lock wait_lock(mutex);
                    if (wake.wait_for(wait_lock, interval, [this] { return stopping; })) {
                        return false;
                    }
                    wait_lock.unlock();
                    return sink.is_writable() && sink.write(" ", 1);
                });
        } else if (fault.oversized_bytes > 0) {
            // At least 2 bytes, so that '[' and ']' both fit. '[' goes at offset 0 and ']' in the
            // chunk that ends exactly at size; for size 2 a single chunk reads "[]".
            const std::uint64_t size = std::max<std::uint64_t>(fault.oversized_bytes, 2);
            res.set_content_provider(
                static_cast<std::size_t>(size), "application/ld+json",
                [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::string chunk(std::min(length, OVERSIZED_CHUNK), ' ');
                    if (offset == 0) chunk.front() = '[';
                    if (offset + chunk.size() == size) chunk.back() = ']';
                    return sink.write(chunk.data(), chunk.size());
                });
        } else if (fault.not_json) {
            res.set_content(std::string(NOT_JSON_BODY), "text/html; charset=UTF-8");
        } else {
            res.set_content(body, "application/ld+json");
        }
    }
};

FakeCatalog::FakeCatalog() : impl_(std::make_unique<Impl>()) {}

FakeCatalog::~FakeCatalog() { stop(); }

// Only the folder's own regular *.json files are read, not subfolders. They are sorted by path, so
// when two files share an endpoint and id, the later name replaces the earlier. A bad file throws
// after the files before it have already been added.
void FakeCatalog::load(const std::filesystem::path& file_or_folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(file_or_folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(file_or_folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".json") {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(file_or_folder);
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + file.string());
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        add_json(text, file.filename().string());
    }
}

// Every element of one text is validated before any is stored, so a bad element leaves the catalog
// unchanged for that text. raw is kept only for a single resource: an array as written, or an
// object wrapped in brackets so it reads as a one-element answer.
void FakeCatalog::add_json(std::string_view text, const std::string& origin) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(origin + ": " + e.what());
    }
    std::vector<Resource> added;
    if (value.is_array()) {
        for (const json& element : value) added.push_back(make_resource(element, origin));
        if (added.size() == 1) added.front().raw = std::string(text);
    } else {
        added.push_back(make_resource(value, origin));
        added.front().raw = fmt::format("[{}]", text);
    }
    impl_->add(std::move(added));
}

std::vector<ServedResource> FakeCatalog::resources() const {
    const std::lock_guard lock(impl_->mutex);
    std::vector<ServedResource> infos;
    for (const Resource& resource : impl_->resources) infos.push_back(resource.info);
    return infos;
}

// faults[id] creates a default Fault on first use, so each setter for the same id adds to one
// shared entry.
void FakeCatalog::fail_with_status(std::int64_t id, int status) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults[id].status = status;
}

void FakeCatalog::send_not_json(std::int64_t id) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults[id].not_json = true;
}

void FakeCatalog::send_body(std::int64_t id, std::string body) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults[id].body = std::move(body);
}

void FakeCatalog::send_count_text(std::int64_t id, std::optional<std::string> text) {
    const std::lock_guard lock(impl_->mutex);
    Fault& fault = impl_->faults[id];
    fault.count_replaced = true;
    fault.count_text = std::move(text);
}

void FakeCatalog::delay(std::int64_t id, std::chrono::milliseconds delay) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults[id].delay = delay;
}

void FakeCatalog::drip(std::int64_t id, std::chrono::milliseconds interval) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults[id].drip = interval;
}

void FakeCatalog::send_oversized(std::int64_t id, std::uint64_t bytes) {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults[id].oversized_bytes = bytes;
}

void FakeCatalog::clear_faults() {
    const std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void FakeCatalog::set_count_header_name(std::string name) {
    const std::lock_guard lock(impl_->mutex);
    impl_->count_header = std::move(name);
}

// bind_to_any_port gives the chosen port or a negative value; bind_to_port gives a bool, which is
// turned into the port or -1.
int FakeCatalog::bind_loopback(int port) {
    const char* host = "127.0.0.1";
    const int bound = port == 0 ? impl_->server.bind_to_any_port(host)
                                : (impl_->server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error(fmt::format("cannot listen on {}:{}", host, port));
    }
    return bound;
}

// Testing stopping under the lock before setting serving means a stop() that came first makes
// serve() return at once; otherwise listen_after_bind blocks until server.stop().
void FakeCatalog::serve() {
    {
        const std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->serving = true;
    }
    impl_->server.listen_after_bind();
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->serving = false;
    }
}

// Once stopping is set, a later serve() returns without listening. The loop yields until either
// the accept loop is running, so that server.stop() takes effect, or serve() has finished and
// cleared serving.
void FakeCatalog::stop() {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_all();
    // The HTTP server ignores stop() until its accept loop has started; serve() may have been
    // called a moment ago on another thread, so wait for that loop (or for serve() to end).
    while (impl_->serving && !impl_->server.is_running()) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    // Decided while the lock is held, then acted on without it, because server.stop() may wait for
    // handlers that need the mutex.
    const bool serving = impl_->serving;
    lock.unlock();
    if (serving) {
        impl_->server.stop();
    } else {
        impl_->server.close_unserved_socket();  // serve() will not run any more
    }
}

// Returns a copy, so the caller can read it while the server keeps recording.
std::vector<SeenRequest> FakeCatalog::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

void FakeCatalog::clear_requests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->seen.clear();
}

}  // namespace tollbeck::fake_catalog
