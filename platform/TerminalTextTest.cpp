/*
 * Checks the replacement of unsafe characters and broken UTF-8, and the cut at the byte cap.
 */
#include "platform/TerminalText.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(TerminalText, NothingThatSteersATerminalGetsThrough) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape takes in all hex digits that follow: "\x9b31m"
    // would not end at 9b. The surrogate ED A0 80 gives three '?', one for each byte.
    const Case cases[] = {
        {"Björk - Jóga", "Björk - Jóga"},
        {"two\nlines\r\tand tab", "two lines  and tab"},
        {"\x1b]0;title\x07red\x1b[31m", "?]0;title?red?[31m"},
        {"del\x7f", "del?"},
        {"c1 \xc2\x9b" "31m", "c1 ?31m"},                        // U+009B, the one-byte CSI
        {"bidi \xe2\x80\xae" "txt.exe", "bidi ?txt.exe"},      // U+202E
        {"isolate \xe2\x81\xa6x\xe2\x81\xa9", "isolate ?x?"},  // U+2066, U+2069
        {"bad \xff\xfe utf8 \xc0\xaf \xed\xa0\x80", "bad ?? utf8 ?? ???"},
        {"cut \xe2\x82", "cut ??"},
    };
    for (const Case& c : cases) EXPECT_EQ(TerminalText::safe(c.in), c.out) << c.in;
}

TEST(TerminalText, LongTextsAreCutAtACharacterBoundary) {
    EXPECT_EQ(TerminalText::safe(std::string(2000, 'a')), std::string(1024, 'a') + "...");
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "é";
    const std::string shown = TerminalText::safe(accents);
    // The 600 letters take 1200 bytes, and 512 of them fill the default cap exactly.
    EXPECT_EQ(shown.size(), 1024u + 3);
    // Two letters take 4 bytes; a third would make 6.
    EXPECT_EQ(TerminalText::safe(accents, 5), "éé...");
    EXPECT_EQ(TerminalText::safe(std::string(5000, 'b'), std::string::npos).size(), 5000u);
}

}  // namespace
}  // namespace kestrel
