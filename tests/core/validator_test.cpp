/*
 * Exercises QUARNValidator against a FakeCatalogServer loaded with JSON fixtures, and also the
 * free functions that read a CatalogAnswer without any network. Most tests follow the same steps:
 * set a fault on server.catalog(), call a lookup, compare the returned status and payload, then
 * inspect the requests the fake recorded. Place and folder lookups report transport and parse
 * failures with the "API unreachable" prefix and an empty payload. validate_resource instead
 * reports "Request failed" or "Invalid JSON response" and the title "Undefined". Other tests cover
 * time-outs, the deadline, the size cap, connection reuse, closing the client and the environment
 * override of the base URL.
 */
#include "core/catalog/validator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_catalog_server.h"

namespace tollbeck {
// Readable failure messages for property maps.
void PrintTo(const PlaceProps& p, std::ostream* os) {
    // The lambda is generic, so it serves both the optional text fields and the optional lat/lon
    // doubles. A present value is printed in quotes and an absent one as None, which keeps an
    // empty string distinguishable from a missing field in failure output.
    const auto text = [](const auto& v) {
        std::ostringstream out;
        if (v) {
            out << '"' << *v << '"';
        } else {
            out << "None";
        }
        return out.str();
    };
    *os << "{place_item=" << text(p.place_item) << " place_name=" << text(p.place_name)
        << " place_type=" << text(p.place_type) << " house_num=" << text(p.house_num)
        << " street_name=" << text(p.street_name) << " street_sort=" << text(p.street_sort)
        << " neighborhood=" << text(p.neighborhood) << " vmt_dist=" << text(p.vmt_dist)
        << " item_set_ids=" << text(p.item_set_ids) << " lat=" << text(p.lat)
        << " lon=" << text(p.lon) << "}";
}
}  // namespace tollbeck

namespace {

using namespace std::chrono_literals;
using tollbeck::PlaceProps;
using tollbeck::QUARNValidator;
using tollbeck::testing::FakeCatalogServer;

using Found = std::pair<std::string, PlaceProps>;
using Titled = std::pair<std::string, std::string>;

// Both prefixes contain an em dash, so starts_with compares the UTF-8 bytes exactly; the status
// must carry the same dash, not a hyphen.
const std::string UNREACHABLE = "ERROR: API unreachable — ";
const std::string REQUEST_FAILED = "ERROR: Request failed — ";

bool starts_with(const std::string& text, const std::string& prefix) {
    // rfind starting at position 0 can only match at index 0, so this is true only when text
    // begins with prefix; an empty prefix always matches.
    return text.rfind(prefix, 0) == 0;
}

// These are the expected properties for place 196223. Both the marker fixture and the version-2
// feature fixture must yield exactly these, including the same lat and lon.
PlaceProps elm_street() {
    PlaceProps p;
    p.place_item = "112 Elm Street";
    p.place_name = "Smith House";
    p.place_type = "House";
    p.house_num = "112";
    p.street_name = "Elm Street";
    p.street_sort = "Elm";
    p.neighborhood = "Quarry Hill, Petit Qu\u00e9bec";
    p.vmt_dist = "3";
    p.item_set_ids = "12, 34";
    p.lat = 44.19712;
    p.lon = -72.50268;
    return p;
}

// A port on which nothing listens: bound once, then released.
int closed_port() {
    // bind_loopback returns the port the probe bound; the probe is destroyed when the function
    // returns, so the returned port has no listener.
    tollbeck::fake_catalog::FakeCatalog probe;
    return probe.bind_loopback();
}

class ValidatorTest : public ::testing::Test {
protected:
    // Declared before the client so that the client's connections close first.
    FakeCatalogServer server{"place_196223.json", "place_no_marker.json", "folder_300.json",
                             "folder_no_title.json", "doc_5001.json"};
    // The client reads server.base_url() while it is initialised, so member order also matters at
    // construction: the server must already be listening.
    QUARNValidator client{server.base_url()};

    // The fake records the requests in arrival order, so index 0 in later tests is the first
    // lookup made in that test.
    std::vector<tollbeck::fake_catalog::SeenRequest> requests() {
        return server.catalog().requests();
    }
};

TEST_F(ValidatorTest, PlaceLookupSendsOnePlainGetAndReadsEveryProperty) {
    const auto [status, props] = client.validate_place(196223);
    EXPECT_EQ(status, "Valid QUARN place");
    EXPECT_EQ(props, elm_street());

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The template id in the query separates kinds: 4 for places here, 8 for folders and 5 for
    // docs in later tests.
    EXPECT_EQ(seen[0].target, "/api/items?id=196223&resource_template_id=4");
    // No credentials, cookies or other extras: only what HTTP/1.1 itself needs.
    std::set<std::string> names;
    // Collecting the names into a set ignores header order and duplicates; names still compare
    // case-sensitively.
    for (const auto& header : seen[0].headers) names.insert(header.first);
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host"}));
}

TEST_F(ValidatorTest, PlaceWithoutPlaceItemOrMarkerKeepsTheOtherProperties) {
    // Place 196224 lacks quarn:placeItem and any location, so those fields stay absent while every
    // other property is still filled in.
    const auto [status, props] = client.validate_place(196224);
    EXPECT_EQ(status, "Valid QUARN place");
    PlaceProps expected;
    expected.place_name = "Granite Cutters' Hall";
    expected.place_type = "Meeting hall";
    expected.house_num = "46";
    expected.street_name = "Granite Street";
    expected.street_sort = "Granite";
    expected.neighborhood = "North End";
    expected.vmt_dist = "1";
    expected.item_set_ids = "12";
    EXPECT_EQ(props, expected);
}

TEST(ValidatorMappingTest, Version2FeatureGivesLatitudeAndLongitude) {
    // A separate server holding only the mapping-2 fixture shows that the feature form of the
    // location yields the same lat/lon as the marker form.
    FakeCatalogServer server{"place_196223_mapping2.json"};
    QUARNValidator client{server.base_url()};
    const auto [status, props] = client.validate_place(196223);
    EXPECT_EQ(status, "Valid QUARN place");
    EXPECT_EQ(props, elm_street());
}

TEST_F(ValidatorTest, PlacePropertyRules) {
    struct Case {
        const char* name;
        std::string properties;  // JSON members of the resource
        PlaceProps expected;
    };
    PlaceProps mixed;
    // The @value literals and the o:id reference 7 (as text "7") are joined with ", " in their
    // original order. The entry holding only @id is dropped.
    mixed.neighborhood = "North End, 7, South End";
    PlaceProps bad_literal;
    // The numeric @value 4 empties vmt_dist alone; place_name from another property still reads
    // "Hall".
    bad_literal.place_name = "Hall";
    PlaceProps first_only;
    first_only.place_item = "1 Main Street";
    PlaceProps text_coordinates;
    // The text " -72.5 " with surrounding spaces still parses to -72.5, and "44.25" to 44.25.
    text_coordinates.lat = 44.25;
    text_coordinates.lon = -72.5;
    PlaceProps marker_wins;
    // The marker's 1.5/2.5 are kept, and the point feature [30, 40] is not consulted.
    marker_wins.lat = 1.5;
    marker_wins.lon = 2.5;
    PlaceProps first_point;
    // The polygon is skipped, and the first point [-72.1, 44.1] gives lon -72.1 and lat 44.1. The
    // later point [5, 6] is ignored.
    first_point.lat = 44.1;
    first_point.lon = -72.1;

    const std::vector<Case> cases = {
        {"literals and references join; entries with neither are skipped",
         R"("quarn:Neighborhood": [{"@value": "North End"}, {"o:id": 7}, {"@id": "x"},
                                   {"@value": "South End"}])",
         mixed},
        {"a literal that is not text spoils its own property only",
         R"("quarn:vmtDist": [{"@value": "3"}, {"@value": 4}],
            "quarn:placeName": [{"@value": "Hall"}])",
         bad_literal},
        {"a property that is not an array, and an empty array, give nothing",
         R"("quarn:Neighborhood": {"@value": "North End"}, "o:item_set": [])", PlaceProps{}},
        {"single takes the first entry, and only its @value",
         R"("quarn:placeItem": [{"@value": "1 Main Street"}, {"@value": "2 Main Street"}],
            "quarn:houseNum": [{"o:id": 5}], "quarn:streetName": [],
            "quarn:placeType": [{"@value": null}])",
         first_only},
        {"coordinates given as text are read as numbers",
         R"("o-module-mapping:marker": [{"o-module-mapping:lat": "44.25",
                                         "o-module-mapping:lng": " -72.5 "}])",
         text_coordinates},
        {"coordinates that are not numbers give nothing",
         R"("o-module-mapping:marker": [{"o-module-mapping:lat": "north",
                                         "o-module-mapping:lng": true}])",
         PlaceProps{}},
        {"a marker wins over a feature",
         R"("o-module-mapping:marker": [{"o-module-mapping:lat": 1.5, "o-module-mapping:lng": 2.5}],
            "o-module-mapping:feature": [{"o-module-mapping:geography-type": "Point",
                                          "o-module-mapping:geography-coordinates": [30, 40]}])",
         marker_wins},
        {"the first point feature counts, as [longitude, latitude]",
         R"("o-module-mapping:marker": [],
            "o-module-mapping:feature": [
              {"o-module-mapping:geography-type": "Polygon",
               "o-module-mapping:geography-coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]},
              {"o-module-mapping:geography-type": "Point",
               "o-module-mapping:geography-coordinates": [-72.1, 44.1]},
              {"o-module-mapping:geography-type": "Point",
               "o-module-mapping:geography-coordinates": [5, 6]}])",
         first_point},
    };
    // Ids start at 1001 after the first increment, keeping the added items apart from the fixture
    // ids 196223, 196224, 300, 301 and 5001.
    std::int64_t id = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // c.properties is spliced between a fixed header and the closing brace, so it must be a
        // run of valid JSON members with no trailing comma. Template 4 makes each item match a
        // place lookup, and the second argument labels the added item with the case name.
        server.catalog().add_json(R"({"@type": "o:Item", "o:id": )" + std::to_string(id) +
                                      R"(, "o:resource_template": {"o:id": 4}, )" + c.properties +
                                      "}",
                                  c.name);
        const auto [status, props] = client.validate_place(id);
        EXPECT_EQ(status, "Valid QUARN place");
        EXPECT_EQ(props, c.expected);
    }
}

TEST_F(ValidatorTest, FolderLookups) {
    struct Case {
        std::int64_t id;
        std::string status;
        std::string title;
    };
    const std::vector<Case> cases = {
        {300, "Valid QUARN folder", "Smith House"},
        {301, "Valid QUARN folder", "Undefined"},  // "o:title": null
        {999, "Not found: item set ID 999", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(client.validate_folder(c.id), Titled(c.status, c.title));
    }
    // Only the first request is checked; it is for folder 300 and carries template 8.
    EXPECT_EQ(requests().at(0).target, "/api/item_sets?id=300&resource_template_id=8");
}

TEST_F(ValidatorTest, ResourceLookups) {
    struct Case {
        std::string kind;
        std::int64_t id;
        std::string status;
        std::string title;
    };
    // validate_resource returns a display title: the doc's o:title, the place's quarn:placeItem,
    // or the folder title. A missing one reads "Undefined", and its not-found text differs from
    // validate_place's.
    const std::vector<Case> cases = {
        {"doc", 5001, "Valid QUARN doc", "Smith House survey form & photographs, 1978"},
        {"place", 196223, "Valid QUARN place", "112 Elm Street"},
        {"place", 196224, "Valid QUARN place", "Undefined"},  // no quarn:placeItem
        {"folder", 300, "Valid QUARN folder", "Smith House"},
        {"folder", 301, "Valid QUARN folder", "Undefined"},
        // An item asked for with another template matches nothing.
        {"doc", 196223, "Not found: no doc with ID 196223", "Undefined"},
        {"place", 999999, "Not found: no place with ID 999999", "Undefined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.id));
        EXPECT_EQ(client.validate_resource(c.kind, c.id), Titled(c.status, c.title));
    }
    EXPECT_EQ(requests().at(0).target, "/api/items?id=5001&resource_template_id=5");
}

TEST_F(ValidatorTest, UnknownKindIsRefusedWithoutARequest) {
    // Kind names match case-sensitively, so "Place" is refused just like "book", before any
    // request is made.
    EXPECT_EQ(client.validate_resource("book", 5),
              Titled("ERROR: Unknown resource type 'book'", "Undefined"));
    EXPECT_EQ(client.validate_resource("Place", 5).first, "ERROR: Unknown resource type 'Place'");
    EXPECT_TRUE(requests().empty());
}

TEST_F(ValidatorTest, TheCountHeaderDecidesNotTheBody) {
    // The fake still sends the normal body, but the count "0" or a missing header makes each
    // lookup report not found. The decision rests on the header alone.
    server.catalog().send_count_text(196223, "0");
    server.catalog().send_count_text(300, std::nullopt);  // header left out
    EXPECT_EQ(client.validate_place(196223), Found("Not found: place ID 196223", PlaceProps{}));
    EXPECT_EQ(client.validate_resource("place", 196223).first,
              "Not found: no place with ID 196223");
    EXPECT_EQ(client.validate_folder(300), Titled("Not found: item set ID 300", ""));
}

TEST_F(ValidatorTest, CountHeaderNameIgnoresLetterCase) {
    for (const char* name : {"omeka-s-total-results", "OMEKA-S-TOTAL-RESULTS"}) {
        SCOPED_TRACE(name);
        // The fake renames the count header; both spellings must be accepted by place and doc
        // lookups alike.
        server.catalog().set_count_header_name(name);
        EXPECT_EQ(client.validate_place(196223).first, "Valid QUARN place");
        EXPECT_EQ(client.validate_resource("doc", 5001).first, "Valid QUARN doc");
    }
}

// The catalog answers an unknown id with 200 and a count of 0, so an error status is a server
// fault for every kind, never a wrong identifier.
TEST_F(ValidatorTest, HttpErrorIsAnErrorNotAMissingResource) {
    server.catalog().fail_with_status(196223, 500);
    server.catalog().fail_with_status(300, 404);
    EXPECT_EQ(client.validate_place(196223), Found("ERROR: HTTP 500", PlaceProps{}));
    EXPECT_EQ(client.validate_folder(300), Titled("ERROR: HTTP 404", ""));
    EXPECT_EQ(client.validate_resource("place", 196223), Titled("ERROR: HTTP 500", "Undefined"));
    // The server did answer, so none of these failures counts as unreachable for
    // last_call_unreachable.
    EXPECT_FALSE(client.last_call_unreachable());
}

TEST(CatalogStatusTest, OnlyTheSuccessFormsAreValid) {
    // The cases show that only the "Valid QUARN <kind>" forms pass, with or without " (cached)".
    // An error whose quoted text contains "Valid" is rejected, and so is a bare "Valid".
    const std::pair<const char*, bool> cases[] = {
        {"Valid QUARN place", true},
        {"Valid QUARN place (cached)", true},
        {"Valid QUARN folder", true},
        {"ERROR: API unreachable \u2014 parse error; last read: '[\"Valid'", false},
        {"Not found: place ID 1", false},
        {"Valid", false},
    };
    for (const auto& [status, valid] : cases) {
        EXPECT_EQ(tollbeck::is_valid_catalog_status(status), valid) << status;
    }
}

TEST_F(ValidatorTest, RedirectionIsNotFollowed) {
    server.catalog().fail_with_status(5001, 301);
    // A 301 is reported as an HTTP error, and the single recorded request shows the Location was
    // never fetched.
    EXPECT_EQ(client.validate_resource("doc", 5001).first, "ERROR: HTTP 301");
    EXPECT_EQ(requests().size(), 1u);
}

// The unreadable count is checked before the status: doc 5001 is also failing with 500, yet the
// count message wins.
TEST_F(ValidatorTest, UnreadableCountFailsEveryLookupEvenOnAnErrorStatus) {
    const std::string expected =
        "ERROR: the Omeka-S-Total-Results header is not a whole number: 'many'";
    server.catalog().send_count_text(196223, "many");
    server.catalog().send_count_text(300, "many");
    server.catalog().send_count_text(5001, "many");
    server.catalog().fail_with_status(5001, 500);
    EXPECT_EQ(client.validate_place(196223), Found(expected, PlaceProps{}));
    EXPECT_EQ(client.validate_folder(300), Titled(expected, ""));
    EXPECT_EQ(client.validate_resource("doc", 5001), Titled(expected, "Undefined"));
}

TEST_F(ValidatorTest, BodyThatIsNotJson) {
    server.catalog().send_not_json(196223);
    server.catalog().send_not_json(300);

    const auto [place_status, props] = client.validate_place(196223);
    // Place and folder lookups fold a non-JSON body into the unreachable form with the parser's
    // reason. validate_resource gives only the fixed "Invalid JSON response".
    EXPECT_TRUE(starts_with(place_status, UNREACHABLE)) << place_status;
    EXPECT_NE(place_status.find("parse error"), std::string::npos) << place_status;
    EXPECT_EQ(props, PlaceProps{});

    const auto [folder_status, title] = client.validate_folder(300);
    EXPECT_TRUE(starts_with(folder_status, UNREACHABLE)) << folder_status;
    EXPECT_EQ(title, "");

    EXPECT_EQ(client.validate_resource("place", 196223),
              Titled("ERROR: Invalid JSON response", "Undefined"));
}

TEST(ValidatorTransportTest, NoServerAndBadAddress) {
    QUARNValidator refused{"http://127.0.0.1:" + std::to_string(closed_port()) + "/api"};
    // The unclosed bracket makes the host unparsable, so this client fails before any connection
    // is tried, while the other is refused by the closed port.
    QUARNValidator malformed{"http://[::1/api"};
    for (QUARNValidator* client : {&refused, &malformed}) {
        SCOPED_TRACE(client->base_url());
        const auto [place_status, props] = client->validate_place(196223);
        EXPECT_TRUE(starts_with(place_status, UNREACHABLE)) << place_status;
        // The prefix alone is not enough: some reason text must follow it.
        EXPECT_GT(place_status.size(), UNREACHABLE.size());
        EXPECT_EQ(props, PlaceProps{});
        const auto folder = client->validate_folder(300);
        EXPECT_TRUE(starts_with(folder.first, UNREACHABLE)) << folder.first;
        EXPECT_EQ(folder.second, "");
        const auto resource = client->validate_resource("doc", 5001);
        EXPECT_TRUE(starts_with(resource.first, REQUEST_FAILED)) << resource.first;
        EXPECT_EQ(resource.second, "Undefined");
    }
    // Refused at once, not after waiting for an answer.
    EXPECT_NE(refused.validate_place(1).first.find("connect"), std::string::npos);
}

TEST_F(ValidatorTest, SilentServerTimesOutAndTheClientRecovers) {
    server.catalog().delay(196223, 700ms);
    server.catalog().delay(5001, 300ms);
    // The second constructor argument is the silence time-out: 200 ms here, against the 700 ms
    // delay on place 196223.
    QUARNValidator quick{server.base_url(), 200ms};

    const std::string place_status = quick.validate_place(196223).first;
    EXPECT_TRUE(starts_with(place_status, UNREACHABLE)) << place_status;
    EXPECT_NE(place_status.find("timed out"), std::string::npos) << place_status;
    const std::string resource_status = quick.validate_resource("place", 196223).first;
    EXPECT_TRUE(starts_with(resource_status, REQUEST_FAILED)) << resource_status;

    // A wait shorter than the time-out is sat out.
    QUARNValidator patient{server.base_url(), 3s};
    // The 300 ms delay on doc 5001 is under the 3 s time-out, so the answer arrives.
    EXPECT_EQ(patient.validate_resource("doc", 5001).first, "Valid QUARN doc");

    server.catalog().clear_faults();
    // Once the faults are cleared, the same client that timed out twice answers normally, so a
    // time-out does not leave it unusable.
    EXPECT_EQ(quick.validate_place(196223).first, "Valid QUARN place");
}

// The server keeps sending, a byte every 50 ms, so the silence time-out never fires; the
// deadline ends each lookup, and the client serves the next one.
TEST_F(ValidatorTest, DripFedAnswerEndsAtTheDeadline) {
    // A byte every 50 ms stays under the 200 ms silence time-out, so only the 600 ms total
    // deadline ends the read. The message quotes that deadline in milliseconds.
    server.catalog().drip(196223, 50ms);
    tollbeck::CatalogLimits limits;
    limits.deadline = 600ms;
    QUARNValidator dripped{server.base_url(), 200ms, limits};

    const auto [place_status, props] = dripped.validate_place(196223);
    EXPECT_EQ(place_status, UNREACHABLE + "no complete answer within 600 ms");
    EXPECT_EQ(props, PlaceProps{});
    EXPECT_EQ(dripped.validate_resource("place", 196223).first,
              REQUEST_FAILED + "no complete answer within 600 ms");
    // Folder 300 was not drip-fed, so it is served in full after two aborted reads.
    EXPECT_EQ(dripped.validate_folder(300).first, "Valid QUARN folder");
}

// An answer over the size limit is refused as soon as it passes it, and the client serves the
// next lookup.
TEST_F(ValidatorTest, OversizedAnswerIsRefused) {
    // 64 << 20 is 67108864 bytes, far above the limit of 1 << 20 = 1048576 that the error message
    // quotes.
    server.catalog().send_oversized(196223, 64ull << 20);
    server.catalog().send_oversized(5001, 64ull << 20);
    tollbeck::CatalogLimits limits;
    limits.max_answer_bytes = 1 << 20;
    QUARNValidator capped{server.base_url(), 2s, limits};

    const std::string refused = "ERROR: the answer exceeds the limit of 1048576 bytes";
    EXPECT_EQ(capped.validate_place(196223), Found(refused, PlaceProps{}));
    EXPECT_EQ(capped.validate_resource("doc", 5001), Titled(refused, "Undefined"));
    // The folder lookup after two refusals still succeeds, so a refused answer does not disable
    // the client.
    EXPECT_EQ(capped.validate_folder(300).first, "Valid QUARN folder");

    // Below the limit the same kind of answer is read as usual: an array holding no resource.
    server.catalog().send_oversized(196223, 512 << 10);
    EXPECT_EQ(capped.validate_place(196223).first,
              UNREACHABLE + "the answer holds no resource of place 196223");
    server.catalog().send_oversized(300, 512 << 10);
    EXPECT_EQ(capped.validate_folder(300).first, "Valid QUARN folder");
}

TEST(CatalogAnswerTest, DeepNestingIsRefusedAsUnreadableJson) {
    // The read_*_answer functions take a CatalogAnswer with an HTTP status, the count header's
    // text and the body, so parsing can be tested without a server.
    tollbeck::CatalogAnswer answer;
    answer.status = 200;
    answer.total_results = "1";
    // A million nested brackets pass the count check but exceed the parser's 64-level depth limit,
    // which the place reader reports by name.
    answer.body = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const auto [status, props] = tollbeck::read_place_answer(7, answer);
    EXPECT_TRUE(starts_with(status, UNREACHABLE)) << status;
    EXPECT_NE(status.find("nesting deeper than 64 levels"), std::string::npos) << status;
    EXPECT_EQ(tollbeck::read_resource_answer("doc", 7, answer),
              Titled("ERROR: Invalid JSON response", "Undefined"));

    // A real answer's depth is far below the limit.
    answer.body = R"([{"o:title":"Box 1","x":[[[[[[[[[[[[1]]]]]]]]]]]]}])";
    EXPECT_EQ(tollbeck::read_folder_answer(7, answer), Titled("Valid QUARN folder", "Box 1"));
}

TEST_F(ValidatorTest, OneConnectionServesManyLookups) {
    EXPECT_EQ(client.validate_place(196223).first, "Valid QUARN place");
    EXPECT_EQ(client.validate_folder(300).first, "Valid QUARN folder");
    EXPECT_EQ(client.validate_resource("doc", 5001).first, "Valid QUARN doc");
    // Three lookups plus 47 make the 50 requests asserted below.
    for (int i = 0; i < 47; ++i) {
        EXPECT_EQ(client.validate_place(196224).first, "Valid QUARN place");
    }
    // One remote port for all fifty requests: the client kept its one connection open.
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 50u);
    // Every request arriving from the same client port means the client reused one connection for
    // all lookups.
    for (const auto& request : seen) EXPECT_EQ(request.remote_port, seen[0].remote_port);
}

TEST_F(ValidatorTest, ClosedClientAsksNothing) {
    client.close();
    // A second close is allowed; after closing, lookups fail locally and the fake records no
    // request.
    client.close();
    const std::string status = client.validate_place(196223).first;
    EXPECT_TRUE(starts_with(status, UNREACHABLE)) << status;
    EXPECT_TRUE(starts_with(client.validate_resource("doc", 5001).first, REQUEST_FAILED));
    EXPECT_TRUE(requests().empty());
}

TEST_F(ValidatorTest, BaseUrlWithTrailingSlash) {
    QUARNValidator slashed{server.base_url() + "/"};
    EXPECT_EQ(slashed.validate_folder(300).first, "Valid QUARN folder");
    // The trailing slash on the base URL is not doubled into the path.
    EXPECT_EQ(requests().at(0).path, "/api/item_sets");
}

TEST(CatalogApiUrlTest, EnvironmentOverridesTheBuiltInAddress) {
    const char* env = tollbeck::CATALOG_API_URL_ENV;
    // The current value is saved first so the test can restore it at the end, whether or not it
    // was set.
    const char* saved = std::getenv(env);
    const std::optional<std::string> previous =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv(env);
    // With the variable unset, catalog_api_url gives the built-in address, which must not be
    // empty.
    const std::string built_in = tollbeck::catalog_api_url();
    EXPECT_FALSE(built_in.empty());

    ::setenv(env, "http://127.0.0.1:9/api", 1);
    EXPECT_EQ(tollbeck::catalog_api_url(), "http://127.0.0.1:9/api");
    // A default-constructed QUARNValidator takes its base URL from catalog_api_url when it is
    // built.
    EXPECT_EQ(QUARNValidator{}.base_url(), "http://127.0.0.1:9/api");

    ::setenv(env, "", 1);
    // An empty value counts as unset and falls back to the built-in address.
    EXPECT_EQ(tollbeck::catalog_api_url(), built_in);

    if (previous) {
        ::setenv(env, previous->c_str(), 1);
    } else {
        ::unsetenv(env);
    }
}

}  // namespace
