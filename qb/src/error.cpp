/*
 * Builds the errors that the store raises and maps database result codes to the store's own codes
 * 301 to 316, with kGeneric for the rest.
 */
#include "tarsk/qb/error.h"

#include <memory>

#include "quenta/marl/marl.h"

namespace Tarsk::QB {

Error::Error(std::int16_t code, const char* file, std::uint32_t line) : Error(code, std::string(), file, line) {}

Error::Error(std::int16_t code, const std::string& description, const char* file, std::uint32_t line)
    : Tarsk::BasicError(std::make_shared<Quenta::ErrorRecord>("Tarsk::QB::Error", 8,
                                                              static_cast<std::uint32_t>(static_cast<std::uint16_t>(code)),
                                                              description, file, line)),
      code_(code) {}

std::int16_t MapDatabaseResult(std::uint32_t rc) {
  // 2067, SQLite's extended code for a unique constraint, is 0x813; its low byte 0x13 is 19 and
  // gives 314.
  switch (rc & 0xFF) {  // primary result code of an extended one
    case 1: return 301;
    case 2: return 302;
    case 5: return 303;
    case 6: return 304;
    case 7: return 305;
    case 8: return 306;
    case 10: return 307;
    // Storage::Create compares with MapDatabaseResult(26), so 11 and 26 must share one result for
    // both to count as a damaged database.
    case 11:
    case 26: return 308;
    case 13: return 309;
    case 14: return 310;
    case 15: return 311;
    case 17: return 312;
    case 18: return 313;
    case 19: return 314;
    case 20: return 315;
    case 22: return 316;
    default: return codes::kGeneric;
  }
}

std::int16_t MapDatabaseError(const Quenta::marl::marl_error& error) { return MapDatabaseResult(error.code()); }

}  // namespace Tarsk::QB
