#pragma once

#include <string>

// The window speaks UTF-16 to the system (the W functions) and UTF-8 to the controller: every
// text crosses between them here. Invalid sequences become U+FFFD.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
