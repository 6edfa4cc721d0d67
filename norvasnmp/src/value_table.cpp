/*
 * Answers SNMP requests from a fixed table that maps names below the agent's prefix to value ids.
 * AnswerBindings goes through the bindings of a request, LookupBinding finds the table row for one
 * of them, and Answer checks the access and has the caller's source fill in the value. No state is
 * kept between requests, and the same search serves GET, GETNEXT and SET.
 */
#include "norvasnmp/value_table.h"

namespace Tarsk::Snmp {

namespace snmp = platform::snmp;
namespace asn = platform::snmp::asn;
namespace pdu = platform::snmp::pdu;
namespace err = platform::snmp::error;

namespace {

constexpr std::uint8_t kReadOnlyAccess = 2;

constexpr std::array<ValueEntry, kValueCount> kTable = {{
    {{1, 1, 1, 0}, 0, asn::kGauge32, kReadOnlyAccess},     // rtpPerfValue3
    {{1, 1, 2, 0}, 1, asn::kGauge32, kReadOnlyAccess},     // rtpPerfValue6
    {{1, 1, 3, 0}, 2, asn::kGauge32, kReadOnlyAccess},     // workerProcessCount
    {{1, 1, 4, 0}, 3, asn::kGauge32, kReadOnlyAccess},     // rtpPerfValue7
    {{1, 2, 1, 0}, 4, asn::kTimeTicks, kReadOnlyAccess},   // basesAge
    {{1, 3, 1, 0}, 5, asn::kCounter32, kReadOnlyAccess},   // rtpProcessedObjects
    {{1, 3, 2, 0}, 6, asn::kCounter32, kReadOnlyAccess},   // rtpInfectedObjects
    {{1, 3, 3, 0}, 7, asn::kCounter32, kReadOnlyAccess},   // rtpSuspiciousObjects
    {{1, 3, 4, 0}, 8, asn::kCounter32, kReadOnlyAccess},   // rtpQuarantinedObjects
    {{1, 3, 5, 0}, 9, asn::kCounter32, kReadOnlyAccess},   // rtpNotQuarantinedObjects
    {{1, 3, 6, 0}, 10, asn::kCounter32, kReadOnlyAccess},  // rtpDisinfectedObjects
    {{1, 3, 7, 0}, 11, asn::kCounter32, kReadOnlyAccess},  // rtpNotDisinfectedObjects
    {{1, 3, 8, 0}, 12, asn::kCounter32, kReadOnlyAccess},  // rtpDeletedObjects
    {{1, 3, 9, 0}, 13, asn::kCounter32, kReadOnlyAccess},  // rtpNotDeletedObjects
    {{1, 3, 10, 0}, 14, asn::kCounter32, kReadOnlyAccess}, // rtpBackedUpObjects
    {{1, 3, 11, 0}, 15, asn::kCounter32, kReadOnlyAccess}, // rtpNotBackedUpObjects
    {{1, 3, 12, 0}, 16, asn::kCounter32, kReadOnlyAccess}, // rtpDetectedThreats
    {{1, 4, 1, 0}, 17, asn::kGauge32, kReadOnlyAccess},    // quarantineObjects
    {{1, 4, 2, 0}, 18, asn::kGauge32, kReadOnlyAccess},    // quarantineSuspiciousObjects
    {{1, 4, 3, 0}, 19, asn::kGauge32, kReadOnlyAccess},    // quarantineSizeMb
    {{1, 5, 1, 0}, 20, asn::kGauge32, kReadOnlyAccess},    // backupSizeMb
    {{1, 7, 1, 0}, 21, asn::kTimeTicks, kReadOnlyAccess},  // serviceUptime
    {{1, 7, 2, 0}, 22, asn::kInteger, kReadOnlyAccess},    // rtpTaskRunning
    {{1, 7, 3, 0}, 23, asn::kInteger, kReadOnlyAccess},    // scriptCheckTaskRunning
    {{1, 7, 4, 0}, 24, asn::kTimeTicks, kReadOnlyAccess},  // lastScanCriticalAreasAge
    {{1, 8, 1, 0}, 25, asn::kCounter32, kReadOnlyAccess},  // scriptCheckProcessed
    {{1, 8, 2, 0}, 26, asn::kCounter32, kReadOnlyAccess},  // scriptCheckInfected
    {{1, 8, 3, 0}, 27, asn::kCounter32, kReadOnlyAccess},  // scriptCheckSuspicious
    {{1, 8, 4, 0}, 28, asn::kCounter32, kReadOnlyAccess},  // scriptCheckBlocked
}};

// Answers a taken entry for the request (GETNEXT has become GET by then).
std::int32_t Answer(snmp::VarBind& binding, const ValueEntry& entry, std::uint8_t requestType,
                    const ValueSource& source) {
  // The source is asked for GET alone. A SET that matches a row gets readOnly, other request types
  // genErr.
  if (requestType != pdu::kGet) return requestType == pdu::kSet ? err::kReadOnly : err::kGenErr;
  if (entry.access < 2 || entry.access > 4) return err::kNoSuchName;
  // Whatever value came with the request is cleared first, and the row's type is in place before
  // the source is called.
  binding.value = snmp::Value{};
  binding.value.type = entry.type;
  return source(binding.value, entry.id) ? err::kNoError : err::kGenErr;
}

}  // namespace

const snmp::Oid& ViewPrefix() {
  // Built on the first call, which C++ does once even when threads call at the same time, so
  // returning a reference is fine.
  static const snmp::Oid prefix{1, 3, 6, 1, 4, 1, kEnterpriseNumber, 1193};
  return prefix;
}

// Raising the last part from 1193 to 1194 gives the first name after the whole subtree.
snmp::Oid EndOfView() {
  snmp::Oid end = ViewPrefix();
  ++end.back();
  return end;
}

const std::array<ValueEntry, kValueCount>& ValueTable() { return kTable; }

snmp::Oid FullName(const ValueEntry& entry) {
  snmp::Oid name = ViewPrefix();
  name.insert(name.end(), entry.suffix.begin(), entry.suffix.end());
  return name;
}

// Finds the first row whose name is not below the requested one. A name past the last row matches
// nothing and gives noSuchName.
std::int32_t LookupBinding(snmp::VarBind& binding, std::uint8_t requestType, const ValueSource& source) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const snmp::Oid name = FullName(kTable[i]);
    const int order = snmp::CompareOids(binding.name, name);
    if (order > 0) continue;
    // The requested name lies before this row without matching one. GET and SET fail, while
    // GETNEXT takes this row: asked for prefix.1.2, it answers with prefix.1.2.1.0.
    if (order < 0) {
      if (requestType != pdu::kGetNext) return err::kNoSuchName;
      binding.name = name;
      return Answer(binding, kTable[i], pdu::kGet, source);
    }
    if (requestType != pdu::kGetNext) return Answer(binding, kTable[i], requestType, source);
    // An exact match on the last row has no successor, so GETNEXT ends here.
    if (i + 1 == kTable.size()) return err::kNoSuchName;
    binding.name = FullName(kTable[i + 1]);
    return Answer(binding, kTable[i + 1], pdu::kGet, source);
  }
  return err::kNoSuchName;
}

// Stops at the first binding that fails and reports its position counted from 1: a failure at
// bindings[2] gives index 3. Bindings before it have already been filled in.
void AnswerBindings(std::uint8_t requestType, snmp::VarBindList& bindings, std::int32_t& errorStatus,
                    std::int32_t& errorIndex, const ValueSource& source) {
  errorStatus = err::kNoError;
  errorIndex = 0;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    std::int32_t status = LookupBinding(bindings[i], requestType, source);
    // Running off the table is no error for GETNEXT. The name moves just past the view, so a walk
    // that reached prefix.1.8.4.0 sees that it has left the subtree, and the remaining bindings
    // are still answered.
    if (status == err::kNoSuchName && requestType == pdu::kGetNext) {
      status = err::kNoError;
      bindings[i].name = EndOfView();
    }
    errorStatus = status;
    if (status != err::kNoError) {
      errorIndex = static_cast<std::int32_t>(i + 1);
      return;
    }
  }
}

}  // namespace Tarsk::Snmp
