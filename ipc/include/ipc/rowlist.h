// Row lists returned to the control client.
//
// A procedure returns its rows as an array of fixed wire records (numbers and
// counted texts). A client wrapper turns that array into the caller's vector
// of row records: on a failing status it returns the status at once (some
// wrappers empty the caller's vector first, the others leave it as it was);
// otherwise it empties the vector, resizes it to the number of rows with
// default-constructed records and fills each from its wire record.
#pragma once

#include <cstdint>
#include <vector>

namespace Tarsk {

enum class RowListOnFailure {
  kKeep,   // a failure leaves the caller's vector as it was
  kClear,  // the vector is emptied before the status is looked at
};

// `fill(row, wire)` copies one wire record into a freshly default-constructed row.
template <typename Row, typename WireRow, typename Fill>
std::int16_t ReceiveRows(std::int16_t status, const std::vector<WireRow>& wire, std::vector<Row>& rows, Fill fill,
                         RowListOnFailure on_failure = RowListOnFailure::kKeep) {
  if (on_failure == RowListOnFailure::kClear) rows.clear();
  if (status != 0) return status;
  std::vector<Row> out(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) fill(out[i], wire[i]);
  rows = std::move(out);
  return 0;
}

}  // namespace Tarsk
