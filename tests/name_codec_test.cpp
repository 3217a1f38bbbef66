// The Windows part names every file through this codec: a name must go to UTF-16 and back
// unchanged, whatever UTF-16 units it holds, or a file would be listed under one name and
// removed (or not found) under another.
#include "base/platform/name_codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::wstring Units(const std::vector<unsigned>& units) {
    std::wstring wide;
    for (unsigned unit : units) wide += static_cast<wchar_t>(unit);
    return wide;
}

std::string Narrow(const std::wstring& wide) { return NarrowName(wide.data(), wide.size()); }

struct CodecCase {
    const char* what;
    std::vector<unsigned> utf16;
    std::string utf8;
};

TEST(NameCodecTest, EveryKindOfNameGoesToUtf16AndBackUnchanged) {
    const CodecCase cases[] = {
        {"ASCII", {'a', '.', 't', 'x', 't'}, "a.txt"},
        {"the last of one byte and the first of two", {0x7F, 0x80}, "\x7F\xC2\x80"},
        {"the last of two bytes and the first of three", {0x7FF, 0x800}, "\xDF\xBF\xE0\xA0\x80"},
        {"the last unit before the surrogates and the first after", {0xD7FF, 0xE000}, "\xED\x9F\xBF\xEE\x80\x80"},
        {"the last of three bytes", {0xFFFF}, "\xEF\xBF\xBF"},
        {"a pair: the first of four bytes", {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {"a pair: the last of four bytes", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"a lone high surrogate", {'a', 0xD800, 'b'}, "a\xED\xA0\x80" "b"},
        {"a lone low surrogate", {0xDC00}, "\xED\xB0\x80"},
        {"a high surrogate at the end", {'a', 0xDBFF}, "a\xED\xAF\xBF"},
        {"a low surrogate before a high one", {0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
        {"two high surrogates, then a low one", {0xD800, 0xD800, 0xDC00}, "\xED\xA0\x80\xF0\x90\x80\x80"},
        {"the empty name", {}, ""},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring wide = Units(c.utf16);
        EXPECT_EQ(Narrow(wide), c.utf8);
        EXPECT_EQ(WideName(c.utf8), wide);
    }
}

// Bytes that UTF-16 never gave: the lead of a sequence cut short by the end of the name
// becomes U+FFFD, and the bytes after it are taken one by one, rather than read past the end.
TEST(NameCodecTest, ASequenceCutShortByTheEndIsNotReadPastIt) {
    EXPECT_EQ(WideName("a\xC3"), Units({'a', 0xFFFD}));
    EXPECT_EQ(WideName("\xE2\x82"), Units({0xFFFD, 0x82}));
    EXPECT_EQ(WideName("\xF0\x9F\x98"), Units({0xFFFD, 0x9F, 0x98}));
}

}  // namespace
