/*
 * Translates service statuses, server start statuses and parsing errors into the utility's
 * negative return codes and its message texts. LookupServiceError and MapServerStartStatus produce
 * codes, PrintReturnCodeMessage prints the text for a code, and the two Format functions only
 * build text for the caller to show. The tables are independent of each other, so a new code may
 * need a row in more than one.
 */
#include "shell/return_codes.h"

#include "platform/resources/format.h"
#include "platform/text.h"
#include "platform/types.h"
#include "shell/messages.h"
#include "shell/syntax_error.h"

namespace shell {

// Always sets message; a status without a row gets 125 and -99, the same as status -1. Print this
// message rather than passing the result to PrintReturnCodeMessage, because the texts differ for
// some codes: -7 goes with 126 here and with 258 there.
std::int16_t LookupServiceError(std::int16_t status, std::uint32_t& message) {
  static constexpr struct {
    std::int16_t status;
    std::uint32_t message;
    std::int16_t result;
  } kRows[] = {
      {5, 124, -3},   {9, 124, -3},   {-1, 125, -99}, {31, 126, -7},  {33, 168, -8},     {34, 169, -9},
      {35, 128, -6},  {30, 255, -2},  {8, 255, -2},   {102, 170, -4}, {20, 267, -503},   {21, 266, -502},
  };
  for (const auto& row : kRows) {
    if (row.status == status) {
      message = row.message;
      return row.result;
    }
  }
  message = 125;
  return -99;
}

// A code without a row, 0 included, prints nothing.
void PrintReturnCodeMessage(std::int32_t code) {
  static constexpr struct {
    std::int32_t code;
    std::uint32_t message;
  } kRows[] = {
      {-2, 255},   {-3, 124},   {-4, 257},   {-6, 256},   {-7, 258},   {-8, 168},   {-9, 169},
      {-99, 125},  {-206, 259}, {-221, 260}, {-222, 261}, {-209, 262}, {-232, 263}, {-234, 264},
      {-235, 265}, {-502, 266}, {-503, 267}, {-10, 268},  {-404, 278}, {-85, 297},
      {-238, 392},
  };
  for (const auto& row : kRows) {
    if (row.code == code) {
      PrintError(row.message);
      return;
    }
  }
}

std::int16_t MapServerStartStatus(std::uint32_t status) {
  // Tests the facility in bits 16 to 28, leaving out the top three bits. 0x80040009 has facility 4
  // and low word 9, so it gives -3. Any other low word than 9 or 30 ends in -99 without reaching
  // the switch below.
  if (((status >> 16) & 0x1FFF) == 4) {  // an interface status with a service status in its low word
    switch (status & 0xFFFF) {
      case 9: return -3;
      case 30: return -2;
      default: return -99;
    }
  }
  switch (static_cast<platform::Status>(status)) {
    case platform::status::kSuccess: return 0;
    case platform::status::kAccessDenied: return -3;
    case platform::status::kRpcServerUnavailable: return -2;
    default: return -99;
  }
}

std::wstring FormatSyntaxError(std::int32_t type, const std::wstring& word) {
  // Puts the offending word on a line of its own below the message.
  auto with_word = [&](std::uint32_t id) { return LoadMessage(id) + L":\n" + word; };
  switch (type) {
    case unknown_command: return with_word(102);
    case unknown_scan_area: return with_word(103);
    case unknown_option: return with_word(104);
    case invalid_option_value: return with_word(105);
    case invalid_argument: return with_word(106);
    case missing_closing_quote: return LoadMessage(107);
    // Here the word goes into the message itself, so text 123 needs a place for it.
    case repeated_option: return platform::resources::FormatText(LoadMessage(123), {word});
    case missing_parameter: return LoadMessage(176) + L"\n";
    case invalid_syntax: return with_word(101);
    default: return LoadMessage(177);
  }
}

// Codes with a text of their own are shown from the table; for the rest the exception's own
// message is used, read as UTF-8. Code -5 shares text 101 with invalid_syntax but shows no word.
std::wstring FormatExecutionError(const execution_error& error) {
  switch (error.code()) {
    case -237: return LoadMessage(250);
    case -239: return LoadMessage(393);
    case -5: return LoadMessage(101);
    case -4: return LoadMessage(178);
    default: return platform::text::FromUtf8(error.what());
  }
}

}  // namespace shell
