#pragma once

#include "http/httpslots.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::daemon {

// The HTTP token, in one place: how strong it must be, where a client shows it, how it is compared,
// and what happens to those who try wrong ones.
//
// Wrong tokens are limited per address (IPv6: per /64, which one host can fill with addresses of
// its own): past a burst of WrongPerSecond, each wrong one is answered 429 with Retry-After. The
// right token is always served, so that nobody who shares an address with the owner (a NAT, the
// same PC) can lock the owner out; guessing stays hopeless because a token has 128 bits at least.
// Each address's wrong tokens are logged at once, then counted and told once a minute.
class TokenGate {
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string& line)>;
    static constexpr int WrongPerSecond = 10;
    static constexpr auto LogEvery = std::chrono::minutes(1);
    static constexpr std::size_t MaxTracked = 4096;  // addresses; past them the quietest is forgotten
    static constexpr int MinimumBits = 128;
    // The WebSocket subprotocol a page offers beside the one that carries its token.
    static constexpr std::string_view Subprotocol = "velmora";
    static constexpr std::string_view TokenSubprotocol = "velmora.token.";

    enum class Verdict { Open, Right, Missing, Wrong, Limited };

    // An empty token: none is wanted (loopback only), every verdict is Open.
    explicit TokenGate(std::string token, Log log = {});

    bool wanted() const { return !m_token.empty(); }
    // An Authorization header: "Bearer <token>", the scheme in any case (RFC 9110, RFC 6750).
    Verdict checkAuthorization(std::string_view header, const Peer& peer, Clock::time_point now);
    // A token shown as it is (a WebSocket's first message, or out of its subprotocols).
    Verdict check(std::string_view token, const Peer& peer, Clock::time_point now);
    // The token a browser's WebSocket carries in Sec-WebSocket-Protocol ("velmora.token." and the
    // token in base64url), for a page cannot set an Authorization header on a WebSocket. Empty
    // when none is offered; a mangled one gives a value that no token matches.
    static std::optional<std::string> fromSubprotocols(std::string_view header);
    // Whether the client offered plain "velmora", which the answer then names.
    static bool offersSubprotocol(std::string_view header);
    // Whole seconds until `peer` may try again (for Retry-After).
    int retryAfter(const Peer& peer, Clock::time_point now) const;
    // Tells the counts whose minute is over; returns when it should be called next.
    std::optional<Clock::time_point> flush(Clock::time_point now);

    // Why `token` is not strong enough, or empty when it is: its estimated strength
    // (tokenStrengthBits: the alphabet it uses against its length, runs, sequences, repeats and
    // words counted as one character) must come to MinimumBits, and it must be printable ASCII
    // without spaces, as it travels in headers.
    static std::string weakness(std::string_view token);

private:
    struct Tries {
        std::string who;  // as logged
        double allowance = WrongPerSecond;
        Clock::time_point at;
        long wrong = 0, limited = 0;  // since the last line
        std::optional<Clock::time_point> told;
    };
    bool matches(std::string_view given) const;
    Verdict wrong(const Peer& peer, Clock::time_point now);
    Tries& tries(const Peer& peer, Clock::time_point now);
    void tell(Tries& t, Clock::time_point now, bool first);

    std::string m_token;
    Log m_log;
    std::map<Peer::Key, Tries> m_tries;
    Tries m_others;  // what forgotten addresses were counted for, told as "other addresses"
};

}  // namespace velmora::daemon
