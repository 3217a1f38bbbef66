// File names between the program's form (bytes: UTF-8, or WTF-8 for the rare Windows name
// that is not valid UTF-16) and Windows' wide form (UTF-16 units, one to a wchar_t). The
// Windows part names every file through these; they need no Windows themselves.
#ifndef SORVANE_BASE_PLATFORM_NAME_CODEC_H_
#define SORVANE_BASE_PLATFORM_NAME_CODEC_H_

#include <cstddef>
#include <string>

// The UTF-16 form of `text`. A sequence cut short by the end of `text` becomes U+FFFD.
std::wstring WideName(const std::string& text);

// The UTF-8 form of the `length` UTF-16 units at `wide`. A lone surrogate is kept as its own
// three bytes, so that WideName gives back the very same UTF-16 name: every name Windows can
// hold goes there and back unchanged.
std::string NarrowName(const wchar_t* wide, size_t length);

#endif  // SORVANE_BASE_PLATFORM_NAME_CODEC_H_
