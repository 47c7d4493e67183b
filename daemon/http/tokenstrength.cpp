#include "http/tokenstrength.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

namespace velmora::daemon {

namespace {

// Words people build tokens and passwords from, four letters or more, compared without case. None
// is made of the letters a to f alone, so that no word is ever found in a hex token.
constexpr std::string_view Words[] = {
    "password", "passwort", "passw0rd", "letmein", "welcome", "admin", "administrator", "secret", "token",
    "qwerty", "dragon", "monkey", "football", "baseball", "master", "shadow", "sunshine", "princess", "login",
    "access", "hello", "freedom", "whatever", "starwars", "computer", "internet", "server", "root", "toor",
    "test", "testing", "guest", "user", "summer", "winter", "spring", "autumn", "january", "february",
    "march", "april", "june", "july", "august", "september", "october", "november", "december", "monday",
    "friday", "sunday", "love", "iloveyou", "trustno1", "superman", "batman", "changeme", "default",
    "velmora", "velmorad", "relay", "relays", "cellar", "garden", "house", "home", "homeassistant",
    "assistant", "mqtt", "mosquitto", "linux", "debian", "ubuntu", "raspberry", "system", "private",
    "public", "secure", "security", "pass", "word", "open", "sesame", "michael", "jordan", "thomas",
    "ninja", "mustang", "hunter", "killer", "soccer", "hockey", "pepper"};

// Keyboard rows (US, German, French), for sequences such as qwerty, asdfgh, 7890, !@#$.
constexpr std::string_view Rows[] = {
    "`1234567890-=", "~!@#$%^&*()_+", "qwertyuiop[]\\", "asdfghjkl;'", "zxcvbnm,./",
    "qwertzuiop", "yxcvbnm", "azertyuiop", "qsdfghjklm", "wxcvbn"};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The number of characters an attacker must try at each place: the classes the token uses.
int alphabetSize(std::string_view token)
{
    if (std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return 10;
    if (std::all_of(token.begin(), token.end(), isHex))
        return 16;
    bool lower = false, upper = false, digit = false, base64Marks = true, urlMarks = true, other = false;
    for (const char ch : token) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::islower(c)) {
            lower = true;
        } else if (std::isupper(c)) {
            upper = true;
        } else if (std::isdigit(c)) {
            digit = true;
        } else {
            other = true;
            base64Marks = base64Marks && (c == '+' || c == '/');
            urlMarks = urlMarks && (c == '-' || c == '_');
        }
    }
    // The two marks of base64 (or of base64url) widen it by two, any other punctuation by all 32.
    const int marks = !other ? 0 : base64Marks || urlMarks ? 2 : 32;
    return 26 * lower + 26 * upper + 10 * digit + marks;
}

// +1 or -1 when b follows a in the alphabet, the digits or along a keyboard row, else 0.
int step(char a, char b)
{
    const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
    const bool sameClass = (std::islower(ua) && std::islower(ub)) || (std::isupper(ua) && std::isupper(ub))
        || (std::isdigit(ua) && std::isdigit(ub));
    if (sameClass && (ub == ua + 1 || ub + 1 == ua))
        return ub == ua + 1 ? 1 : -1;
    const char la = static_cast<char>(std::tolower(ua)), lb = static_cast<char>(std::tolower(ub));
    for (const std::string_view row : Rows) {
        const std::size_t i = row.find(la), j = row.find(lb);
        if (i != std::string_view::npos && j != std::string_view::npos && (i + 1 == j || j + 1 == i))
            return i + 1 == j ? 1 : -1;
    }
    return 0;
}

bool sameLetters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

double tokenStrengthBits(std::string_view token)
{
    // Base64's padding carries nothing.
    for (int pad = 0; pad < 2 && !token.empty() && token.back() == '='; ++pad)
        token.remove_suffix(1);
    if (token.empty())
        return 0;
    // Only whether a token reaches the minimum matters: the first 256 characters tell.
    token = token.substr(0, 256);
    const double perSymbol = std::log2(static_cast<double>(alphabetSize(token)));
    const std::size_t shortest = static_cast<std::size_t>(std::ceil(28 / perSymbol)) + 1;
    const std::size_t n = token.size();

    // The fewest symbols that make up the first i characters.
    std::vector<std::size_t> fewest(n + 1, std::numeric_limits<std::size_t>::max());
    fewest[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t here = fewest[i] + 1;
        auto reach = [&](std::size_t length) { fewest[i + length] = std::min(fewest[i + length], here); };
        reach(1);
        std::size_t run = 1;
        while (i + run < n && token[i + run] == token[i])
            ++run;
        std::size_t sequence = 1;
        const int direction = i + 1 < n ? step(token[i], token[i + 1]) : 0;
        while (direction != 0 && i + sequence < n && step(token[i + sequence - 1], token[i + sequence]) == direction)
            ++sequence;
        for (std::size_t length = shortest; length <= std::max(run, sequence); ++length)
            reach(length);
        // A part seen before (it may overlap its earlier self: abcabcabc).
        for (std::size_t length = shortest; i + length <= n && token.find(token.substr(i, length)) < i; ++length)
            reach(length);
        for (const std::string_view word : Words)
            if (i + word.size() <= n && sameLetters(token.substr(i, word.size()), word))
                reach(word.size());
    }
    return static_cast<double>(fewest[n]) * perSymbol;
}

}  // namespace velmora::daemon
