// Windows names are UTF-16, and may hold a lone surrogate, which no UTF-8 can say; the program
// keeps every path as bytes. Nothing here needs Windows, so that it is tested everywhere.
#include "base/platform/name_codec.h"

#include <cstdint>

// Converts names both ways between bytes and UTF-16 units held one to a wchar_t, even where
// wchar_t is wider. Neither direction rejects surrogates: a lone one travels as an ordinary
// three-byte code, and only a high unit directly followed by a low one is joined into four bytes.
std::wstring WideName(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        uint32_t code = length == 4 ? lead & 0x07 : length == 3 ? lead & 0x0F : length == 2 ? lead & 0x1F : lead;
        if (i + length > text.size()) {
            // Taking the lead byte alone keeps the loop below from reading past the end of `text`.
            length = 1;
            code = 0xFFFD;
        }
        for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600 here: its top ten bits give 0xD83D, its low ten 0xDE00.
            code -= 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (code >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
    }
    return wide;
}

namespace {

// Surrogates get no special case: 0xD800 falls in the three-byte branch and becomes ED A0 80.
void AppendUtf8(std::string& text, uint32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string NarrowName(const wchar_t* wide, size_t length) {
    std::string text;
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t code = static_cast<uint16_t>(wide[i]);
        // A high surrogate in the last position has no partner to look at and stays lone.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length) {
            const uint32_t low = static_cast<uint16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                // The low half is used up; without this step it would be encoded a second time.
                ++i;
            }
        }
        AppendUtf8(text, code);
    }
    return text;
}
