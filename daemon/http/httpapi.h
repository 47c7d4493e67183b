#pragma once

#include "config/config.h"
#include "http/httptoken.h"
#include "hub/relayhub.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::daemon {

// The JSON API's routes: what each request asks of the relays, and its answer. Tells what the
// hub knows and nothing more: a port never read has no byte and no relay is on or off.
class HttpApi {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::string allow;  // for 405
        int retryAfter = 0; // for 429, in seconds
    };
    struct Request {
        std::string_view method, target, host, contentType;
        const std::string& body;
        TokenGate::Verdict access;  // of its Authorization header
        int retryAfter = 0;         // when access is Limited
        Source source = Source::Http;  // who the history names for a change it asks
    };
    using Later = std::function<void(Answer)>;

    // `local`: served on the local socket, where no browser comes, so any Host is ours.
    HttpApi(const Config& config, RelayHub& hub, bool tokenWanted, bool local = false);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // A request that goes to a port is answered through `later` once the port's thread is done
    // (empty return); every other at once.
    std::optional<Answer> handle(const Request& request, Later later);
    // The port's state as the API and the events give it, made once for each change.
    const std::shared_ptr<const std::string>& portJson(const PortState& state);
    void changed(const PortState& state) { m_json.erase(&state); }

    // The Host a request names may be served: on loopback without a token only our own names,
    // so that a page of another site whose name a DNS trick points at us is not "same origin".
    bool servesHost(std::string_view host) const;
    // A WebSocket may be opened: the host is ours and a browser's Origin, if any, is the page's own.
    bool acceptsOrigin(std::string_view host, std::string_view origin) const;
    // Content-Type is JSON as RFC 9110 compares media types: type and subtype in any case,
    // exactly "application/json", parameters allowed ("application/json; charset=utf-8").
    static bool isJson(std::string_view contentType);

private:
    struct PortCall;
    std::optional<Answer> portRequest(PortCall& call, const std::vector<std::string_view>& parts, std::string_view path);
    std::optional<Answer> byteRequest(PortCall& call);
    std::optional<Answer> relayRequest(PortCall& call, int channel);
    std::optional<Answer> relayAction(PortCall& call, int channel, std::string_view action);
    RelayHub::Done done(PortCall& call);

    const Config& m_config;
    RelayHub& m_hub;
    bool m_tokenWanted;
    bool m_local;
    std::map<const PortState*, std::shared_ptr<const std::string>> m_json;
    // Expires with the API: a port's answer that comes back after it is dropped.
    std::shared_ptr<const int> m_lifetime = std::make_shared<const int>(0);
};

}  // namespace velmora::daemon
