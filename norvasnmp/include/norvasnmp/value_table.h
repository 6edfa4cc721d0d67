// The agent's view and its 29 read-only values, and the GET/GETNEXT walk over
// them that the query entry point runs for each binding of a request.
//
// View prefix 1.3.6.1.4.1.<kEnterpriseNumber>.1193; each value is the prefix
// followed by its 4-arc suffix, in ascending order; a value's id is its
// position in the table. Traps use the prefix as their enterprise and
// prefix.0.1.n as the names of their bindings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "platform/snmp/snmp.h"

namespace Tarsk::Snmp {

// The product's private-enterprise number.
inline constexpr std::uint32_t kEnterpriseNumber = 61530;

const platform::snmp::Oid& ViewPrefix();
// The prefix with its last arc one higher: the name that ends the view.
platform::snmp::Oid EndOfView();

struct ValueEntry {
  std::array<std::uint32_t, 4> suffix;
  std::int32_t id;
  std::uint8_t type;
  std::uint8_t access;
};

inline constexpr std::size_t kValueCount = 29;
const std::array<ValueEntry, kValueCount>& ValueTable();
platform::snmp::Oid FullName(const ValueEntry& entry);

// Fills `value` (its type already set) for a value id; false gives genErr.
using ValueSource = std::function<bool(platform::snmp::Value& value, std::int32_t id)>;

// One binding: noError with the binding answered, or noSuchName, readOnly or
// genErr. A GETNEXT moves the binding's name to the value it answers.
std::int32_t LookupBinding(platform::snmp::VarBind& binding, std::uint8_t requestType, const ValueSource& source);

// Every binding in order, stopping at the first that fails (its 1-based
// number in `errorIndex`); a GETNEXT past the last value answers noError
// with the end-of-view name and the value untouched.
void AnswerBindings(std::uint8_t requestType, platform::snmp::VarBindList& bindings, std::int32_t& errorStatus,
                    std::int32_t& errorIndex, const ValueSource& source);

}  // namespace Tarsk::Snmp
