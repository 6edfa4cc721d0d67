// The result codes of the utility and the messages that go with them.
//
// A result is a signed 16-bit value (0 success, 1 cancelled, 200 nothing to
// update, negative failures); the process exit status on Linux is its low
// 8 bits, so -5 shows as 251 in a shell.
#pragma once

#include <cstdint>
#include <string>

#include "shell/commands.h"

namespace shell {

// The result of a failed service operation's status, with its message in
// `message`; a status without a row gives message 125 and -99.
std::int16_t LookupServiceError(std::int16_t status, std::uint32_t& message);

// Prints the message of a result on standard error in the error colour, or
// nothing when the result has none.
void PrintReturnCodeMessage(std::int32_t code);

// The result of the callback server's start-up status: an interface status
// (facility 4) with 9 gives -3, with 30 -2; an RPC status 0 gives 0, 5 -3,
// 1722 -2; anything else -99.
std::int16_t MapServerStartStatus(std::uint32_t status);

// The message of a syntax error of type `type` in the word `word`.
std::wstring FormatSyntaxError(std::int32_t type, const std::wstring& word);

// The message of an execution error: -237, -5 and -4 have their own, any
// other code gives the error's own text.
std::wstring FormatExecutionError(const execution_error& error);

}  // namespace shell
