// A client of the settings procedures in a process of its own, for the tests
// that need a caller other than the service's user:
//   settings_test_client <uid>
// becomes <uid> and prints one line per call, "<call> <status>" ("<call> rpc
// <code>" when the call itself failed):
//   getapp, setapp (section 1 with SelfRecoveryAttempts 3), getpolicy (type
//   1), setpolicy (type 1, enforcing nothing) and removepolicy (the same),
//   settemplate, gettemplates and removetemplate (type 8193, "client"),
//   getrights ("<status> flags=<flags>"), setrights (an empty text, which
//   changes nothing), publickey, privatekey, export (everything but the
//   user permissions), exportrights (everything), importsections (the
//   sections of a document that is no document) and importtasks (its tasks).
//   settings_test_client <uid> large
// sends instead one blob of 15 MB (an array of three million booleans)
// where each procedure below takes a settings blob, and prints their
// statuses the same way: export and import (as the options), importdocument
// (as the document: 15 MB of XML), setapp, setpolicy, settasksettings,
// setschedule, tasksinfo and temporarytask.
//   settings_test_client <uid> text <connections> <rounds>
// sends at once, each on a connection of its own, <connections> requests of
// GetTaskReportCount (procedure 52) whose condition is a text of 16 MiB, as
// large as a request may be, each <rounds> times in a row, and prints
// "reportcount <status>" for each status the service answered, the call's
// own (9 without the right) or the run-time's that refused it.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/control_interface.h"
#include "platform/fd.h"
#include "platform/rpc/frame.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/task_settings_ser.h"

namespace {

namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Run(const char* name, const std::function<std::string()>& call) {
  try {
    Say(std::string(name) + " " + call());
  } catch (const Tarsk::RpcError& e) {
    Say(std::string(name) + " rpc " + std::to_string(e.code()));
  } catch (const platform::rpc::Exception& e) {
    Say(std::string(name) + " rpc " + std::to_string(e.status()));
  }
}

void Run(const char* name, const std::function<std::uint16_t()>& call) {
  Run(name, std::function<std::string()>([&] { return std::to_string(call()); }));
}

// 15 MB of binary form, which decodes to a tree of some 100 MB.
std::vector<std::uint8_t> LargeBlob() {
  constexpr std::uint32_t kSlots = 3'000'000;
  const auto container = tree::CreateContainer();
  const auto array = container->CreateArray(Quenta::Serialization::Tag{1, L"flags"}, kSlots);
  for (std::uint32_t i = 0; i < kSlots; ++i) array->Set(i, true);
  return tree::ToBinary(*container);
}

void SendLarge(Tarsk::BLProxyForController& proxy) {
  namespace rpc = platform::rpc;
  using I = Tarsk::Rpc::IRpcBLControl;
  const std::vector<std::uint8_t> blob = LargeBlob();
  const platform::Uuid none;
  std::vector<std::uint8_t> out, results;
  Run("export", [&] { return rpc::Call<I::ExportSettings>(proxy.binding(), blob, out, results); });
  Run("import", [&] { return rpc::Call<I::ImportSettings>(proxy.binding(), blob, std::vector<std::uint8_t>{'x'}, results); });
  Run("importdocument", [&] {
    // 15 MB of empty elements: some 240 MB of document nodes.
    std::string text = "<a>";
    while (text.size() < 15'000'000) text += "<b/>";
    text += "</a>";
    S::ImportExportResults got;
    return proxy.ImportSettings(S::ImportExportOptions{}, std::vector<std::uint8_t>(text.begin(), text.end()), got);
  });
  Run("setapp", [&] { return rpc::Call<I::SetAppSettings>(proxy.binding(), Tarsk::kBLSettingsSection, blob); });
  Run("setpolicy", [&] { return rpc::Call<I::SetPolicy>(proxy.binding(), S::kBLPolicyType, blob); });
  Run("settasksettings", [&] { return rpc::Call<I::SetTaskSettings>(proxy.binding(), none, 8193, blob); });
  Run("setschedule", [&] { return rpc::Call<I::SetTaskSchedule>(proxy.binding(), none, blob); });
  Run("tasksinfo", [&] { return rpc::Call<I::GetTasksInfo>(proxy.binding(), blob, out); });
  platform::Uuid rtid;
  Run("temporarytask", [&] {
    return rpc::Call<I::PrepareTemporaryTaskStart>(proxy.binding(), 8193, std::wstring(L"large"), std::wstring(), blob,
                                                   rtid);
  });
}

// One whole frame: its header and `body`.
platform::rpc::Bytes Frame(platform::rpc::FrameType type, const platform::rpc::Bytes& body) {
  const auto head = platform::rpc::EncodeFrameHeader(type, static_cast<std::uint32_t>(body.size()), 1);
  platform::rpc::Bytes frame(head.size() + body.size());
  std::copy(head.begin(), head.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return frame;
}

// Sends `frame` `rounds` times, one after the other, on a connection of its
// own, bound as the service's clients bind; `say` gets each reply's status,
// or -1 when the connection failed (and nothing more is sent).
void SendRequests(const std::string& path, const platform::rpc::Bytes& frame, int rounds,
                  const std::function<void(int)>& say) {
  namespace rpc = platform::rpc;
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return say(-1);
  rpc::BindBody bind;
  bind.association = platform::Uuid::Create();
  bind.authn_level = rpc::authn::kLevelPktPrivacy;
  bind.authn_service = rpc::authn::kServiceWinNt;
  rpc::Writer body;
  rpc::Encode(body, bind);
  // A reply's status: the run-time's that leads its body, or when that is
  // 0 the procedure's 16-bit result behind it.
  auto status = [&]() -> int {
    std::uint8_t head[rpc::kFrameHeaderSize] = {};
    if (::recv(fd.get(), head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) return -1;
    const auto header = rpc::DecodeFrameHeader(head);
    if (!header || header->length < 4 || header->length > 64) return -1;
    rpc::Bytes reply(header->length);
    if (::recv(fd.get(), reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) return -1;
    rpc::Reader r(reply);
    const auto run_time = static_cast<int>(r.GetU32());
    return run_time != 0 || r.remaining() < 2 ? run_time : static_cast<std::int16_t>(r.GetU16());
  };
  auto send = [&](const rpc::Bytes& bytes) {
    return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  if (!send(Frame(rpc::FrameType::kBind, body.buf())) || status() != 0) return say(-1);
  for (int i = 0; i < rounds; ++i) {
    const int got = send(frame) ? status() : -1;
    say(got);
    if (got < 0) return;
  }
}

// GetTaskReportCount with a 16 MiB condition, `rounds` times on each of
// `connections` connections at once. One request's bytes serve every
// connection, so that this client holds no more than them.
void SendLargeTexts(int connections, int rounds) {
  namespace rpc = platform::rpc;
  using I = Tarsk::Rpc::IRpcBLControl;
  std::string path;
  if (rpc::EndpointPath(L"norva_tarsk_bl", path) != 0) return Say("no endpoint");
  rpc::Writer body;
  rpc::Encode(body, rpc::RequestHead{I::kId, I::kMajor, I::kMinor, I::GetTaskReportCount::kNumber, {}});
  constexpr std::size_t kRequest = 16u << 20;  // the largest a request may be
  const std::size_t units = (kRequest - body.buf().size() - 4) / 2;
  body.PutCount(units);
  body.buf().resize(body.buf().size() + 2 * units, 'x');
  const rpc::Bytes frame = Frame(rpc::FrameType::kRequest, body.buf());
  std::mutex mu;
  auto say = [&mu](int got) {
    std::lock_guard lock(mu);
    Say(got < 0 ? std::string("reportcount failed") : "reportcount " + std::to_string(got));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) threads.emplace_back([&] { SendRequests(path, frame, rounds, say); });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (!(argc == 2 || (argc == 3 && mode == "large") || (argc == 5 && mode == "text"))) {
    Say("usage: settings_test_client <uid> [large | text <connections> <rounds>]");
    return 2;
  }
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
    Say("cannot become " + std::string(argv[1]));
    return 1;
  }
  if (mode == "text") {
    SendLargeTexts(std::atoi(argv[3]), std::atoi(argv[4]));
    Say("done");
    return 0;
  }
  try {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    if (argc == 3) {
      SendLarge(proxy);
      Say("done");
      return 0;
    }
    std::vector<std::uint8_t> bytes;
    Run("getapp", [&] { return proxy.GetAppSettings(Tarsk::kBLSettingsSection, bytes); });
    S::BLSettings bl;
    bl.SelfRecoveryAttempts.value = 3;
    const S::AppSettingsHolder<S::BLSettings> settings(bl);
    auto container = tree::CreateContainer();
    settings.SaveFull(*container);
    Run("setapp", [&] { return proxy.SetAppSettings(Tarsk::kBLSettingsSection, tree::ToBinary(*container)); });
    Run("getpolicy", [&] { return proxy.GetPolicy(S::kBLPolicyType, bytes); });
    const S::PolicyHolder<S::BLPolicy> policy;
    container = tree::CreateContainer();
    policy.Save(*container);
    Run("setpolicy", [&] { return proxy.SetPolicy(S::kBLPolicyType, tree::ToBinary(*container)); });
    Run("removepolicy", [&] { return proxy.RemovePolicy(S::kBLPolicyType); });
    S::TaskSettingsTemplate templ;
    templ.type = 8193;
    templ.name = L"client";
    container = tree::CreateContainer();
    S::SaveRecord(S::ScanSettings{}, *container, S::Form::kValues);
    templ.settings = tree::ToBinary(*container);
    Run("settemplate", [&] { return proxy.SaveTaskSettingsTemplate(templ); });
    std::vector<std::shared_ptr<S::TaskSettingsTemplate>> templates;
    Run("gettemplates", [&] { return proxy.GetAllTaskSettingsTemplate(8193, templates); });
    Run("removetemplate", [&] { return proxy.RemoveTaskSettingsTemplate(8193, L"client"); });
    Run("getrights", std::function<std::string()>([&] {
          std::uint32_t flags = 0;
          const std::uint16_t status = proxy.GetUserRights(bytes, flags);
          return std::to_string(status) + (status == 0 ? " flags=" + std::to_string(flags) : "");
        }));
    Run("setrights", [&] { return proxy.SetUserRights({}); });
    Run("publickey", [&] { return proxy.GetPublicCryptoKeyForSettings(bytes); });
    Run("privatekey", [&] { return proxy.GetPrivateCryptoKeyForSettingsProtected(bytes); });
    S::ImportExportOptions options;
    S::ImportExportResults results;
    options.UserPermissions = false;
    Run("export", [&] { return proxy.ExportSettings(options, bytes, results); });
    options.UserPermissions = true;
    Run("exportrights", [&] { return proxy.ExportSettings(options, bytes, results); });
    S::ImportExportOptions sections;
    sections.AllTasks = sections.AllTemplates = sections.UserPermissions = false;
    const std::vector<std::uint8_t> junk{'x'};
    Run("importsections", [&] { return proxy.ImportSettings(sections, junk, results); });
    S::ImportExportOptions tasks = sections;
    tasks.AllAppSettings = false;
    tasks.Tasks.push_back(platform::Uuid::Create());
    Run("importtasks", [&] { return proxy.ImportSettings(tasks, junk, results); });
  } catch (const Tarsk::RpcError& e) {
    Say("rpc error " + std::to_string(e.code()));
  }
  Say("done");
  return 0;
}
