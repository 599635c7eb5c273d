// The matcher walks text and template once, going back only to the last run
// wildcard met: a later part that fits from the earliest place it can
// leaves every later choice open, so no earlier run need be tried again.
#include "platform/wildcard.h"

#include <cstddef>

namespace {

enum class Kind { End, Run, One, Byte };

struct Token {
    Kind kind;
    unsigned char byte; // for Byte
    std::size_t next;   // where the token after it begins
};

Token tokenAt(std::string_view pattern, std::size_t at, const WildcardRules& rules)
{
    if (at >= pattern.size())
        return {Kind::End, 0, at};
    auto c = static_cast<unsigned char>(pattern[at]);
    if (c == rules.escape) {
        if (at + 1 >= pattern.size())
            return {Kind::End, 0, pattern.size()};
        return {Kind::Byte, static_cast<unsigned char>(pattern[at + 1]), at + 2};
    }
    if (c == rules.run)
        return {Kind::Run, 0, at + 1};
    if (c == rules.one)
        return {Kind::One, 0, at + 1};
    return {Kind::Byte, c, at + 1};
}

unsigned char folded(unsigned char c, bool fold)
{
    return fold && c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

} // namespace

bool wildcardFits(std::string_view text, std::string_view pattern, const WildcardRules& rules, bool prefix)
{
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t t = 0, p = 0;
    // After the last run wildcard met: where the template goes on, and the
    // place in the text the part after it was last tried from.
    std::size_t afterRun = kNone, tried = 0;
    for (;;) {
        Token k = tokenAt(pattern, p, rules);
        bool textDone = t == text.size();
        if (k.kind == Kind::End) {
            if (textDone)
                return true;
        } else if (prefix && textDone) {
            return true;
        } else if (k.kind == Kind::Run) {
            p = k.next;
            if (tokenAt(pattern, p, rules).kind == Kind::End)
                return true; // a last run takes whatever is left
            afterRun = p;
            tried = t;
            continue;
        } else if (!textDone && (k.kind == Kind::One ||
                                 folded(k.byte, rules.foldCase) ==
                                     folded(static_cast<unsigned char>(text[t]), rules.foldCase))) {
            ++t;
            p = k.next;
            continue;
        }
        // No fit here: the last run takes one byte more, if there is one.
        if (afterRun == kNone || tried == text.size())
            return false;
        p = afterRun;
        t = ++tried;
    }
}
