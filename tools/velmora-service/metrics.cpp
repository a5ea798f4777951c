/*
 * Counts each answered request by operation and outcome, and its latency, in fixed arrays of
 * relaxed atomic counters, so that any thread can record without a lock. On a scrape, render reads
 * those counters once each and writes them in the Prometheus text format, with gauges the caller
 * passes in, the build's library versions and process figures read from /proc and getrlimit. The
 * process start time is worked out once, when a Metrics is built. accessLine formats one
 * access-log line and uses none of the counters.
 */
#include "metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <velmora/version.hpp>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <sqlite3.h>

#include "wire/protocol.hpp"

namespace velmora::service {

namespace {

// The outcomes in the order render writes them, so that each operation's samples come out in the
// same order at every scrape.
constexpr std::array<Outcome, kOutcomeCount> kOutcomes{Outcome::ok, Outcome::refused, Outcome::denied,
                                                       Outcome::storeError};

// %.15g keeps at most 15 significant digits and drops trailing zeros, so the bucket bounds read as
// written: 0.0025 gives "0.0025" and 10 gives "10".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
long openDescriptors() noexcept {
    DIR* dir = ::opendir("/proc/self/fd");
    // -1 tells render to leave out the process_open_fds family; the entries "." and ".." start
    // with a dot and are skipped.
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;
}

struct ProcessStat {
    double cpuSeconds = 0;
    double virtualBytes = 0;
    double residentBytes = 0;
    double startTicks = 0;  // after boot
};

// /proc/self/stat: fields after the command name, which may hold spaces and parentheses.
ProcessStat readStat() {
    ProcessStat out;
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' ends the command name even if the name itself holds one; skipping two
    // characters passes the ") " before the state field.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // Field 3 (state) is f[0]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() < 22) return out;
    // Clock ticks per second: with 100, utime 150 plus stime 50 gives 2.0 CPU seconds, and
    // starttime is turned into seconds after boot in the same way.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    out.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    out.startTicks = std::stod(f[19]) / ticks;
    out.virtualBytes = std::stod(f[20]);
    // rss counts pages: 2500 pages of 4096 bytes give 10,240,000 bytes.
    out.residentBytes = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    return out;
}

}  // namespace

// btime in /proc/stat is the boot time in seconds since the epoch, so adding the process's seconds
// after boot gives its start time. If no btime is found or reading throws, the current time is
// used instead, which is close to the start because this runs when a Metrics is built.
double Metrics::processStartSeconds() noexcept {
    try {
        std::ifstream stat("/proc/stat");
        for (std::string key; stat >> key;) {
            if (key == "btime") {
                double boot = 0;
                stat >> boot;
                return boot + readStat().startTicks;
            }
        }
    } catch (...) {
    }
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Labels use the wire protocol's own names, so a dashboard's label matches the operation a client
// names; `other` has no wire name and gets "other".
std::string_view operationLabel(Operation op) noexcept {
    switch (op) {
        case Operation::refreshStatus: return wire::operationName(wire::Operation::refreshStatus);
        case Operation::sendMessage: return wire::operationName(wire::Operation::sendMessage);
        case Operation::receiveMessage: return wire::operationName(wire::Operation::receiveMessage);
        case Operation::write: return wire::operationName(wire::Operation::write);
        case Operation::read: return wire::operationName(wire::Operation::read);
        case Operation::other: break;
    }
    return "other";
}

std::string_view outcomeLabel(Outcome outcome) noexcept {
    switch (outcome) {
        case Outcome::ok: return "ok";
        case Outcome::refused: return "refused";
        case Outcome::denied: return "denied";
        case Outcome::storeError: return "store_error";
    }
    // Reached only for a value outside the enum's four named outcomes.
    return "refused";
}

Operation operationNamed(std::string_view name) noexcept {
    // Stops before the last operation, `other`, which is what every text that matches none of the
    // rest returns anyway; this relies on the enum's values running from 0 in declaration order.
    for (std::size_t i = 0; i + 1 < kOperationCount; ++i) {
        if (name == operationLabel(static_cast<Operation>(i))) return static_cast<Operation>(i);
    }
    return Operation::other;
}

void Metrics::request(Operation op, Outcome outcome, double seconds) noexcept {
    const auto o = static_cast<std::size_t>(op);
    requests_[o][static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    if (outcome == Outcome::storeError) storeErrors_.fetch_add(1, std::memory_order_relaxed);
    // Catches NaN as well as negative durations, since any comparison with NaN is false.
    if (!(seconds >= 0)) seconds = 0;
    // lower_bound finds the first bound not below the duration, so a bound includes its own value:
    // 0.003 s and 0.005 s both land in index 3 (0.005), and anything above 10 s lands in index 14,
    // the +Inf slot.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(kLatencyBuckets.begin(), kLatencyBuckets.end(), seconds) - kLatencyBuckets.begin());
    Latency& l = latency_[o];
    l.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // The cap at 1e9 seconds keeps the product at or below 1e18 nanoseconds, inside the uint64
    // range.
    l.sumNanoseconds.fetch_add(static_cast<std::uint64_t>(std::min(seconds, 1e9) * 1e9), std::memory_order_relaxed);
}

std::string Metrics::render(const Gauges& gauges) const {
    std::string out;
    out.reserve(8192);
    auto line = [&out](std::string_view text) {
        out.append(text);
        out.push_back('\n');
    };
    // A family of one sample without labels.
    auto single = [&line](std::string_view name, std::string_view type, std::string_view help,
                          const std::string& value) {
        line("# HELP " + std::string(name) + " " + std::string(help));
        line("# TYPE " + std::string(name) + " " + std::string(type));
        line(std::string(name) + " " + value);
    };
    line("# HELP velmora_requests_total Requests answered, by operation and outcome.");
    line("# TYPE velmora_requests_total counter");
    // Every operation and outcome pair is written, zeros included, so a series exists before its
    // first request.
    for (std::size_t o = 0; o < kOperationCount; ++o) {
        for (const Outcome outcome : kOutcomes) {
            const auto count = requests_[o][static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
            line("velmora_requests_total{operation=\"" + std::string(operationLabel(static_cast<Operation>(o))) +
                 "\",outcome=\"" + std::string(outcomeLabel(outcome)) + "\"} " + std::to_string(count));
        }
    }
    line("# HELP velmora_request_duration_seconds Time from a request read whole to its reply being sent.");
    line("# TYPE velmora_request_duration_seconds histogram");
    for (std::size_t o = 0; o < kOperationCount; ++o) {
        const std::string label = "operation=\"" + std::string(operationLabel(static_cast<Operation>(o))) + "\"";
        const Latency& l = latency_[o];
        // Buckets are stored one range each and summed as they are written, because the format
        // wants cumulative counts: stored 2, 0, 3 come out as 2, 2, 5, and the final total is also
        // the count.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < l.buckets.size(); ++b) {
            cumulative += l.buckets[b].load(std::memory_order_relaxed);
            // The slot after the last bound is the +Inf bucket.
            const std::string le = b < kLatencyBuckets.size() ? number(kLatencyBuckets[b]) : "+Inf";
            line("velmora_request_duration_seconds_bucket{" + label + ",le=\"" + le + "\"} " +
                 std::to_string(cumulative));
        }
        line("velmora_request_duration_seconds_sum{" + label + "} " +
             number(static_cast<double>(l.sumNanoseconds.load(std::memory_order_relaxed)) / 1e9));
        line("velmora_request_duration_seconds_count{" + label + "} " + std::to_string(cumulative));
    }
    line("# HELP velmora_messages_waiting Messages queued for their recipients.");
    line("# TYPE velmora_messages_waiting gauge");
    // With no answer from the store the sample is left out rather than written as 0;
    // velmora_store_up says which case it was.
    if (gauges.messagesWaiting) line("velmora_messages_waiting " + std::to_string(*gauges.messagesWaiting));
    single("velmora_store_up", "gauge", "Whether the store answered this scrape (1) or not (0).",
           gauges.messagesWaiting ? "1" : "0");
    single("velmora_open_connections", "gauge", "Client connections open now.",
           std::to_string(gauges.openConnections));
    single("velmora_memory_held_bytes", "gauge",
           "Bytes of the memory budget held by request bodies and replies in flight.",
           std::to_string(gauges.memoryHeld));
    single("velmora_memory_budget_bytes", "gauge", "The memory budget for request bodies and replies in flight.",
           std::to_string(gauges.memoryBudget));
    single("velmora_memory_refusals_total", "counter",
           "Requests refused with 503 because the memory budget was held.",
           std::to_string(gauges.memoryRefusals));
    single("velmora_store_errors_total", "counter",
           "Store operations that failed (requests, health checks, scrapes).",
           std::to_string(storeErrors_.load(std::memory_order_relaxed)));
    single("velmora_tls_handshake_failures_total", "counter", "TLS handshakes refused or not completed in time.",
           std::to_string(handshakeFailures_.load(std::memory_order_relaxed)));
    single("velmora_connections_evicted_total", "counter",
           "Connections that had not sent a request yet, closed to make way for a new one at a connection cap.",
           std::to_string(evictions_.load(std::memory_order_relaxed)));
    single("velmora_held_fetches", "gauge", "Fetches held now until a message comes for their recipient.",
           std::to_string(heldFetches_.load(std::memory_order_relaxed)));
    single("velmora_held_fetches_total", "counter", "Fetches that were held until a message came or their wait ended.",
           std::to_string(heldTotal_.load(std::memory_order_relaxed)));

    line("# HELP velmora_build_info The service's version and the libraries it runs on; always 1.");
    line("# TYPE velmora_build_info gauge");
    // Quotes, backslashes and newlines are replaced so the version text cannot end the quoted
    // label value or the line.
    std::string openssl = OpenSSL_version(OPENSSL_VERSION);
    for (char& c : openssl) {
        if (c == '"' || c == '\\' || c == '\n') c = ' ';
    }
    line("velmora_build_info{version=\"" + std::string(VELMORA_VERSION_STRING) + "\",sqlite=\"" + sqlite3_libversion() +
         "\",openssl=\"" + openssl + "\"} 1");
    // readStat can throw while parsing, and then none of the four process families is written; the
    // start time comes from the value worked out at construction.
    try {
        const ProcessStat stat = readStat();
        line("# HELP process_start_time_seconds Start time of the process since the Unix epoch, in seconds.");
        line("# TYPE process_start_time_seconds gauge");
        line("process_start_time_seconds " + number(startSeconds_));
        line("# HELP process_cpu_seconds_total User and system CPU time spent, in seconds.");
        line("# TYPE process_cpu_seconds_total counter");
        line("process_cpu_seconds_total " + number(stat.cpuSeconds));
        line("# HELP process_resident_memory_bytes Resident memory size, in bytes.");
        line("# TYPE process_resident_memory_bytes gauge");
        line("process_resident_memory_bytes " + number(stat.residentBytes));
        line("# HELP process_virtual_memory_bytes Virtual memory size, in bytes.");
        line("# TYPE process_virtual_memory_bytes gauge");
        line("process_virtual_memory_bytes " + number(stat.virtualBytes));
    } catch (...) {
        // Without /proc the process families are left out; the service's own are there.
    }
    if (const long fds = openDescriptors(); fds >= 0) {
        line("# HELP process_open_fds Open file descriptors.");
        line("# TYPE process_open_fds gauge");
        line("process_open_fds " + std::to_string(fds));
    }
    // rlim_cur is the soft limit, the one the process is held to; an unlimited setting prints as
    // the number it is stored as.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        line("# HELP process_max_fds Most file descriptors the process may open.");
        line("# TYPE process_max_fds gauge");
        line("process_max_fds " + std::to_string(static_cast<unsigned long long>(files.rlim_cur)));
    }
    return out;
}

std::string accessLine(std::string_view client, const std::string* user, std::string_view operation, int status,
                       std::string_view outcome, double seconds) {
    std::string line = "velmora-service: access client=";
    line.append(client);
    if (user != nullptr) {
        line.append(" user=\"");
        for (const char ch : *user) {
            const auto c = static_cast<unsigned char>(ch);
            // Each byte that is outside printable ASCII, a quote or a backslash becomes four
            // characters: the byte 0xC3 of a UTF-8 name is written as \xC3 and a quote as \x22.
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                line.append(escaped);
            } else {
                line.push_back(ch);
            }
        }
        line.push_back('"');
    }
    // One buffer serves both formatted pieces; 96 bytes holds any int status and any duration
    // printed with six decimals.
    char rest[96];
    std::snprintf(rest, sizeof rest, " status=%d outcome=", status);
    line.append(" operation=").append(operation).append(rest).append(outcome);
    // Six decimals record the time to the microsecond, and the newline is part of the line
    // returned.
    std::snprintf(rest, sizeof rest, " seconds=%.6f\n", seconds);
    line.append(rest);
    return line;
}

}  // namespace velmora::service
