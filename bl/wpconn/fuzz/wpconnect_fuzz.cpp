// The worker-connection interface's decoding and routines on arbitrary
// argument bytes: the first byte picks the procedure, the rest are its
// encoded arguments. The caller is a registered worker with pid 1, so a
// well-formed call reaches the routine. Nothing may crash; a malformed call
// fails with its status and is dropped alone.
#include <cstddef>
#include <cstdint>

#include "../tests/wpconn_doubles.h"
#include "platform/rpc/interface.h"
#include "tarsk/bl/wpconnectserver.h"

namespace {

struct World {
  wpconntest::FakeRegistry registry;
  wpconntest::FakeRestoreStore restore;
  wpconntest::FakeEnvironment environment;
  platform::rpc::PeerIdentity caller{0, 0, 1, {}, 0};
  World() {
    registry.AddStarted(1, 0);
    registry.RegisterWP(1, L"");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Fresh doubles and source per input: what one input stores or queues
  // does not pile up (events are queued only, never routed here).
  World world;
  Tarsk::BL::WPEventSource events;
  Tarsk::BL::WorkerConnectionServer server(world.registry, events, world.restore, world.environment,
                                           [&world] { return &world.caller; });
  const platform::rpc::InterfaceTable table = server.Table();
  const std::size_t procnum = data[0] % (table.procedures.size() + 1);
  if (procnum >= table.procedures.size() || !table.procedures[procnum]) return 0;
  platform::rpc::Reader in(data + 1, size - 1);
  platform::rpc::Writer out;
  try {
    table.procedures[procnum](in, out);
  } catch (const platform::rpc::DecodeError&) {
  } catch (const platform::rpc::Exception&) {
  }
  return 0;
}
