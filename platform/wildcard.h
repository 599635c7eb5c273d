// Names matched against templates with wildcards: file and resource names,
// directory scans, AppleTalk names.  One matcher for all of them, in time
// bounded by the product of the two lengths, whatever the template.
#pragma once

#include <string_view>

struct WildcardRules {
    int run = '*';         // matches any run of bytes, the empty one too
    int one = '?';         // matches any one byte; -1: none
    int escape = -1;       // makes the next byte literal (a last one ends the template); -1: none
    bool foldCase = false; // ASCII letters match either case
};

// Whether the text matches the template.  With prefix, whether some text
// that begins with this one matches it (a walk enters a folder only when a
// name inside it could match).
bool wildcardFits(std::string_view text, std::string_view pattern, const WildcardRules& rules, bool prefix = false);
