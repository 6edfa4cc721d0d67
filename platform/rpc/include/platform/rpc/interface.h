// Declaring an RPC interface once and getting both ends from it.
//
//   struct IEcho {
//     static constexpr platform::Uuid kId{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
//     static constexpr std::uint16_t kMajor = 1, kMinor = 0;
//     static constexpr std::uint32_t kProcedureCount = 2;
//     using Add = rpc::Procedure<IEcho, 0, std::int32_t, rpc::In<std::int32_t, std::int32_t>,
//                                rpc::Out<std::int32_t>>;
//     using Open = rpc::Procedure<IEcho, 1, std::int16_t, rpc::In<>, rpc::Out<rpc::ContextHandle>>;
//   };
//
// Client: `std::int32_t r = rpc::Call<IEcho::Add>(binding, 1, 2, sum);` passes the
// inputs in order, then the outputs by reference.
// Server: `rpc::Implementation<IEcho> impl; impl.On<IEcho::Add>(handler);` where
// the handler takes the inputs by const reference and the outputs by reference
// (a ContextHandle parameter becomes a ServerContext, an output Pipe<T> a
// PipeWriter<T>) and returns the result. A handler that throws
// Exception(status) fails the call with that status; outputs are then not sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"

namespace platform::rpc {

template <typename... T>
struct In {
  using Types = std::tuple<T...>;
};
template <typename... T>
struct Out {
  using Types = std::tuple<T...>;
};

template <typename Interface, std::uint32_t Number, typename Result, typename Ins = In<>, typename Outs = Out<>>
struct Procedure {
  using InterfaceType = Interface;
  using ResultType = Result;
  using InTypes = typename Ins::Types;
  using OutTypes = typename Outs::Types;
  static constexpr std::uint32_t kNumber = Number;
};

namespace detail {

// The type a server procedure sees for a declared parameter type.
template <typename T>
struct ServerSide {
  using type = T;
};
template <>
struct ServerSide<ContextHandle> {
  using type = ServerContext;
};
template <typename T>
struct ServerSide<Pipe<T>> {
  using type = PipeWriter<T>;
};

template <typename T>
struct IsPipe : std::false_type {};
template <typename T>
struct IsPipe<Pipe<T>> : std::true_type {
  using Element = T;
};

// Index of the output pipe among the outputs, or the number of outputs.
template <typename Tuple, std::size_t I = 0>
constexpr std::size_t PipeIndex() {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return I;
  } else if constexpr (IsPipe<std::tuple_element_t<I, Tuple>>::value) {
    return I;
  } else {
    return PipeIndex<Tuple, I + 1>();
  }
}

// An output takes the decoded value; a pipe keeps the caller's sink.
template <typename T>
void AssignOut(T& dst, T&& src) {
  dst = std::move(src);
}
template <typename T>
void AssignOut(Pipe<T>&, Pipe<T>&&) {}

template <typename Tuple>
struct ServerTuple;
template <typename... T>
struct ServerTuple<std::tuple<T...>> {
  using type = std::tuple<typename ServerSide<T>::type...>;
};

template <typename Proc, typename ArgTuple, std::size_t... I>
void EncodeInputs(Writer& w, const ArgTuple& args, std::index_sequence<I...>) {
  using Ins = typename Proc::InTypes;
  (Encode<std::tuple_element_t<I, Ins>>(w, std::get<I>(args)), ...);
}

template <typename Proc, std::size_t Offset, typename ArgTuple, std::size_t... I>
void DecodeOutputs(Reader& r, ArgTuple& args, std::index_sequence<I...>) {
  using Outs = typename Proc::OutTypes;
  // Decode into temporaries first so a failure leaves the caller's values alone.
  std::tuple<std::tuple_element_t<I, Outs>...> values;
  (Decode(r, std::get<I>(values)), ...);
  r.ExpectEnd();
  (AssignOut(std::get<Offset + I>(args), std::move(std::get<I>(values))), ...);
}

template <typename Handler, typename InTuple, typename OutTuple, std::size_t... I, std::size_t... J>
decltype(auto) Apply(Handler& h, const InTuple& ins, OutTuple& outs, std::index_sequence<I...>,
                     std::index_sequence<J...>) {
  return h(std::get<I>(ins)..., std::get<J>(outs)...);
}

}  // namespace detail

namespace detail {
template <typename Proc, typename... Args>
typename Proc::ResultType CallCarrying(BindingHandle binding, int descriptor, Args&&... args) {
  using Interface = typename Proc::InterfaceType;
  using Result = typename Proc::ResultType;
  constexpr std::size_t kIns = std::tuple_size_v<typename Proc::InTypes>;
  constexpr std::size_t kOuts = std::tuple_size_v<typename Proc::OutTypes>;
  static_assert(sizeof...(Args) == kIns + kOuts, "inputs first, then every output");
  auto refs = std::forward_as_tuple(args...);
  Writer w;
  try {
    detail::EncodeInputs<Proc>(w, refs, std::make_index_sequence<kIns>{});
  } catch (const std::exception&) {
    // A value that cannot travel (a text with characters beyond U+10FFFF, a
    // count above 32 bits): the call never leaves.
    throw Exception(platform::status::kInvalidParameter);
  }
  constexpr std::size_t kPipe = detail::PipeIndex<typename Proc::OutTypes>();
  detail::ChunkSink sink;
  if constexpr (kPipe < kOuts) {
    using PipeType = std::tuple_element_t<kPipe, typename Proc::OutTypes>;
    using Element = typename detail::IsPipe<PipeType>::Element;
    auto& pipe = std::get<kIns + kPipe>(refs);
    sink = [&pipe](const Bytes& chunk) {
      Reader r(chunk);
      std::vector<Element> values;
      Decode(r, values);
      r.ExpectEnd();
      if (pipe.push) pipe.push(values);
    };
  }
  const Bytes reply = detail::Invoke(binding, Interface::kId, Interface::kMajor, Interface::kMinor, Proc::kNumber,
                                     w.buf(), sink ? &sink : nullptr, descriptor);
  Reader r(reply);
  try {
    if constexpr (std::is_void_v<Result>) {
      detail::DecodeOutputs<Proc, kIns>(r, refs, std::make_index_sequence<kOuts>{});
    } else {
      Result result{};
      Decode(r, result);
      detail::DecodeOutputs<Proc, kIns>(r, refs, std::make_index_sequence<kOuts>{});
      return result;
    }
  } catch (const DecodeError&) {
    throw Exception(platform::status::kRpcXBadStubData);
  }
}
}  // namespace detail

// Calls a procedure on a binding. Throws Exception on a failed call.
template <typename Proc, typename... Args>
typename Proc::ResultType Call(BindingHandle binding, Args&&... args) {
  return detail::CallCarrying<Proc>(binding, -1, std::forward<Args>(args)...);
}

// The same call carrying an open descriptor (a duplicate of `descriptor`;
// the caller keeps its own), which the procedure takes with
// TakeCallDescriptor. A server too old to take descriptors fails the call.
template <typename Proc, typename... Args>
typename Proc::ResultType CallWithDescriptor(BindingHandle binding, int descriptor, Args&&... args) {
  if (descriptor < 0) throw Exception(platform::status::kInvalidParameter);
  return detail::CallCarrying<Proc>(binding, descriptor, std::forward<Args>(args)...);
}

// The server side of an interface: one handler per procedure.
template <typename Interface>
class Implementation {
 public:
  Implementation() {
    table_.id = Interface::kId;
    table_.major = Interface::kMajor;
    table_.minor = Interface::kMinor;
    table_.procedures.resize(Interface::kProcedureCount);
  }

  template <typename Proc, typename Handler>
  Implementation& On(Handler handler) {
    static_assert(std::is_same_v<typename Proc::InterfaceType, Interface>);
    static_assert(Proc::kNumber < Interface::kProcedureCount);
    table_.procedures[Proc::kNumber] = [handler = std::move(handler)](Reader& in, Writer& out) mutable {
      using Ins = typename detail::ServerTuple<typename Proc::InTypes>::type;
      using Outs = typename detail::ServerTuple<typename Proc::OutTypes>::type;
      using Result = typename detail::ServerSide<typename Proc::ResultType>::type;
      Ins ins{};
      std::apply([&](auto&... v) { (Decode(in, v), ...); }, ins);
      in.ExpectEnd();
      Outs outs{};
      constexpr auto kI = std::make_index_sequence<std::tuple_size_v<Ins>>{};
      constexpr auto kJ = std::make_index_sequence<std::tuple_size_v<Outs>>{};
      if constexpr (std::is_void_v<Result>) {
        detail::Apply(handler, ins, outs, kI, kJ);
      } else {
        const Result result = detail::Apply(handler, ins, outs, kI, kJ);
        Encode(out, result);
      }
      std::apply([&](const auto&... v) { (Encode(out, v), ...); }, outs);
    };
    return *this;
  }

  // Runs on every context still held by a client that went away.
  Implementation& Rundown(std::function<void(void*)> rundown) {
    table_.rundown = std::move(rundown);
    return *this;
  }

  const InterfaceTable& Table() const { return table_; }

 private:
  InterfaceTable table_;
};

}  // namespace platform::rpc
