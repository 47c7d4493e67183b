/*
 * Judges the token that a request brings, slows down addresses that send wrong ones, and keeps the
 * log short about it. Both ways in, the Authorization header and the WebSocket subprotocol, end in
 * the same comparison, and a failure goes to a count per IPv4 address or IPv6 /64. Each count
 * holds an allowance that refills with time and decides between Wrong and Limited. The first wrong
 * token is logged at once and later ones as sums; flush() writes sums that are due and returns
 * when it should next be called.
 */
#include "http/httptoken.h"

#include "http/tokenstrength.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <vector>

namespace velmora::daemon {

namespace {

// The items are views into the header and live no longer than it does. "a, ,b" gives three items,
// the middle one empty, while a comma at the very end adds none.
std::vector<std::string_view> listItems(std::string_view header)
{
    std::vector<std::string_view> items;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        items.push_back(item);
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    return items;
}

// base64url without padding (RFC 4648, section 5); nothing when it is not that.
std::optional<std::string> fromBase64Url(std::string_view text)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-')
            value = 62;
        else if (c == '_')
            value = 63;
        if (value < 0)
            return std::nullopt;
        // Six bits come in per character and a byte goes out once eight are waiting: "QUI" gives
        // "AB", with two bits left over and dropped. Older bits run off the top, which does not
        // matter, as at most the lowest 12 are read.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if (count >= 6)
        return std::nullopt;  // a lone character: no whole byte
    return out;
}

}  // namespace

TokenGate::TokenGate(std::string token, Log log) : m_token(std::move(token)), m_log(std::move(log))
{
    if (!m_log)
        m_log = [](const std::string& line) { std::cerr << line << std::endl; };
    // This entry sits outside the map and gathers the counts of entries that had to be forgotten,
    // so it needs a name of its own for the log.
    m_others.who = "other addresses";
}

TokenGate::Verdict TokenGate::checkAuthorization(std::string_view header, const Peer& peer, Clock::time_point now)
{
    if (!wanted())
        return Verdict::Open;
    // No credential is not a wrong one: nothing is counted, and the caller may still look for the
    // token elsewhere.
    if (header.empty())
        return Verdict::Missing;
    const std::size_t space = header.find(' ');
    std::string scheme(header.substr(0, space));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (space == std::string_view::npos || scheme != "bearer")
        return wrong(peer, now);  // a credential, and not ours
    std::string_view token = header.substr(space + 1);
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    return check(token, peer, now);
}

TokenGate::Verdict TokenGate::check(std::string_view token, const Peer& peer, Clock::time_point now)
{
    if (!wanted())
        return Verdict::Open;
    // The comparison comes before any limit, so the right token is accepted even from an address
    // that has used up its allowance.
    return matches(token) ? Verdict::Right : wrong(peer, now);
}

bool TokenGate::matches(std::string_view given) const
{
    // Constant time in the token's content: every byte is looked at whatever differs first.
    unsigned char difference = given.size() != m_token.size();
    // The length check above already set a bit if the sizes differ, and OR cannot clear it: "abcd"
    // fails against "abc" although the first three bytes agree. Bytes missing from a short token
    // are taken as 0.
    for (std::size_t i = 0; i < m_token.size(); ++i)
        difference |= static_cast<unsigned char>(m_token[i] ^ (i < given.size() ? given[i] : 0));
    return difference == 0;
}

TokenGate::Tries& TokenGate::tries(const Peer& peer, Clock::time_point now)
{
    // An IPv6 host can change its address within its /64 at will, so the whole /64 shares one
    // count.
    const Peer::Key& key = peer.v4() ? peer.address : peer.group;
    if (const auto it = m_tries.find(key); it != m_tries.end())
        return it->second;
    if (m_tries.size() >= MaxTracked) {
        // A fresh address gets a count of its own, so that its first wrong token is answered 401
        // like anyone's: the entry forgotten is the one that costs least to forget, the one with
        // the most of its burst back (the longest ago, among equals). Its counts are still told.
        auto refilled = [&](const Tries& t) {
            return std::min<double>(WrongPerSecond, t.allowance + std::chrono::duration<double>(now - t.at).count() * WrongPerSecond);
        };
        // Only compares what each allowance would be by now; the entries themselves stay unchanged
        // until one is erased.
        auto victim = m_tries.begin();
        for (auto it = std::next(victim); it != m_tries.end(); ++it) {
            const double mine = refilled(it->second), best = refilled(victim->second);
            if (mine > best || (mine == best && it->second.at < victim->second.at))
                victim = it;
        }
        if (victim->second.wrong > 0) {
            m_others.wrong += victim->second.wrong;
            m_others.limited += victim->second.limited;
            if (!m_others.told)
                m_others.told = now;  // told with the next minute's counts
        }
        m_tries.erase(victim);
    }
    Tries& t = m_tries[key];
    t.who = peer.v4() ? peer.text : peer.groupText();
    // Starts the clock at this moment, so that wrong() adds no refill for time before the entry
    // existed.
    t.at = now;
    return t;
}

TokenGate::Verdict TokenGate::wrong(const Peer& peer, Clock::time_point now)
{
    Tries& t = tries(peer, now);
    // Refills by WrongPerSecond for each second passed, up to that same number, so a long silence
    // cannot save up a larger burst.
    t.allowance = std::min<double>(WrongPerSecond,
                                   t.allowance + std::chrono::duration<double>(now - t.at).count() * WrongPerSecond);
    t.at = now;
    // A limited try takes nothing away. With 0.4 left it is refused and 0.4 remains, so the
    // allowance keeps refilling even under a steady stream of tries.
    const bool limited = t.allowance < 1;
    if (!limited)
        t.allowance -= 1;
    ++t.wrong;
    t.limited += limited;
    if (!t.told || now - *t.told >= LogEvery)
        tell(t, now, !t.told);
    return limited ? Verdict::Limited : Verdict::Wrong;
}

void TokenGate::tell(Tries& t, Clock::time_point now, bool first)
{
    // Never the token tried: a wrong one may be the right one mistyped.
    if (first && t.wrong == 1) {
        m_log("velmorad: HTTP: a wrong token from " + t.who + "; more from there are counted and told once a minute");
    } else {
        std::string line = "velmorad: HTTP: " + std::to_string(t.wrong) + " wrong token" + (t.wrong == 1 ? "" : "s")
            + " from " + t.who + " in the last minute";
        if (t.limited > 0)
            line += ", " + std::to_string(t.limited) + " of them answered 429 (over " + std::to_string(WrongPerSecond)
                + " a second)";
        m_log(line);
    }
    // Cleared only once the line is written; from here the next sum and the next minute begin.
    t.wrong = t.limited = 0;
    t.told = now;
}

std::optional<TokenGate::Clock::time_point> TokenGate::flush(Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    auto visit = [&](Tries& t) {
        // Kept while its minute runs: a new wrong token within it is counted, not logged at once.
        if (t.told && now - *t.told >= LogEvery) {
            // Nothing new since the last line: the entry can go, and no line about 0 wrong tokens
            // is written. With 3 new ones they are logged and the entry stays for another round.
            if (t.wrong == 0)
                return false;
            tell(t, now, false);
        }
        if (t.told && (!next || *t.told + LogEvery < *next))
            next = *t.told + LogEvery;
        return true;
    };
    for (auto it = m_tries.begin(); it != m_tries.end();)
        it = visit(it->second) ? std::next(it) : m_tries.erase(it);
    if (!visit(m_others)) {
        // The reset would wipe the name too, so it is saved and put back.
        const std::string who = m_others.who;
        m_others = Tries();
        m_others.who = who;
    }
    return next;
}

int TokenGate::retryAfter(const Peer& peer, Clock::time_point now) const
{
    const Peer::Key& key = peer.v4() ? peer.address : peer.group;
    const auto it = m_tries.find(key);
    // The address may have no entry, having been dropped to make room; the shared one then stands
    // in.
    const Tries& t = it == m_tries.end() ? m_others : it->second;
    const double allowance = t.allowance + std::chrono::duration<double>(now - t.at).count() * WrongPerSecond;
    // Time until the allowance reaches 1 again, in whole seconds rounded up and at least 1,
    // because 0 would leave out the header.
    return std::max(1, static_cast<int>(std::ceil((1 - allowance) / WrongPerSecond)));
}

std::optional<std::string> TokenGate::fromSubprotocols(std::string_view header)
{
    for (const std::string_view item : listItems(header))
        if (item.substr(0, TokenSubprotocol.size()) == TokenSubprotocol)
            return fromBase64Url(item.substr(TokenSubprotocol.size())).value_or(std::string());
    return std::nullopt;
}

bool TokenGate::offersSubprotocol(std::string_view header)
{
    const auto items = listItems(header);
    return std::find(items.begin(), items.end(), Subprotocol) != items.end();
}

std::string TokenGate::weakness(std::string_view token)
{
    if (token.empty())
        return "is empty";
    // Space (0x20) and DEL (0x7f) lie just outside the range. This comes before the strength, so
    // that an unusable character is named first.
    for (const char c : token)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return "holds a character other than printable ASCII (a space, a control character or a letter beyond "
                   "ASCII); a token travels in HTTP headers";
    // Cut to a whole number before it is compared, so the message shows the very figure that was
    // judged.
    const int bits = static_cast<int>(tokenStrengthBits(token));
    if (bits >= MinimumBits)
        return {};
    return "holds a token of about " + std::to_string(bits) + " bits, and a token must have at least "
        + std::to_string(MinimumBits) + " (32 random hex digits, as 'openssl rand -hex 16' makes); runs, "
          "sequences, repeats and words count as one character each";
}

}  // namespace velmora::daemon
