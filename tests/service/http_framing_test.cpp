// The service's own framing rules, called directly: they must hold whatever the HTTP parser
// beneath them accepts or refuses on its own.

#include "http_framing.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::service {
namespace {

namespace http = boost::beast::http;

// Each case builds a fresh header set and expects framingError to return exactly the listed
// reason, or nothing when `error` is nullptr. The two mixed cases put Content-Length and
// Transfer-Encoding in both orders, so the refusal cannot depend on which comes first. Nineteen
// nines is larger than the largest signed 64-bit value (about 9.22e18).
TEST(HttpFraming, RequestFramingTwoParsersCouldReadDifferentlyIsRefused) {
    const struct {
        const char* name;
        std::vector<std::pair<http::field, std::string>> fields;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"no body", {}, nullptr},
        {"a length", {{http::field::content_length, "12"}}, nullptr},
        {"chunked", {{http::field::transfer_encoding, "chunked"}}, nullptr},
        {"length then chunked",
         {{http::field::content_length, "12"}, {http::field::transfer_encoding, "chunked"}},
         "both Content-Length and Transfer-Encoding"},
        {"chunked then length",
         {{http::field::transfer_encoding, "chunked"}, {http::field::content_length, "0"}},
         "both Content-Length and Transfer-Encoding"},
        {"two equal lengths",
         {{http::field::content_length, "5"}, {http::field::content_length, "5"}},
         "more than one Content-Length"},
        {"a list of lengths", {{http::field::content_length, "66, 66"}}, "malformed Content-Length"},
        {"a signed length", {{http::field::content_length, "+5"}}, "malformed Content-Length"},
        {"an empty length", {{http::field::content_length, ""}}, "malformed Content-Length"},
        {"a length of 19 digits", {{http::field::content_length, std::string(19, '9')}}, "malformed Content-Length"},
        {"chunked twice",
         {{http::field::transfer_encoding, "chunked"}, {http::field::transfer_encoding, "chunked"}},
         "more than one Transfer-Encoding"},
        {"another coding", {{http::field::transfer_encoding, "gzip, chunked"}}, "Transfer-Encoding other than chunked"},
        {"chunked in capitals", {{http::field::transfer_encoding, "Chunked"}}, "Transfer-Encoding other than chunked"},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        http::fields fields;
        // insert appends rather than replaces, so a name given twice reaches framingError as two
        // separate fields.
        for (const auto& [name, value] : c.fields) fields.insert(name, value);
        const auto error = framingError(fields);
        if (c.error == nullptr) {
            // The streamed text is evaluated only when the assertion fails, and that happens only
            // when `error` holds a value.
            EXPECT_FALSE(error.has_value()) << *error;
        } else {
            // value_or turns an unexpected acceptance into the text "accepted" in the failure
            // message instead of throwing.
            EXPECT_EQ(error.value_or("accepted"), c.error);
        }
    }
}

// lineError reads the raw header text before any parsing; only whether it refuses is checked, not
// its message.
TEST(HttpFraming, LineEndingsOtherThanCrLfAndFoldedFieldsAreRefused) {
    const struct {
        const char* name;
        std::string header;
        bool refused;
    } cases[] = {
        {"plain", "POST /x HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"bare LF", "POST /x HTTP/1.1\nHost: a\r\n\r\n", true},
        {"bare CR", "POST /x HTTP/1.1\rHost: a\r\n\r\n", true},
        {"folded field", "POST /x HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", true},
        {"NUL", std::string("POST /x HTTP/1.1\r\nHost: a\0b\r\n\r\n", 31), true},
    };
    // The NUL case passes its length explicitly. 18 bytes of request line with CRLF, 7 of "Host:
    // a", then NUL, "b" and two CRLFs make 31; built from a plain char pointer, the string would
    // stop at the NUL.
    for (const auto& c : cases) {
        EXPECT_EQ(lineError(c.header).has_value(), c.refused) << c.name;
    }
}

}  // namespace
}  // namespace velmora::service
