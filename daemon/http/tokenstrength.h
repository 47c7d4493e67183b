#pragma once

#include <string_view>

namespace velmora::daemon {

// How many bits an attacker who knows how people make tokens would have to guess, estimated
// plainly and on the low side: the smallest alphabet of the character classes the token uses
// (hex digits alone count 4 bits a character, letters and digits about 6) times the number of
// symbols it is made of, where a run of one character, a sequence (abcdef, 987654, qwerty), a
// repeat of an earlier part and a common word each count as one symbol. Runs, sequences and
// repeats count only from a length that a random token of that alphabet reaches by chance less
// than once in about 2^28 places, so that what `openssl rand` makes is not marked down.
double tokenStrengthBits(std::string_view token);

}  // namespace velmora::daemon
