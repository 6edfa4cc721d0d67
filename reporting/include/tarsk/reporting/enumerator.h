// The reader of a snapshot of report rows. The rows were copied into a
// private in-memory table when the query ran, so an enumerator holds no lock
// on the report file and later writes do not disturb it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "quenta/opl/query.h"

namespace Tarsk::Rpt {

template <class R>
class Enumerator {
 public:
  virtual bool IsEof() const = 0;
  // Fills the record from the current row; past the end the persistence
  // layer's "eof cursor<R>".
  virtual void Read(R& record) = 0;
  virtual void Next() = 0;
  // Rows in the snapshot.
  virtual std::int32_t Count() const = 0;
  virtual ~Enumerator() = default;
};

template <class R>
class EnumeratorImpl final : public Enumerator<R> {
 public:
  EnumeratorImpl() = default;
  explicit EnumeratorImpl(Quenta::opl::cursor<R> cursor) : cursor_(std::move(cursor)) {}

  bool IsEof() const override { return cursor_.eof(); }
  void Read(R& record) override { cursor_.fetch(record); }
  void Next() override { cursor_.move_next(); }
  std::int32_t Count() const override {
    const std::uint64_t n = cursor_.count();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(n > kMax ? kMax : n);
  }

 private:
  Quenta::opl::cursor<R> cursor_;
};

template <class R>
using EnumeratorPtr = std::shared_ptr<Enumerator<R>>;

}  // namespace Tarsk::Rpt
