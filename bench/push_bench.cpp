// Delivery from send to onMessage, pushed (subscribe against a service that honours the
// messaging extension) and polled (a receiveMessage every 0.5 s, as applications did before
// it), and what idle subscribers cost the service. bench/push.sh runs it and makes the table.
//
//   velmora_push_bench lat push|poll ORIGIN CA COUNT   -> p50_ms p99_ms
//       one sender, one receiver on another client; COUNT messages, one every 60 to 140 ms
//       (so that the polls do not beat in step with the sends); the latency of each is
//       from the moment its send began to its arrival in the receiver's callback.
//   velmora_push_bench idle push|poll ORIGIN CA CLIENTS SECONDS  -> (nothing)
//       CLIENTS receivers with nothing to receive, each its own client, for SECONDS; the
//       script counts the requests the service answered meanwhile from its /metrics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include <velmora/velmora.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// A receiver of one user's messages in one of the two ways; `seen(text)` runs per message.
class Receiver {
public:
    Receiver(std::shared_ptr<velmora::Velmora> client, const std::string& user, bool push,
             std::function<void(const std::string&)> seen)
        : client_(std::move(client)) {
        if (push) {
            subscription_ = client_->subscribe(user, [seen](velmora::Result<velmora::Message> m) {
                if (m) seen(m->text);
            });
            return;
        }
        poller_ = std::thread([this, user, seen] {
            while (!stop_.load()) {
                const auto next = Clock::now() + std::chrono::milliseconds(500);
                if (auto r = client_->receiveMessage(user)) {
                    for (const auto& entry : *r) seen(entry.second);
                }
                while (!stop_.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Receiver() {
        if (subscription_) subscription_->stop();
        stop_.store(true);
        if (poller_.joinable()) poller_.join();
    }

private:
    std::shared_ptr<velmora::Velmora> client_;
    std::shared_ptr<velmora::Subscription> subscription_;
    std::thread poller_;
    std::atomic<bool> stop_{false};
};

int latency(bool push, const std::string& origin, const std::string& ca, int count) {
    std::mutex mutex;
    std::map<std::string, Clock::time_point> started;
    std::vector<double> ms;
    // A name of its own per run: a fetch of an earlier run may still be held at the service.
    const std::string user = "bench-rx-" + std::to_string(::getpid());
    Receiver receiver(velmora::Velmora::create({origin, ca, 60.0}), user, push, [&](const std::string& text) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        const auto it = started.find(text);
        if (it != started.end()) ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    });
    auto sender = velmora::Velmora::create({origin, ca, 60.0});
    (void)sender->sendMessage("bench-tx", "bench-warm", "warm");  // connection and knowledge
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::mt19937 random(42);
    for (int i = 0; i < count; ++i) {
        const std::string text = "m" + std::to_string(i);
        {
            std::lock_guard lock(mutex);
            started[text] = Clock::now();
        }
        const auto sent = sender->sendMessage("bench-tx", user, text);
        if (!sent || !*sent) {
            std::fprintf(stderr, "send failed: %s\n", sent ? "refused" : sent.error().message.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + random() % 81));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (static_cast<int>(ms.size()) >= count) break;
    }
    std::lock_guard lock(mutex);
    if (static_cast<int>(ms.size()) < count) {
        std::fprintf(stderr, "only %zu of %d messages arrived\n", ms.size(), count);
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.1f %.1f\n", ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
    return 0;
}

int idle(bool push, const std::string& origin, const std::string& ca, int clients, int seconds) {
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < clients; ++i) {
        receivers.push_back(std::make_unique<Receiver>(velmora::Velmora::create({origin, ca, 60.0}),
                                                       "bench-idle-" + std::to_string(i), push,
                                                       [](const std::string&) {}));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 5 && a[0] == "lat") return latency(a[1] == "push", a[2], a[3], std::atoi(a[4].c_str()));
    if (a.size() == 6 && a[0] == "idle") {
        return idle(a[1] == "push", a[2], a[3], std::atoi(a[4].c_str()), std::atoi(a[5].c_str()));
    }
    std::fprintf(stderr, "usage: velmora_push_bench lat push|poll ORIGIN CA COUNT\n"
                         "       velmora_push_bench idle push|poll ORIGIN CA CLIENTS SECONDS\n");
    return 2;
}
