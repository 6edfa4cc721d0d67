// What a server connection takes from its client, by the connection's state.
#pragma once

#include <cstdint>

#include "platform/rpc/frame.h"
#include "platform/types.h"

namespace platform::rpc {

// Requests larger than this hold part of their user's share of the server's
// limits while they arrive.
inline constexpr std::uint32_t kLargeRequest = 65536;

// Decides on a frame whose header has just arrived: a bind of tens of bytes
// at any time; requests only once bound, up to `max_request_body`, and only
// while `reserve(length)` grants the memory they hold (0, or the status that
// refuses them). Every other frame refuses the stream. A request too large
// for the limit or refused its memory is skipped, to be answered with
// `skip_status`.
template <typename Reserve>
Admission AdmitInbound(const FrameHeader& h, bool bound, std::uint32_t max_request_body, Reserve&& reserve,
                       Status& skip_status) {
  if (h.type == FrameType::kBind) return h.length <= kMaxBindBody ? Admission::kTake : Admission::kRefuse;
  if (!bound || !IsRequest(h.type)) return Admission::kRefuse;
  if (h.length > max_request_body) {
    skip_status = platform::status::kRpcOutOfResources;
    return Admission::kSkip;
  }
  if (const Status refused = reserve(h.length); refused != platform::status::kSuccess) {
    skip_status = refused;
    return Admission::kSkip;
  }
  return Admission::kTake;
}

}  // namespace platform::rpc
