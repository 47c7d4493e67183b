#include "http/httpapi.h"

#include "logtext.h"
#include "hub/portjson.h"
#include "relayoutput.h"
#include "http/webpage.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

namespace velmora::daemon {

using json = nlohmann::ordered_json;
using Answer = HttpApi::Answer;
using Verdict = TokenGate::Verdict;

namespace {

std::vector<std::string_view> segments(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

Answer error(unsigned status, const std::string& why, std::string allow = {})
{
    // What a client sent is echoed through forLog; anything else that is no UTF-8 is replaced,
    // never thrown over.
    return {status, json{{"error", why}}.dump(-1, ' ', false, json::error_handler_t::replace), "application/json",
            std::move(allow), 0};
}

Answer ok(std::string body, std::string type = "application/json") { return {200, std::move(body), std::move(type), {}, 0}; }

// Host without its port: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1".
std::string_view withoutPort(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const std::size_t end = host.find(']');
        return end == std::string_view::npos ? host : host.substr(1, end - 1);
    }
    const std::size_t colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// Nothing is guessed: a relay of a port never read is neither on nor off.
json relayOn(const PortState& state, int channel)
{
    return state.haveByte ? json(bool(state.byte & channelWeight(channel))) : json(nullptr);
}

// A port without its relays: name, port as configured, status and since when (the daemon's
// clock), byte, last error.
json portSummary(const PortState& state)
{
    return json{
        {"name", state.config->name},
        {"port", state.config->written},
        {"status", !state.statusKnown ? "unknown" : state.online ? "online" : "offline"},
        {"status_since", isoTime(state.statusSince)},
        {"byte", state.haveByte ? json(state.byte) : json(nullptr)},
        {"error", state.error.empty() ? json(nullptr) : json(state.error)},
    };
}

}  // namespace

HttpApi::HttpApi(const Config& config, RelayHub& hub, bool tokenWanted, bool local)
    : m_config(config), m_hub(hub), m_tokenWanted(tokenWanted), m_local(local)
{
}

HttpApi::~HttpApi() = default;

bool HttpApi::isJson(std::string_view contentType)
{
    constexpr std::string_view Json = "application/json";
    const std::size_t end = std::min(contentType.find_first_of(" \t;"), contentType.size());
    const std::string_view essence = contentType.substr(0, end);
    if (essence.size() != Json.size())
        return false;
    for (std::size_t i = 0; i < Json.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(essence[i])) != Json[i])
            return false;
    std::string_view rest = contentType.substr(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    return rest.empty() || rest.front() == ';';
}

bool HttpApi::servesHost(std::string_view host) const
{
    if (m_local || m_tokenWanted || !m_config.http.loopback)
        return true;
    const std::string_view name = withoutPort(host);
    return name == "localhost" || name == "127.0.0.1" || name == "::1" || name == m_config.http.host;
}

bool HttpApi::acceptsOrigin(std::string_view host, std::string_view origin) const
{
    if (!servesHost(host))
        return false;
    if (origin.empty())
        return true;  // not a browser
    const std::size_t scheme = origin.find("://");
    return scheme != std::string_view::npos && origin.substr(scheme + 3) == host;
}

const std::shared_ptr<const std::string>& HttpApi::portJson(const PortState& state)
{
    auto& cached = m_json[&state];
    if (cached)
        return cached;
    json relays = json::array();
    for (int n = 1; n <= state.config->channels; ++n) {
        json relay = {{"channel", n}, {"name", m_config.channelName(*state.config, n)}, {"on", relayOn(state, n)}};
        if (const int ms = state.config->pulseMs[static_cast<std::size_t>(n - 1)]; ms > 0)
            relay["pulse_ms"] = ms;
        relays.push_back(relay);
    }
    json port = portSummary(state);
    port["relays"] = relays;
    port["last_change"] = state.history.empty() ? json(nullptr) : historyJson(state.history.back());
    if (state.config->inputCount > 0) {
        json inputs = json::array();
        for (int k = 1; k <= state.config->inputCount; ++k) {
            const auto i = static_cast<std::size_t>(k - 1);
            json input = {{"input", k}};
            // A parallel port's input is a pin of its connector; a GPIO port's a line of its chip.
            if (state.config->inputLines.empty())
                input["pin"] = InputLines[i].pin;
            else
                input["line"] = state.config->inputLines[i];
            input["name"] = m_config.inputName(*state.config, k);
            input["on"] = state.haveInputs ? json(state.inputs[i]) : json(nullptr);
            inputs.push_back(input);
        }
        port["inputs"] = inputs;
    }
    cached = std::make_shared<const std::string>(port.dump());
    return cached;
}

namespace {

bool isWebFile(std::string_view path)
{
    return path == "/" || path == "/app.js" || path == "/app.css" || path == "/favicon.svg" || path == "/favicon.ico";
}

Answer webFile(std::string_view path)
{
    const WebFile& file = path == "/"      ? webIndex()
        : path == "/app.js"                ? webScript()
        : path == "/app.css"               ? webStyle()
                                           : webIcon();
    return ok(std::string(file.text), std::string(file.type));
}

// The answer to a request whose token does not let it in; none where it may go on.
std::optional<Answer> refusalOf(const HttpApi::Request& request)
{
    switch (request.access) {
    case Verdict::Open:
    case Verdict::Right:
        return std::nullopt;
    case Verdict::Missing:
        return error(401, "this server wants its token: send the header 'Authorization: Bearer <token>'");
    case Verdict::Wrong:
        return error(401, "the token was not accepted");
    case Verdict::Limited: {
        Answer answer = error(429, "too many wrong tokens from this address: try again in "
                                       + std::to_string(request.retryAfter) + " s (the right token is served meanwhile)");
        answer.retryAfter = request.retryAfter;
        return answer;
    }
    }
    return std::nullopt;
}

Answer onlyGet() { return error(405, "only GET is allowed here", "GET, HEAD"); }

bool wholeNumber(const json& value, long low, long high)
{
    return value.is_number_integer() && value.get<long long>() >= low && value.get<long long>() <= high;
}

}  // namespace

// One request to one port: what it asked, and how its answer goes back once the port is done.
struct HttpApi::PortCall {
    const Request& request;
    bool get;  // GET or HEAD
    std::string name;
    const PortState* state;
    Later later;
    // Without a token, every change must come as JSON: a browser sends that to another site only
    // after asking it first, and we never say yes, so no other page can switch a relay here.
    bool jsonRequired;

    // The body as a JSON object, or the answer that refuses it.
    std::optional<Answer> jsonBody(const char* form, json& out) const
    {
        if (jsonRequired)
            return error(415, std::string("send the body as application/json: ") + form);
        out = json::parse(request.body, nullptr, false);
        if (!out.is_object())
            return error(400, std::string("the body must be JSON like ") + form);
        return std::nullopt;
    }
};

std::optional<Answer> HttpApi::handle(const Request& request, Later later)
{
    if (!servesHost(request.host))
        return error(421, "this server answers to its own address only (localhost, 127.0.0.1 or [::1])");
    const std::string_view path = request.target.substr(0, request.target.find('?'));
    // HEAD wherever GET is served; the session leaves the body out.
    const bool get = request.method == "GET" || request.method == "HEAD";

    if (isWebFile(path))
        return get ? webFile(path) : onlyGet();
    if (path.substr(0, 8) != "/api/v1/")
        return error(404, "there is nothing at " + forLog(path));
    if (auto refused = refusalOf(request))
        return refused;

    const std::vector<std::string_view> parts = segments(path.substr(8));
    if (parts.size() == 1 && parts[0] == "health")
        return get ? ok(R"({"status":"ok"})") : onlyGet();
    if (parts.size() == 1 && parts[0] == "events")
        return error(400, "/api/v1/events is a WebSocket: open it with a WebSocket client");
    if (parts.empty() || parts[0] != "ports")
        return error(404, "there is nothing at " + forLog(path));
    if (parts.size() == 1) {
        if (!get)
            return onlyGet();
        json list = json::array();
        for (const auto& state : m_hub.ports())
            list.push_back(portSummary(*state));
        return ok(list.dump());
    }

    const std::string name(parts[1]);
    const PortState* state = m_hub.find(name);
    if (!state)
        return error(404, "no port named '" + forLog(name) + "' is configured");
    PortCall call{request, get, name, state, std::move(later), !m_tokenWanted && !isJson(request.contentType)};
    if (auto answer = portRequest(call, parts, path))
        return answer;
    return std::nullopt;
}

// The port's answer comes back on the loop, after the request's handling has returned.
RelayHub::Done HttpApi::done(PortCall& call)
{
    return [this, state = call.state, later = std::move(call.later), lifetime = std::weak_ptr<const int>(m_lifetime)](
               const std::string& failure) {
        if (lifetime.expired())
            return;
        later(failure.empty() ? ok(*portJson(*state)) : error(503, failure));
    };
}

std::optional<Answer> HttpApi::portRequest(PortCall& call, const std::vector<std::string_view>& parts,
                                           std::string_view path)
{
    if (parts.size() == 2)
        return call.get ? ok(*portJson(*call.state)) : onlyGet();
    if (parts.size() == 3 && parts[2] == "history") {
        if (!call.get)
            return onlyGet();
        json entries = json::array();
        for (const HistoryEntry& entry : call.state->history)
            entries.push_back(historyJson(entry));
        return ok(json{{"port", call.name}, {"history", entries}}.dump());
    }
    if (parts.size() == 3 && parts[2] == "byte")
        return byteRequest(call);
    if ((parts.size() == 4 || parts.size() == 5) && parts[2] == "relays") {
        std::string why;
        const auto channel = parseChannel(parts[3], &why);
        const int channels = call.state->config->channels;
        if (!channel || *channel > channels)
            return error(404, "there is no channel " + forLog(parts[3]) + ": channels are 1 to " + std::to_string(channels));
        if (parts.size() == 4)
            return relayRequest(call, *channel);
        if (parts[4] == "toggle" || parts[4] == "pulse")
            return relayAction(call, *channel, parts[4]);
    }
    return error(404, "there is nothing at " + forLog(path));
}

std::optional<Answer> HttpApi::byteRequest(PortCall& call)
{
    if (call.request.method != "PUT")
        return error(405, "only PUT is allowed here", "PUT");
    json body;
    if (auto refused = call.jsonBody(R"({"value":90} or {"value":90,"mask":15})", body))
        return refused;
    if (!body.contains("value") || !wholeNumber(body["value"], 0, 255))
        return error(400, "value must be a whole number from 0 to 255");
    std::uint8_t mask = 0xFF;
    if (body.contains("mask")) {
        if (!wholeNumber(body["mask"], 0, 255))
            return error(400, "mask must be a whole number from 0 to 255");
        mask = body["mask"].get<std::uint8_t>();
    }
    const auto value = body["value"].get<std::uint8_t>();
    if (auto refused = m_hub.interlockRefusal(call.name, value, mask))
        return error(409, *refused);
    m_hub.setByte(call.name, value, mask, call.request.source, done(call));
    return std::nullopt;
}

std::optional<Answer> HttpApi::relayRequest(PortCall& call, int channel)
{
    if (call.get) {
        // One relay, as Home Assistant's RESTful switch reads its state.
        return ok(json{{"port", call.name},
                       {"channel", channel},
                       {"name", m_config.channelName(*call.state->config, channel)},
                       {"on", relayOn(*call.state, channel)}}
                      .dump());
    }
    if (call.request.method != "PUT")
        return error(405, "only GET and PUT are allowed here", "GET, HEAD, PUT");
    json body;
    if (auto refused = call.jsonBody(R"({"on":true} or {"on":false})", body))
        return refused;
    if (!body.contains("on") || !body["on"].is_boolean())
        return error(400, R"(on must be true or false: {"on":true})");
    m_hub.switchChannel(call.name, channel, body["on"].get<bool>() ? Switch::On : Switch::Off, call.request.source, done(call));
    return std::nullopt;
}

std::optional<Answer> HttpApi::relayAction(PortCall& call, int channel, std::string_view action)
{
    if (call.request.method != "POST")
        return error(405, "only POST is allowed here", "POST");
    if (action == "toggle") {
        if (call.jsonRequired)
            return error(415, "send the request as application/json (its body may be empty)");
        m_hub.switchChannel(call.name, channel, Switch::Toggle, call.request.source, done(call));
        return std::nullopt;
    }
    json body;
    if (auto refused = call.jsonBody(R"({"ms":500})", body))
        return refused;
    if (!body.contains("ms") || !wholeNumber(body["ms"], 1, MaxPulseMs))
        return error(400, "ms must be a whole number from 1 to " + std::to_string(MaxPulseMs));
    m_hub.pulse(call.name, channel, body["ms"].get<int>(), call.request.source, done(call));
    return std::nullopt;
}

}  // namespace velmora::daemon
