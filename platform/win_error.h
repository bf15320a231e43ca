#pragma once

#include <cstdint>
#include <string>

// The system's own text for a Windows error code (GetLastError, WSAGetLastError), in the
// process's code page and without the closing full stop and line break, so that it reads like
// the other reasons in a message: "Access is denied". When the system has no text for the code:
// "error N".
std::string WindowsErrorText(uint32_t code);
