// Handing an exchange to the process's I/O thread.

#include "transport/exchange.hpp"

#include "transport/runtime.hpp"

namespace velmora::detail {

Exchange::Exchange(std::shared_ptr<const Target> target, const std::string& url, std::string body)
    : target_(std::move(target)), url_(&url), body_(std::move(body)) {}

Exchange::~Exchange() = default;

void startExchange(std::shared_ptr<Exchange> exchange, bool deferWake) {
    Runtime::get().io().start(std::move(exchange), deferWake);
}

}  // namespace velmora::detail
