// Lines for the terminal and for scripts, one writer at a time.

#include "output.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora::cli {

namespace {
// One lock for both streams, so a result line and a diagnostic line never interleave either.
std::mutex outputMutex;

// Prefix, text and newline are written and flushed under one lock, so each line appears whole and
// at once.
void writeLine(std::FILE* stream, const std::string& prefix, const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(prefix.data(), 1, prefix.size(), stream);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
}  // namespace

Entries sortedEntries(const StringMap& map) {
    // Pairs sort by key, then value.
    Entries entries(map.begin(), map.end());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<std::uint64_t> messageId(const std::string& key) {
    const auto hash = key.rfind('#');
    // More than 18 digits is refused: 18 nines still fit in 64 bits, so the loop cannot overflow;
    // a trailing '#' or none gives no id.
    if (hash == std::string::npos || hash + 1 == key.size() || key.size() - hash - 1 > 18) return {};
    // rfind means the last '#' counts: "a#b#7" has id 7 and sender "a#b"; any non-digit after it,
    // as in "bob#12a", gives no id.
    std::uint64_t n = 0;
    for (auto i = hash + 1; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return {};
        n = n * 10 + static_cast<std::uint64_t>(key[i] - '0');
    }
    return n;
}

std::string messageJson(const std::string& key, const std::string& text) {
    const auto id = messageId(key);
    // Written by hand: a JSON object orders its members by name, and a reader expects the
    // sender first.
    return "{\"sender\":" + toJsonText(id ? key.substr(0, key.rfind('#')) : key) +
           ",\"id\":" + (id ? std::to_string(*id) : std::string("null")) + ",\"text\":" + toJsonText(text) + "}";
}

JsonValue asJson(const std::string& text) {
    // A non-throwing parse: invalid JSON comes back discarded and is wrapped as a plain string
    // instead.
    auto value = JsonValue::parse(text, nullptr, false);
    return value.is_discarded() ? JsonValue(text) : value;
}

Entries sortedMessages(const StringMap& messages) {
    auto entries = sortedEntries(messages);
    // Stable over the key-sorted list: keys with an id go first by number, keys without one follow
    // in key order; "bob#10", "alice#2", "zed" becomes alice#2, bob#10, zed.
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        const auto x = messageId(a.first);
        const auto y = messageId(b.first);
        if (x && y) return *x < *y;
        return x.has_value() && !y.has_value();
    });
    return entries;
}

std::string toJsonText(const JsonValue& value) {
    // Indent -1 is compact output, with non-ASCII left as is and invalid UTF-8 replaced rather
    // than thrown on.
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

JsonValue toJsonObject(const Entries& entries) {
    JsonValue object = JsonValue::object();
    // A repeated key keeps its last value.
    for (const auto& [key, value] : entries) object[key] = value;
    return object;
}

namespace {
std::string milliseconds(std::chrono::microseconds time) {
    char text[32];
    // Microseconds to milliseconds with one decimal: 2345 µs gives "2.3 ms".
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
    return text;
}
}  // namespace

std::string exchangeLine(const ExchangeReport& report) {
    std::string line = report.method + " " + report.url + ": ";
    if (report.httpStatus != 0) {
        line += report.httpVersion + " " + std::to_string(report.httpStatus);
    } else {
        line += "no reply";
    }
    line += ", sent " + std::to_string(report.bytesSent) + " B, received " + std::to_string(report.bytesReceived) + " B";
    // A zero time to first byte is left out, as when no reply came.
    if (report.timeToFirstByte.count() > 0) line += ", first byte after " + milliseconds(report.timeToFirstByte);
    line += ", " + milliseconds(report.totalTime) + " in all, ";
    line += !report.connected ? "no connection" : report.connectionReused ? "reused connection" : "new connection";
    if (!report.tlsVersion.empty()) line += ", " + report.tlsVersion;
    return line;
}

void printLine(const std::string& line) { writeLine(stdout, {}, line); }

void printError(const std::string& message) { writeLine(stderr, "velmora: ", message); }

}  // namespace velmora::cli
