#pragma once

#include <string>

// `text`, in the process's code page (UTF-8 where the program's manifest asks for it), as the
// UTF-16 that the system's wide calls take.
std::wstring WideFromCodePage(const std::string& text);
