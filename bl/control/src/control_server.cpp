/*
 * Builds the control interface's dispatch table and ties the server's lifetime to it. Serve lets
 * each registrar add its handlers to one local Impl, then hands out the table.
 * ServeControlInterface moves those handlers, and the run-down, into wrappers that share ownership
 * of the server.
 */
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::Serve(rpc::InterfaceTable& table) {
  Impl impl;
  ServeControllers(impl);
  ServeTaskActions(impl);
  ServeTaskQueries(impl);
  ServeStoredTasks(impl);
  ServeStatus(impl);
  ServeSettings(impl);
  ServeStores(impl);
  ServeReports(impl);
  ServeExportImport(impl);
  ServeHostBlocking(impl);
  table = impl.Table();
}

}  // namespace Tarsk::BL::control_detail

namespace Tarsk::BL {

using control_detail::ControlServer;
namespace rpc = platform::rpc;

void ServeControlInterface(rpc::InterfaceTable& table, ControlManagers managers) {
  // The handlers keep the server, which keeps the managers' getters.
  auto server = std::make_shared<ControlServer>(std::move(managers));
  rpc::InterfaceTable served;
  server->Serve(served);
  table.id = served.id;
  table.major = served.major;
  table.minor = served.minor;
  table.procedures.resize(served.procedures.size());
  for (std::size_t n = 0; n < served.procedures.size(); ++n) {
    // A slot without a handler gets no wrapper, as a wrapper would make it look served and then
    // call an empty function.
    if (!served.procedures[n]) continue;
    table.procedures[n] = [server, handler = std::move(served.procedures[n])](rpc::Reader& in, rpc::Writer& out) {
      handler(in, out);
    };
  }
  table.rundown = [server, rundown = std::move(served.rundown)](void* user) { rundown(user); };
}

}  // namespace Tarsk::BL
