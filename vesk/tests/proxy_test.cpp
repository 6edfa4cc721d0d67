// The interceptor between a host and the JScript engine: where texts are
// checked, what a verdict does, what fails open, the hook of eval, the site
// wrapper and the registration over the engine classes. The dispatcher is a
// stand-in: in the test process for the checks, on the object layer for the
// wire and for whole runs of the script host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "../src/global_object.h"
#include "../src/site_wrapper.h"
#include "ipc/script_dispatcher.h"
#include "platform/testing/child_process.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/temp_dir.h"
#include "vesk/engine_proxy.h"
#include "vesk/module.h"
#include "platform/com.h"
#include "platform/lock_file.h"
#include "platform/registry.h"
#include "platform/scripting/test_host.h"
#include "platform/text.h"

namespace {

namespace ps = platform::scripting;
namespace pst = platform::scripting::testing;
namespace hresult = platform::hresult;
namespace reg = platform::registry;
namespace com = platform::com;
using norvascr::CRookJavaScript;
using platform::HResult;
using platform::Uuid;

constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);
constexpr HResult kDisconnected = static_cast<HResult>(0x80010108u);

// Denies every text that holds "EVIL".
std::int32_t VerdictOf(const std::wstring& text) {
  return text.find(L"EVIL") != std::wstring::npos ? norvascr::kScriptDeny : norvascr::kScriptAllow;
}

// The dispatcher in the test process.
struct FakeDispatcherState {
  HResult create = hresult::kOk;
  HResult ready_hr = hresult::kOk;
  platform::oleaut::VariantBool ready = platform::oleaut::VARIANT_TRUE;
  HResult check_hr = hresult::kOk;
  std::function<std::int32_t(const std::wstring&)> verdict = VerdictOf;
  bool connected = true;
  int created = 0;
  // What the server has become when the next session is made (once).
  std::function<void(FakeDispatcherState&)> next_server;
  std::vector<norvascr::RequestInfo> requests;  // scriptCode cleared
  std::vector<std::wstring> texts;
};

// The server of the sessions made so far tears them down: each call fails
// and the session says so.
void ServerGone(FakeDispatcherState& s) {
  s.ready = 0;
  s.ready_hr = kDisconnected;
  s.connected = false;
}

class FakeDispatcher final : public norvascr::ScriptDispatcher {
 public:
  explicit FakeDispatcher(FakeDispatcherState& state) : state_(state) {}
  HResult IsReady(platform::oleaut::VariantBool* ready) override {
    *ready = state_.ready;
    return state_.ready_hr;
  }
  HResult CheckScript(const norvascr::RequestInfo& info, std::int32_t* result) override {
    const std::wstring text = info.scriptCode ? *info.scriptCode : L"";
    state_.texts.push_back(text);
    state_.requests.push_back(info);
    state_.requests.back().scriptCode = nullptr;
    if (hresult::Failed(state_.check_hr)) return state_.check_hr;
    *result = state_.verdict(text);
    return hresult::kOk;
  }
  bool Connected() const override { return state_.connected; }

 private:
  FakeDispatcherState& state_;
};

class Interceptor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_CONFIG_DIR", dir_.path().c_str(), 1);
    ::setenv("NORVA_RPC_DIR", dir_.path().c_str(), 1);
    ::setenv("NORVA_SCRIPT_ENGINE_DIR", std::filesystem::path(JSCRIPT_MODULE).parent_path().c_str(), 1);
    norvascr::ActiveDispatcherFactory() = [this](std::shared_ptr<norvascr::ScriptDispatcher>& out) {
      ++state_.created;
      if (state_.next_server) std::exchange(state_.next_server, nullptr)(state_);
      if (hresult::Failed(state_.create)) return state_.create;
      out = std::make_shared<FakeDispatcher>(state_);
      return hresult::kOk;
    };
  }
  void TearDown() override {
    if (proxy_) proxy_->Close();
    norvascr::ActiveDispatcherFactory() = norvascr::CreateDispatcherThroughCom;
  }

  // A proxy with the test site and the WScript item, not yet started.
  void MakeProxy() {
    ASSERT_EQ(CRookJavaScript::Create(proxy_), hresult::kOk);
    ASSERT_EQ(proxy_->SetScriptSite(site_), hresult::kOk);
    ASSERT_EQ(proxy_->InitNew(), hresult::kOk);
    ASSERT_EQ(proxy_->AddNamedItem(L"WScript", ps::kItemIsVisible), hresult::kOk);
  }
  HResult Parse(const std::wstring& code) {
    return proxy_->ParseScriptText(code, std::nullopt, nullptr, std::nullopt, 0, 0, ps::kTextIsVisible, nullptr,
                                   nullptr);
  }
  ps::ScriptState State() {
    ps::ScriptState state = ps::kStateUninitialized;
    proxy_->GetScriptState(&state);
    return state;
  }
  const std::vector<std::wstring>& Lines() const { return site_->wscript->lines; }
  void ExpectDenyReported(std::size_t count = 1) {
    ASSERT_EQ(site_->errors.size(), count);
    const pst::ReportedError& e = site_->errors.back();
    EXPECT_EQ(e.info.source, std::wstring(L"Execution of the Script blocked"));
    EXPECT_EQ(e.info.description, std::wstring(L"Virus found"));
    EXPECT_EQ(e.info.scode, hresult::kFail);
    EXPECT_EQ(e.line, 0u);
    EXPECT_EQ(e.position, 0);
    EXPECT_EQ(e.line_text, L"blah-blah-blah");
  }

  platform::testing::TempDir dir_{"norvascr"};
  FakeDispatcherState state_;
  std::shared_ptr<pst::TestSite> site_ = std::make_shared<pst::TestSite>();
  std::shared_ptr<CRookJavaScript> proxy_;
};

TEST_F(Interceptor, TextsParsedBeforeTheStartAreCheckedInOrderAndTheFirstDenialStopsThem) {
  MakeProxy();
  ASSERT_EQ(Parse(L"WScript.Echo('EVIL one');"), hresult::kOk);
  ASSERT_EQ(Parse(L"WScript.Echo('two');"), hresult::kOk);
  EXPECT_EQ(proxy_->pendingCount(), 2u);
  EXPECT_TRUE(state_.texts.empty());

  EXPECT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(state_.texts, std::vector<std::wstring>{L"WScript.Echo('EVIL one');"});
  ExpectDenyReported();
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(proxy_->pendingCount(), 0u);
  EXPECT_EQ(State(), ps::kStateClosed);
}

TEST_F(Interceptor, AllowedTextsRunAndAStateChangeWithNothingPendingChecksNothing) {
  MakeProxy();
  ASSERT_EQ(Parse(L"WScript.Echo('one');"), hresult::kOk);
  ASSERT_EQ(Parse(L"WScript.Echo('two');"), hresult::kOk);
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(state_.texts, (std::vector<std::wstring>{L"WScript.Echo('one');", L"WScript.Echo('two');"}));
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"one", L"two"}));
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateConnected), hresult::kOk);
  EXPECT_EQ(state_.texts.size(), 2u);
  EXPECT_EQ(state_.created, 1);  // one dispatcher for the proxy's life

  // In a running engine a text is checked at once.
  ASSERT_EQ(Parse(L"WScript.Echo('three');"), hresult::kOk);
  EXPECT_EQ(Lines().back(), L"three");
  EXPECT_EQ(state_.texts.back(), L"WScript.Echo('three');");

  // The request says who runs the script and where it comes from.
  const norvascr::RequestInfo& request = state_.requests.back();
  EXPECT_EQ(request.procName, L"norvascr_tests");
  EXPECT_EQ(request.procId, static_cast<std::int32_t>(::getpid()));
  EXPECT_EQ(request.langName, L"JScript");
  EXPECT_EQ(request.Url, L"/scripts/test.js");
  EXPECT_EQ(request.compName, proxy_->computerName());
  EXPECT_NE(request.userName.find(L'\\'), std::wstring::npos) << platform::text::ToUtf8(request.userName);
  EXPECT_NE(request.compName, L"localhost");
}

TEST_F(Interceptor, ADeniedTextInARunningEngineIsReportedFirstAndThenMeetsTheClosedEngine) {
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL');"), hresult::kUnexpected);  // the closed engine's answer
  ExpectDenyReported();
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(State(), ps::kStateClosed);
}

TEST_F(Interceptor, ScriptletsAreCheckedWhateverTheStateAndProceduresNever) {
  MakeProxy();
  ps::ExcepInfo excep;
  ps::Bstr name;
  EXPECT_EQ(proxy_->AddScriptlet(std::nullopt, L"EVIL()", L"item", std::nullopt, L"onclick", std::nullopt, 0, 0, 0,
                                 &name, &excep),
            hresult::kFail);
  EXPECT_EQ(excep.source, std::wstring(L"Execution of the Script blocked"));
  EXPECT_EQ(excep.description, std::wstring(L"Virus found"));
  EXPECT_EQ(excep.scode, hresult::kFail);
  ExpectDenyReported();
  ASSERT_EQ(state_.texts.size(), 1u);

  // A null text goes to the engine unchecked (which has no scriptlets).
  proxy_->Close();
  proxy_.reset();
  site_ = std::make_shared<pst::TestSite>();
  MakeProxy();
  EXPECT_EQ(proxy_->AddScriptlet(std::nullopt, std::nullopt, L"item", std::nullopt, L"onclick", std::nullopt, 0, 0, 0,
                                 &name, nullptr),
            hresult::kNotImpl);
  EXPECT_EQ(state_.texts.size(), 1u);

  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  ps::ObjectRef procedure;
  EXPECT_EQ(proxy_->ParseProcedureText(L"return 'EVIL';", std::nullopt, L"f", std::nullopt, nullptr, std::nullopt, 0, 0,
                                       0, &procedure),
            hresult::kOk);
  EXPECT_TRUE(procedure);
  EXPECT_EQ(state_.texts.size(), 1u);
}

TEST_F(Interceptor, EvalTextsAreCheckedBeforeTheEngineEvaluatesThem) {
  struct Case {
    const wchar_t* script;
    std::vector<std::wstring> lines;
    std::vector<std::wstring> eval_checks;  // texts checked besides the script itself
    bool denied;
  } cases[] = {
      {L"WScript.Echo(eval('1+2'));", {L"3"}, {L"1+2"}, false},
      {L"WScript.Echo(eval(42), typeof eval());", {L"42 undefined"}, {L"42"}, false},
      // Values that are no text come back as they are, unchecked.
      {L"WScript.Echo(String(eval(null)), eval(true), typeof eval({}));", {L"null -1 object"}, {}, false},
      {L"try { eval('(('); } catch (e) { WScript.Echo('caught'); }", {L"caught"}, {L"(("}, false},
      {L"WScript.Echo('before'); var r = eval('EVIL'); WScript.Echo('after', r);", {L"before"}, {L"EVIL"}, true},
      // The Function constructor compiles text too: called or with new, its
      // parameters and body are checked as the source it compiles.
      {L"var f = new Function('a', 'b', 'return a + b'); WScript.Echo(f(1, 2));",
       {L"3"},
       {L"function anonymous(a,b\n) {\nreturn a + b\n}"},
       false},
      {L"WScript.Echo(Function('return 7')());", {L"7"}, {L"function anonymous(\n) {\nreturn 7\n}"}, false},
      {L"WScript.Echo('before'); var f = new Function('EV' + 'IL()'); WScript.Echo('after');",
       {L"before"},
       {L"function anonymous(\n) {\nEVIL()\n}"},
       true},
      // What is not a construction still reaches the engine's own Function.
      {L"WScript.Echo((function () {}) instanceof Function, typeof Function.prototype.call);",
       {L"-1 function"},
       {},
       false},
  };
  for (const Case& c : cases) {
    state_ = FakeDispatcherState{};
    site_ = std::make_shared<pst::TestSite>();
    // The script text itself passes: only eval's texts are judged here.
    state_.verdict = [&c](const std::wstring& text) {
      return text == c.script ? norvascr::kScriptAllow : VerdictOf(text);
    };
    MakeProxy();
    ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
    Parse(c.script);
    std::vector<std::wstring> expected_checks{c.script};
    expected_checks.insert(expected_checks.end(), c.eval_checks.begin(), c.eval_checks.end());
    EXPECT_EQ(state_.texts, expected_checks) << platform::text::ToUtf8(c.script);
    EXPECT_EQ(Lines(), c.lines) << platform::text::ToUtf8(c.script);
    if (c.denied) {
      ExpectDenyReported();
    } else {
      EXPECT_TRUE(site_->errors.empty()) << platform::text::ToUtf8(c.script);
    }
    proxy_->Close();
  }
}

// With checking off a script runs; one that cannot be checked while checking
// is on is blocked, unless the setting lets it run.
TEST_F(Interceptor, ScriptsRunWithCheckingOffAndAreBlockedWhenTheyCannotBeChecked) {
  struct Case {
    const char* name;
    std::function<void(FakeDispatcherState&)> setup;
    bool blocked;  // when the setting is absent
    int created;   // dispatchers made for two checks that run
  } cases[] = {
      {"not registered", [](FakeDispatcherState& s) { s.create = kClassNotRegistered; }, false, 2},
      {"nothing serves it", [](FakeDispatcherState& s) { s.create = com::hr::kServerExecFailure; }, false, 2},
      {"no checker",
       [](FakeDispatcherState& s) {
         s.ready = platform::oleaut::VARIANT_FALSE;
         s.ready_hr = hresult::kFalse;
       },
       false, 1},
      {"unknown verdict", [](FakeDispatcherState& s) { s.verdict = [](const std::wstring&) { return 3; }; }, false, 1},
      {"the connection is refused (the account's limit)",
       [](FakeDispatcherState& s) { s.create = com::hr::FromStatus(platform::status::kRpcServerTooBusy); }, true, 2},
      {"IsReady fails, still connected",
       [](FakeDispatcherState& s) {
         s.ready = 0;
         s.ready_hr = hresult::kFail;
       },
       true, 1},
      // The server took the connection: it is there.
      {"its server tears the new session down at once", ServerGone, true, 2},
      {"CheckScript fails", [](FakeDispatcherState& s) { s.check_hr = kDisconnected; }, true, 1},
      {"the text is too large for the dispatcher",
       [](FakeDispatcherState& s) { s.check_hr = com::hr::FromStatus(platform::status::kRpcOutOfResources); }, true, 1},
  };
  const std::wstring key = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\ScriptChecking";
  for (const bool run_unchecked : {false, true}) {
    if (run_unchecked) {
      ASSERT_TRUE(reg::Registry().SetValue(key, L"RunUncheckedScripts", reg::Value::Dword(1)));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (run_unchecked ? ", the setting lets it run" : ""));
      state_ = FakeDispatcherState{};
      c.setup(state_);
      site_ = std::make_shared<pst::TestSite>();
      MakeProxy();
      ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
      if (c.blocked && !run_unchecked) {
        EXPECT_EQ(Parse(L"WScript.Echo('clean 1');"), hresult::kUnexpected);
        EXPECT_TRUE(Lines().empty());
        ASSERT_EQ(site_->errors.size(), 1u);
        EXPECT_EQ(site_->errors[0].info.source, std::wstring(L"Execution of the Script blocked"));
        EXPECT_EQ(site_->errors[0].info.description, std::wstring(L"The script could not be checked"));
        EXPECT_EQ(State(), ps::kStateClosed);
      } else {
        EXPECT_EQ(Parse(L"WScript.Echo('EVIL 1');"), hresult::kOk);
        EXPECT_EQ(Parse(L"WScript.Echo('EVIL 2');"), hresult::kOk);
        EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"EVIL 1", L"EVIL 2"}));
        EXPECT_TRUE(site_->errors.empty());
        EXPECT_EQ(state_.created, c.created);
      }
      proxy_->Close();
    }
  }
  // A scriptlet that cannot be checked is refused with the reason.
  ASSERT_TRUE(reg::Registry().SetValue(key, L"RunUncheckedScripts", reg::Value::Dword(0)));
  state_ = FakeDispatcherState{};
  state_.check_hr = kDisconnected;
  site_ = std::make_shared<pst::TestSite>();
  MakeProxy();
  ps::ExcepInfo excep;
  EXPECT_EQ(proxy_->AddScriptlet(std::nullopt, std::wstring(L"WScript.Echo('x');"), L"WScript", std::nullopt, L"onload",
                                 std::nullopt, 0, 0, 0, nullptr, &excep),
            hresult::kFail);
  EXPECT_EQ(excep.description, std::wstring(L"The script could not be checked"));
}

// A kept session that its server tore down (gone, or started again) is made
// again once: checking is off only when no server is there for that new
// session; one that is there and refuses or fails it cannot check the text.
TEST_F(Interceptor, ASessionItsServerToreDownIsMadeAgainOnceBeforeCheckingCountsAsOff) {
  enum Outcome { kRuns, kNotChecked, kChecked };
  const HResult busy = com::hr::FromStatus(platform::status::kRpcServerTooBusy);
  struct Case {
    const char* name;
    std::function<void(FakeDispatcherState&)> next_server;
    Outcome outcome;  // when the setting is absent
  } cases[] = {
      {"gone and cannot be started", [](FakeDispatcherState& s) { s.create = com::hr::kServerExecFailure; }, kRuns},
      {"gone and no longer registered", [](FakeDispatcherState& s) { s.create = kClassNotRegistered; }, kRuns},
      {"back",
       [](FakeDispatcherState& s) {
         s.ready = platform::oleaut::VARIANT_TRUE;
         s.ready_hr = hresult::kOk;
         s.connected = true;
       },
       kChecked},
      {"back, refusing the connection", [busy](FakeDispatcherState& s) { s.create = busy; }, kNotChecked},
      {"back, refusing the call",
       [busy](FakeDispatcherState& s) {
         s.connected = true;
         s.ready_hr = busy;
       },
       kNotChecked},
      {"back, failing the call and the session", [](FakeDispatcherState&) {}, kNotChecked},
  };
  const std::wstring key = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\ScriptChecking";
  for (const bool run_unchecked : {false, true}) {
    ASSERT_TRUE(reg::Registry().SetValue(key, L"RunUncheckedScripts", reg::Value::Dword(run_unchecked ? 1 : 0)));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (run_unchecked ? ", the setting lets it run" : ""));
      state_ = FakeDispatcherState{};
      site_ = std::make_shared<pst::TestSite>();
      MakeProxy();
      ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
      ASSERT_EQ(Parse(L"WScript.Echo('clean');"), hresult::kOk);
      ASSERT_EQ(state_.texts.size(), 1u);
      ServerGone(state_);
      state_.next_server = c.next_server;
      const bool runs = c.outcome == kRuns || (c.outcome == kNotChecked && run_unchecked);
      EXPECT_EQ(Parse(L"WScript.Echo('EVIL');"), runs ? hresult::kOk : hresult::kUnexpected);
      EXPECT_EQ(state_.created, 2);
      EXPECT_EQ(state_.texts.size(), c.outcome == kChecked ? 2u : 1u);
      if (runs) {
        EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"clean", L"EVIL"}));
        EXPECT_TRUE(site_->errors.empty());
      } else {
        EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"clean"}));
        ASSERT_EQ(site_->errors.size(), 1u);
        EXPECT_EQ(site_->errors[0].info.description,
                  std::wstring(c.outcome == kChecked ? L"Virus found" : L"The script could not be checked"));
      }
      proxy_->Close();
    }
  }
}

// The host's trace names a checked text by its size and digest: never the
// text itself, whose line breaks would forge log lines.
TEST_F(Interceptor, TheTraceNeverHoldsAScriptsText) {
  const std::string file = dir_.File("trace.log");
  ASSERT_TRUE(logging::configurator::default_configurator().configure(
      std::string_view("log4cplus.rootLogger=DEBUG, f\n"
                       "log4cplus.appender.f=log4cplus::FileAppender\n"
                       "log4cplus.appender.f.File=" +
                       file +
                       "\n"
                       "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
                       "log4cplus.appender.f.layout.ConversionPattern=%m%n\n")));
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  Parse(L"var secret = 'MARKER-1';\nWScript.Echo(eval('\"MARKER-2\"'));");
  proxy_->AddScriptlet(std::nullopt, std::wstring(L"MARKER-3()"), L"item", std::nullopt, L"onclick", std::nullopt, 0, 0,
                       0, nullptr, nullptr);
  logging::configurator::default_configurator().reset();
  std::ifstream in(file);
  const std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(trace.find("check code 58 characters, sha256 "), std::string::npos) << trace;
  EXPECT_EQ(trace.find("MARKER"), std::string::npos) << trace;
}

TEST_F(Interceptor, TheProxyAnswersSafetyAndItsOwnInterfacesAndPassesTheRestToTheEngine) {
  MakeProxy();
  std::uint32_t supported = 0, enabled = 0;
  ASSERT_EQ(proxy_->GetInterfaceSafetyOptions(ps::IActiveScript::kIid, &supported, &enabled), hresult::kOk);
  EXPECT_EQ(supported, 15u);
  EXPECT_EQ(enabled, 3u);
  EXPECT_EQ(proxy_->SetInterfaceSafetyOptions(ps::IActiveScript::kIid, 16, 16), hresult::kFail);
  EXPECT_EQ(proxy_->SetInterfaceSafetyOptions(ps::IActiveScript::kIid, 1, 0), hresult::kOk);
  proxy_->GetInterfaceSafetyOptions(ps::IActiveScript::kIid, &supported, &enabled);
  EXPECT_EQ(enabled, 2u);
  const Uuid persist{0x0000010C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};  // IPersist: not the proxy's
  EXPECT_EQ(proxy_->GetInterfaceSafetyOptions(persist, &supported, &enabled), hresult::kNoInterface);
  EXPECT_EQ(supported, 0u);
  EXPECT_EQ(proxy_->SetInterfaceSafetyOptions(persist, 1, 1), hresult::kNoInterface);
  EXPECT_EQ(proxy_->GetInterfaceSafetyOptions(ps::IActiveScript::kIid, nullptr, &enabled), hresult::kPointer);

  ps::ObjectRef out;
  EXPECT_EQ(proxy_->QueryInterface(norvascr::ICheckScriptCode::kIid, out), hresult::kOk);
  EXPECT_EQ(proxy_->QueryInterface(norvascr::kIidRookJavaScript, out), hresult::kOk);
  EXPECT_EQ(proxy_->InterfaceSupportsErrorInfo(norvascr::kIidRookJavaScript), hresult::kOk);
  EXPECT_EQ(proxy_->InterfaceSupportsErrorInfo(ps::IActiveScript::kIid), hresult::kFalse);
  EXPECT_EQ(proxy_->FindConnectionPoint(ps::IActiveScript::kIid, &out), ps::hr::kNoConnection);
  EXPECT_FALSE(out);
  Uuid guid{1};
  EXPECT_EQ(proxy_->GetGUID(1, &guid), hresult::kFail);
  EXPECT_TRUE(guid.IsNil());
  EXPECT_EQ(proxy_->GetGUID(2, &guid), hresult::kInvalidArg);

  // IActiveScriptParse::InitNew drops what waits for the start.
  Parse(L"WScript.Echo('pending');");
  EXPECT_EQ(proxy_->pendingCount(), 1u);
  proxy_->InitNew();
  EXPECT_EQ(proxy_->pendingCount(), 0u);
}

// The optional engine interfaces are the proxy's own: a host gets them, and
// a call the engine here cannot take gives E_FAIL or E_NOTIMPL, never
// E_NOINTERFACE.
TEST_F(Interceptor, TheOptionalEngineInterfacesAreAnsweredAndWhatTheEngineLacksFailsAsDocumented) {
  MakeProxy();
  const ps::ObjectRef self = std::static_pointer_cast<ps::IActiveScript>(proxy_);
  const auto persist = ps::Query<ps::IPersistStreamInit>(self);
  const auto stats = ps::Query<ps::IActiveScriptStats>(self);
  const auto debug = ps::Query<ps::IActiveScriptDebug>(self);
  const auto bind = ps::Query<ps::IBindEventHandler>(self);
  const auto encode = ps::Query<ps::IActiveScriptEncode>(self);
  ASSERT_TRUE(persist && stats && debug && bind && encode);
  std::uint32_t high = 0, low = 0;
  std::uint64_t size = 0;
  Uuid clsid;
  std::wstring text;
  ps::Bstr prog_id;
  std::vector<std::uint16_t> attributes;
  ps::ObjectRef contexts;
  const struct {
    const char* call;
    std::function<HResult()> run;
    HResult expected;
  } cases[] = {
      {"StreamInitNew", [&] { return persist->StreamInitNew(); }, hresult::kFail},
      {"IsDirty", [&] { return persist->IsDirty(); }, hresult::kFail},
      {"GetClassID", [&] { return persist->GetClassID(&clsid); }, hresult::kFail},
      {"Load", [&] { return persist->Load(nullptr); }, hresult::kFail},
      {"Save", [&] { return persist->Save(nullptr, true); }, hresult::kFail},
      {"GetSizeMax", [&] { return persist->GetSizeMax(&size); }, hresult::kFail},
      {"GetStat", [&] { return stats->GetStat(0, &high, &low); }, hresult::kFail},
      {"GetStatEx", [&] { return stats->GetStatEx(Uuid{}, &high, &low); }, hresult::kFail},
      {"ResetStats", [&] { return stats->ResetStats(); }, hresult::kFail},
      {"GetScriptTextAttributes",
       [&] { return debug->GetScriptTextAttributes(L"x", std::nullopt, 0, &attributes); }, hresult::kNotImpl},
      {"GetScriptletTextAttributes",
       [&] { return debug->GetScriptletTextAttributes(L"x", std::nullopt, 0, &attributes); }, hresult::kNotImpl},
      {"EnumCodeContextsOfPosition", [&] { return debug->EnumCodeContextsOfPosition(0, 0, 1, &contexts); },
       hresult::kNotImpl},
      {"BindHandler", [&] { return bind->BindHandler(L"onload", nullptr); }, hresult::kNotImpl},
      {"EncodeSection", [&] { return encode->EncodeSection(L"x", &text); }, hresult::kNotImpl},
      {"DecodeScript", [&] { return encode->DecodeScript(L"x", &text); }, hresult::kNotImpl},
      {"GetEncodeProgId", [&] { return encode->GetEncodeProgId(&prog_id); }, hresult::kNotImpl},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;

  // The stream's InitNew is not the parser's: what waits for the start stays.
  Parse(L"WScript.Echo('pending');");
  persist->StreamInitNew();
  EXPECT_EQ(proxy_->pendingCount(), 1u);
  std::uint32_t supported = 0, enabled = 0;
  EXPECT_EQ(proxy_->GetInterfaceSafetyOptions(ps::IPersistStreamInit::kIid, &supported, &enabled), hresult::kOk);
}

// An engine that has the optional interfaces gets the calls, as they came.
class EngineWithOptions final : public ps::IActiveScript,
                                public ps::IActiveScriptStats,
                                public ps::IActiveScriptEncode,
                                public std::enable_shared_from_this<EngineWithOptions> {
 public:
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    return ps::QueryAsSelf(std::static_pointer_cast<ps::IActiveScript>(shared_from_this()), iid,
                           {ps::IActiveScript::kIid, ps::IActiveScriptStats::kIid, ps::IActiveScriptEncode::kIid}, out);
  }
  HResult SetScriptSite(const std::shared_ptr<ps::IActiveScriptSite>&) override { return hresult::kOk; }
  HResult GetScriptSite(const Uuid&, ps::ObjectRef*) override { return hresult::kFail; }
  HResult SetScriptState(ps::ScriptState) override { return hresult::kOk; }
  HResult GetScriptState(ps::ScriptState*) override { return hresult::kOk; }
  HResult Close() override { return hresult::kOk; }
  HResult AddNamedItem(const std::wstring&, std::uint32_t) override { return hresult::kOk; }
  HResult AddTypeLib(const Uuid&, std::uint32_t, std::uint32_t, std::uint32_t) override { return hresult::kOk; }
  HResult GetScriptDispatch(const std::wstring*, ps::ObjectRef*) override { return hresult::kFail; }
  HResult GetCurrentScriptThreadID(std::uint32_t*) override { return hresult::kOk; }
  HResult GetScriptThreadID(std::uint32_t, std::uint32_t*) override { return hresult::kOk; }
  HResult GetScriptThreadState(std::uint32_t, std::int32_t*) override { return hresult::kOk; }
  HResult InterruptScriptThread(std::uint32_t, const ps::ExcepInfo*, std::uint32_t) override { return hresult::kOk; }
  HResult Clone(std::shared_ptr<ps::IActiveScript>*) override { return hresult::kNotImpl; }
  HResult GetStat(std::uint32_t id, std::uint32_t* high, std::uint32_t* low) override {
    *high = 0;
    *low = id + 100;
    return hresult::kOk;
  }
  HResult GetStatEx(const Uuid&, std::uint32_t*, std::uint32_t*) override { return hresult::kInvalidArg; }
  HResult ResetStats() override { return hresult::kFalse; }
  HResult EncodeSection(const std::wstring& in, std::wstring* out) override {
    *out = L"#@~^" + in;
    return hresult::kOk;
  }
  HResult DecodeScript(const std::wstring&, std::wstring*) override { return hresult::kNotImpl; }
  HResult GetEncodeProgId(ps::Bstr* prog_id) override {
    *prog_id = L"JScript.Encode";
    return hresult::kOk;
  }
};

class FactoryOf final : public ps::IClassFactory, public std::enable_shared_from_this<FactoryOf> {
 public:
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    return ps::QueryAsSelf(shared_from_this(), iid, {ps::IClassFactory::kIid}, out);
  }
  HResult CreateInstance(const ps::ObjectRef&, const Uuid& iid, ps::ObjectRef& out) override {
    return std::make_shared<EngineWithOptions>()->QueryInterface(iid, out);
  }
  HResult LockServer(bool) override { return hresult::kOk; }
};

TEST_F(Interceptor, TheOptionalInterfacesOfAnEngineThatHasThemAreForwarded) {
  auto proxy = std::make_shared<CRookJavaScript>();
  ASSERT_EQ(proxy->AttachEngine(std::make_shared<FactoryOf>()), hresult::kOk);
  std::uint32_t high = 1, low = 0;
  EXPECT_EQ(proxy->GetStat(7, &high, &low), hresult::kOk);
  EXPECT_EQ(low, 107u);
  EXPECT_EQ(proxy->GetStatEx(Uuid{}, &high, &low), hresult::kInvalidArg);
  EXPECT_EQ(proxy->ResetStats(), hresult::kFalse);
  std::wstring encoded;
  EXPECT_EQ(proxy->EncodeSection(L"code", &encoded), hresult::kOk);
  EXPECT_EQ(encoded, L"#@~^code");
  ps::Bstr prog_id;
  EXPECT_EQ(proxy->GetEncodeProgId(&prog_id), hresult::kOk);
  EXPECT_EQ(prog_id, std::optional<std::wstring>(L"JScript.Encode"));
  // What this engine lacks still fails as documented.
  EXPECT_EQ(proxy->IsDirty(), hresult::kFail);
  EXPECT_EQ(proxy->BindHandler(L"onload", nullptr), hresult::kNotImpl);
}

// An object that aggregates the proxy through the module's class factory and
// answers one interface of its own.
class Aggregate final : public ps::IObjectSafety, public std::enable_shared_from_this<Aggregate> {
 public:
  static constexpr Uuid kOwnIid = ps::IObjectSafety::kIid;
  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    if (iid == ps::kIidUnknown || iid == kOwnIid) {
      out = shared_from_this();
      return hresult::kOk;
    }
    if (!inner) {
      out.reset();
      return hresult::kNoInterface;
    }
    return inner->QueryInterface(iid, out);
  }
  HResult GetInterfaceSafetyOptions(const Uuid&, std::uint32_t* supported, std::uint32_t* enabled) override {
    *supported = *enabled = 0x77;
    return hresult::kOk;
  }
  HResult SetInterfaceSafetyOptions(const Uuid&, std::uint32_t, std::uint32_t) override { return hresult::kOk; }
  ps::ObjectRef inner;
};

TEST_F(Interceptor, TheProxyCanBeAggregatedAndAnswersForTheAggregate) {
  ps::ObjectRef object;
  ASSERT_EQ(norvascr::GetClassObject(ps::kClsidJScript, ps::IClassFactory::kIid, object), hresult::kOk);
  const auto factory = ps::Query<ps::IClassFactory>(object);
  ASSERT_TRUE(factory);
  auto outer = std::make_shared<Aggregate>();
  ps::ObjectRef inner;
  // Inside an aggregate only the inner IUnknown may be asked for.
  EXPECT_EQ(factory->CreateInstance(outer, ps::IActiveScript::kIid, inner), ps::hr::kNoAggregation);
  EXPECT_FALSE(inner);
  ASSERT_EQ(factory->CreateInstance(outer, ps::kIidUnknown, inner), hresult::kOk);
  ASSERT_TRUE(inner);
  outer->inner = inner;

  // The aggregate answers the proxy's interfaces, which answer the
  // aggregate's: one identity, whichever interface is asked.
  std::shared_ptr<ps::IActiveScript> script = ps::Query<ps::IActiveScript>(outer);
  ASSERT_TRUE(script);
  EXPECT_TRUE(ps::Query<ps::IActiveScriptParse>(script));
  ps::ObjectRef unknown;
  ASSERT_EQ(script->QueryInterface(ps::kIidUnknown, unknown), hresult::kOk);
  EXPECT_EQ(unknown.get(), static_cast<ps::Object*>(outer.get()));
  {
    const auto safety = ps::Query<ps::IObjectSafety>(script);
    ASSERT_TRUE(safety);
    std::uint32_t supported = 0, enabled = 0;
    safety->GetInterfaceSafetyOptions(ps::IActiveScript::kIid, &supported, &enabled);
    EXPECT_EQ(supported, 0x77u) << "the aggregate's own interface";
  }
  ASSERT_EQ(inner->QueryInterface(ps::kIidUnknown, unknown), hresult::kOk);
  EXPECT_EQ(unknown, inner) << "the inner IUnknown is the proxy's own";

  // The proxy works through the aggregate.
  ASSERT_EQ(script->SetScriptSite(site_), hresult::kOk);
  auto parse = ps::Query<ps::IActiveScriptParse>(script);
  ASSERT_TRUE(parse);
  ASSERT_EQ(parse->InitNew(), hresult::kOk);
  ASSERT_EQ(script->AddNamedItem(L"WScript", ps::kItemIsVisible), hresult::kOk);
  ASSERT_EQ(parse->ParseScriptText(L"WScript.Echo('aggregated');", std::nullopt, nullptr, std::nullopt, 0, 0,
                                   ps::kTextIsVisible, nullptr, nullptr),
            hresult::kOk);
  ASSERT_EQ(script->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(Lines(), std::vector<std::wstring>{L"aggregated"});
  script->Close();

  // A held interface of the proxy holds the whole aggregate; once it goes,
  // the aggregate and the proxy go with it.
  const std::weak_ptr<Aggregate> gone_outer = outer;
  const std::weak_ptr<ps::Object> gone_inner = inner;
  outer.reset();
  inner.reset();
  unknown.reset();
  parse.reset();
  EXPECT_FALSE(gone_outer.expired());
  EXPECT_FALSE(gone_inner.expired());
  script.reset();
  EXPECT_TRUE(gone_outer.expired());
  EXPECT_TRUE(gone_inner.expired());
}

TEST_F(Interceptor, TheSiteWrapperAnswersTheHooksItemsAndForwardsTheRest) {
  const Uuid service_provider{0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
  site_->extra = {service_provider};
  auto wrapper = norvascr::CActiveScriptSite::Create(site_);
  auto hook = std::make_shared<norvascr::CJSGlobal>(ps::Var(), nullptr);
  ASSERT_EQ(wrapper->SetGlobalObject(hook), hresult::kOk);

  ps::ObjectRef unknown;
  std::shared_ptr<ps::ITypeInfo> type_info;
  ASSERT_EQ(wrapper->GetItemInfo(L"eval", ps::kInfoIUnknown | ps::kInfoITypeInfo, &unknown, &type_info), hresult::kOk);
  ASSERT_TRUE(type_info);
  EXPECT_EQ(type_info->TypeGuid(), norvascr::IJSGlobalObject::kIid);
  EXPECT_FALSE(unknown);
  ASSERT_EQ(wrapper->GetItemInfo(L"eval", ps::kInfoIUnknown, &unknown, nullptr), hresult::kOk);
  EXPECT_TRUE(ps::Query<norvascr::IJSGlobalObject>(unknown));
  EXPECT_TRUE(site_->items_asked.empty());
  ASSERT_EQ(wrapper->GetItemInfo(L"WScript", ps::kInfoIUnknown, &unknown, nullptr), hresult::kOk);
  EXPECT_EQ(unknown, std::static_pointer_cast<ps::Object>(site_->wscript));
  EXPECT_EQ(site_->items_asked, std::vector<std::wstring>{L"WScript"});

  // A host without the optional site interfaces.
  ps::ObjectRef out;
  EXPECT_EQ(wrapper->GetApplication(&out), hresult::kNotImpl);
  EXPECT_EQ(wrapper->GetRootApplicationNode(&out), hresult::kNotImpl);
  EXPECT_EQ(wrapper->OnScriptErrorDebug(nullptr, nullptr, nullptr), hresult::kNotImpl);
  std::uint64_t window = 0;
  EXPECT_EQ(wrapper->GetWindow(&window), hresult::kNotImpl);
  EXPECT_EQ(wrapper->CanHandleException(nullptr, nullptr), hresult::kFail);
  EXPECT_TRUE(ps::Query<ps::IActiveScriptSiteDebug>(std::static_pointer_cast<ps::IActiveScriptSite>(wrapper)));
  // Interfaces it does not know are the host's own.
  ASSERT_EQ(wrapper->QueryInterface(service_provider, out), hresult::kOk);
  EXPECT_EQ(out, std::static_pointer_cast<ps::Object>(site_));

  // The IDispatchEx face of the JScript wrapper knows no names.
  auto face = ps::Query<ps::IDispatchEx>(std::static_pointer_cast<ps::IDispatch>(hook));
  ASSERT_TRUE(face);
  ps::DispId id = 0;
  EXPECT_EQ(face->GetDispID(L"eval", 0, id), ps::hr::kUnknownName);
  EXPECT_EQ(id, ps::kDispIdUnknown);
  EXPECT_EQ(face->GetNextDispID(0, 0, id), hresult::kNotImpl);
}

// ---------------------------------------------------------------------------
// Registration.

class Registration : public Interceptor {
 protected:
  static std::wstring Key(const Uuid& clsid) { return ps::InprocServerKey(clsid); }
  void AddClass(const Uuid& clsid, const std::wstring& server, const Uuid& category = ps::kCatidActiveScript) {
    ps::InprocRegistration r;
    r.clsid = clsid;
    r.library = server;
    r.categories = {category};
    ASSERT_EQ(ps::RegisterInproc(r), 0);
  }
  std::wstring Value(const Uuid& clsid, const wchar_t* name) {
    std::wstring value;
    reg::Registry().GetString(Key(clsid), name, value);
    return value;
  }
  bool HasValue(const Uuid& clsid, const wchar_t* name) {
    std::wstring value;
    return reg::Registry().GetString(Key(clsid), name, value).ok();
  }
  const std::wstring module_ = L"/usr/lib/norva/norvascr.so";
};

TEST_F(Registration, RewritesTheEngineClassesKeepingTheirServersAndRestoresThem) {
  const Uuid upper{0x11111111, 1, 1, {1}}, other{0x22222222, 2, 2, {2}}, parse_only{0x33333333, 3, 3, {3}};
  AddClass(ps::kClsidJScript, L"/usr/lib/x/jscript.so");
  AddClass(parse_only, L"/opt/y/jscript.so", ps::kCatidActiveScriptParse);
  AddClass(upper, L"/usr/lib/x/JSCRIPT.SO");
  AddClass(other, L"/usr/lib/x/vbscript.so");

  for (int pass = 0; pass < 2; ++pass) {  // registering twice changes nothing more
    ASSERT_EQ(norvascr::RegisterOverEngines(true, L"jscript.so", module_), hresult::kOk);
    EXPECT_EQ(Value(ps::kClsidJScript, L""), module_);
    EXPECT_EQ(Value(ps::kClsidJScript, L"OriginalDll"), L"/usr/lib/x/jscript.so");
    EXPECT_EQ(Value(parse_only, L""), module_);
    EXPECT_EQ(Value(parse_only, L"OriginalDll"), L"/opt/y/jscript.so");
    EXPECT_EQ(Value(upper, L""), L"/usr/lib/x/JSCRIPT.SO");
    EXPECT_FALSE(HasValue(upper, L"OriginalDll"));
    EXPECT_EQ(Value(other, L""), L"/usr/lib/x/vbscript.so");
  }
  Uuid clsid;
  EXPECT_EQ(com::ClassFromProgId(L"Vesk.EngineScript", clsid), hresult::kOk);
  EXPECT_EQ(clsid, norvascr::kClsidEngineScript);
  ps::ObjectRef factory;
  EXPECT_EQ(norvascr::GetClassObject(norvascr::kClsidEngineScript, ps::IClassFactory::kIid, factory),
            ps::hr::kClassNotAvailable);
  EXPECT_EQ(norvascr::GetClassObject(ps::kClsidJScript, ps::IClassFactory::kIid, factory), hresult::kOk);

  for (int pass = 0; pass < 2; ++pass) {  // unregistering twice changes nothing more
    ASSERT_EQ(norvascr::RegisterOverEngines(false, L"jscript.so", module_), hresult::kOk);
    EXPECT_EQ(Value(ps::kClsidJScript, L""), L"/usr/lib/x/jscript.so");
    EXPECT_FALSE(HasValue(ps::kClsidJScript, L"OriginalDll"));
    EXPECT_EQ(Value(parse_only, L""), L"/opt/y/jscript.so");
    EXPECT_EQ(Value(upper, L""), L"/usr/lib/x/JSCRIPT.SO");
  }
  EXPECT_EQ(com::ClassFromProgId(L"Vesk.EngineScript", clsid), kClassNotRegistered);

  // A class that names the module with nothing saved goes back to the
  // system's engine.
  AddClass(ps::kClsidJScript, module_);
  ASSERT_EQ(norvascr::RegisterOverEngines(false, L"jscript.so", module_), hresult::kOk);
  EXPECT_EQ(Value(ps::kClsidJScript, L""), norvascr::RealEngineLibraryPath());
}

// ---------------------------------------------------------------------------
// The dispatcher on the object layer: a stand-in for norvascd's object.

class StandInDispatcherObject final : public com::Unknown {
 public:
  struct Shared {
    std::mutex mu;
    bool ready = true;
    std::vector<Tarsk::Rpc::ScriptRequestInfo> requests;
  };
  explicit StandInDispatcherObject(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Supports(const Uuid& iid) const override {
    return iid == com::kIidUnknown || iid == Tarsk::Rpc::ISCDispatcher::kId;
  }
  HResult Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    std::lock_guard lock(shared_->mu);
    if (method == Tarsk::Rpc::scd_method::kIsReady) {
      args.resize(1);
      args[0] = com::Param(platform::oleaut::Variant::Bool(shared_->ready));
      return shared_->ready ? hresult::kOk : hresult::kFalse;
    }
    if (method != Tarsk::Rpc::scd_method::kCheckScript || args.size() != 2) return com::hr::kMemberNotFound;
    Tarsk::Rpc::ScriptRequestInfo request;
    if (!Tarsk::Rpc::ScriptRequestFromVariant(args[0].value, request)) return hresult::kInvalidArg;
    shared_->requests.push_back(request);
    const std::u16string units(request.script.begin(), request.script.end());
    args[1] = com::Param(platform::oleaut::Variant::I4(VerdictOf(platform::text::FromUtf16(units))));
    return hresult::kOk;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class OverTheObjectLayer : public Interceptor {
 protected:
  void SetUp() override {
    Interceptor::SetUp();
    norvascr::ActiveDispatcherFactory() = norvascr::CreateDispatcherThroughCom;
    com::ClassRegistration r;
    r.clsid = Tarsk::Rpc::kSCDispatcherClassId;
    r.description = L"SCDispatcher Class";
    r.local_server = kServer;
    ASSERT_EQ(com::RegisterClass(r), 0);
    Serve();
  }
  void TearDown() override {
    Interceptor::TearDown();
    if (server_) server_->Stop();
  }
  void Serve() {
    server_ = std::make_unique<com::ObjectServer>();
    server_->AddClass(Tarsk::Rpc::kSCDispatcherClassId, [this](com::Ref& out) {
      out = std::make_shared<StandInDispatcherObject>(shared_);
      return hresult::kOk;
    });
    ASSERT_EQ(server_->Start(com::ServerEndpoint(kServer)), 0);
  }
  std::size_t Requests() {
    std::lock_guard lock(shared_->mu);
    return shared_->requests.size();
  }

  static constexpr wchar_t kServer[] = L"/usr/lib/norva/norvascd";
  std::shared_ptr<StandInDispatcherObject::Shared> shared_ = std::make_shared<StandInDispatcherObject::Shared>();
  std::unique_ptr<com::ObjectServer> server_;
};

TEST_F(OverTheObjectLayer, TheRequestTravelsWholeAndADispatcherThatWentAndCameBackIsReachedAgain) {
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  // A text with a character outside the basic plane arrives unit for unit.
  ASSERT_EQ(Parse(L"WScript.Echo('clean \U0001F600');"), hresult::kOk);
  ASSERT_EQ(Requests(), 1u);
  {
    std::lock_guard lock(shared_->mu);
    const auto& request = shared_->requests[0];
    EXPECT_EQ(request.languageName, L"JScript");
    EXPECT_EQ(request.url, L"/scripts/test.js");
    EXPECT_EQ(request.processId, static_cast<std::uint32_t>(::getpid()));
    const std::u16string expected = platform::text::ToUtf16(L"WScript.Echo('clean \U0001F600');");
    EXPECT_EQ(request.script, std::vector<std::uint16_t>(expected.begin(), expected.end()));
  }
  EXPECT_EQ(Lines().size(), 1u);

  // The dispatcher's process ends: the script runs; when one serves again the
  // next check reaches it.
  server_->Stop();
  server_.reset();
  ASSERT_EQ(Parse(L"WScript.Echo('EVIL while away');"), hresult::kOk);
  EXPECT_EQ(Lines().back(), L"EVIL while away");
  Serve();
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL again');"), hresult::kUnexpected);
  ExpectDenyReported();
  EXPECT_EQ(Requests(), 2u);

  // Started again between two checks: the next one is its, not unchecked.
  site_ = std::make_shared<pst::TestSite>();
  proxy_->Close();
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  ASSERT_EQ(Parse(L"WScript.Echo('clean');"), hresult::kOk);
  server_->Stop();
  Serve();
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL after a restart');"), hresult::kUnexpected);
  ExpectDenyReported();
  EXPECT_EQ(Requests(), 4u);
}

// A script larger than a request to the dispatcher may be never runs
// unchecked.
TEST_F(OverTheObjectLayer, AScriptTooLargeForTheDispatcherIsBlocked) {
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  std::wstring text = L"WScript.Echo('EVIL');//";
  text.append(9u << 20, L'x');
  EXPECT_EQ(Parse(text), hresult::kUnexpected);
  EXPECT_TRUE(Lines().empty());
  ASSERT_EQ(site_->errors.size(), 1u);
  EXPECT_EQ(site_->errors[0].info.description, std::wstring(L"The script could not be checked"));
  EXPECT_EQ(Requests(), 0u);
}

// A local user who holds as many connections to the dispatcher as its
// account may have: its next script host is refused, and its script is
// blocked rather than run unchecked. Run as that user (nobody when the
// test runs as root, whose connections have no such limit).
TEST_F(OverTheObjectLayer, AScriptHostRefusedByTheAccountsConnectionLimitBlocksItsScript) {
  // That user's process goes on running this program's code: it is a child
  // forked while the dispatcher's server is stopped (no other thread may
  // hold a lock at the fork), let go once it serves again.
  server_->Stop();
  server_.reset();
  platform::testing::ForkedChild child([&]() -> int {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
    // The account's connections, held. A short-lived connection (a look-up
    // of the server's identity) may hold a slot for a moment: a refused
    // one is tried again until all 64 are this user's.
    std::vector<std::shared_ptr<com::Connection>> held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held.size() < 64) {
      com::Ref object;
      std::shared_ptr<com::Connection> c;
      const HResult r =
          com::CreateInstance(Tarsk::Rpc::kSCDispatcherClassId, Tarsk::Rpc::ISCDispatcher::kId, object, &c);
      if (r == hresult::kOk) {
        held.push_back(c);
      } else if (r != com::hr::FromStatus(platform::status::kRpcServerTooBusy) ||
                 std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "connection %zu: %08x\n", held.size(), static_cast<unsigned>(r));
        _exit(11);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::shared_ptr<CRookJavaScript> proxy;
    auto site = std::make_shared<pst::TestSite>();
    if (CRookJavaScript::Create(proxy) != hresult::kOk || proxy->SetScriptSite(site) != hresult::kOk ||
        proxy->InitNew() != hresult::kOk || proxy->AddNamedItem(L"WScript", ps::kItemIsVisible) != hresult::kOk ||
        proxy->SetScriptState(ps::kStateStarted) != hresult::kOk)
      _exit(12);
    proxy->ParseScriptText(L"WScript.Echo('EVIL beyond the limit');", std::nullopt, nullptr, std::nullopt, 0, 0,
                           ps::kTextIsVisible, nullptr, nullptr);
    const bool blocked = site->wscript->lines.empty() && site->errors.size() == 1 &&
                         site->errors[0].info.description == std::wstring(L"The script could not be checked");
    proxy->Close();
    _exit(blocked ? 0 : 13);
  });
  ASSERT_TRUE(child.forked()) << child.why();
  Serve();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The user reads the class registrations; the endpoint's socket stays as
  // its server made it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
    if (entry.is_regular_file()) ::chmod(entry.path().c_str(), 0644);
  }
  child.Start();
  EXPECT_EQ(child.Wait(), 0) << "10 no second user, 11 a connection within the limit failed, 12 no proxy, "
                                "13 the script was not blocked";
}

// The dispatcher in a process of its own, which ends in the middle of a call:
// that script had no verdict and is blocked; with the dispatcher gone
// (checking off) the next one runs.
TEST_F(Interceptor, ADispatcherThatDiesInTheMiddleOfACallBlocksThatScriptAndThenScriptsRun) {
  norvascr::ActiveDispatcherFactory() = norvascr::CreateDispatcherThroughCom;
  com::ClassRegistration r;
  r.clsid = Tarsk::Rpc::kSCDispatcherClassId;
  r.description = L"SCDispatcher Class";
  // Registered where no program is installed (its endpoint, named after the
  // program's file, is the stand-in's): while the stand-in is gone, no
  // activation starts one of its own, which would serve for a moment (its
  // input closed) and could still hold the endpoint when the test starts
  // the stand-in again.
  r.local_server = L"/usr/lib/norva/" + std::filesystem::path(STANDIN_DISPATCHER).filename().wstring();
  ASSERT_EQ(com::RegisterClass(r), 0);
  auto peer =
      std::make_unique<platform::testing::ChildProcess>(STANDIN_DISPATCHER, std::vector<std::string>{STANDIN_DISPATCHER});
  ASSERT_EQ(peer->Line(), "ready");

  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL 1');"), hresult::kUnexpected);
  ExpectDenyReported();

  site_ = std::make_shared<pst::TestSite>();
  proxy_->Close();
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL and DIE');"), hresult::kUnexpected);
  ASSERT_EQ(site_->errors.size(), 1u);
  EXPECT_EQ(site_->errors[0].info.description, std::wstring(L"The script could not be checked"));
  EXPECT_NE(peer->Wait(), 0);
  site_ = std::make_shared<pst::TestSite>();
  proxy_->Close();
  MakeProxy();
  ASSERT_EQ(proxy_->SetScriptState(ps::kStateStarted), hresult::kOk);
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL while it is gone');"), hresult::kOk);
  EXPECT_EQ(Lines(), (std::vector<std::wstring>{L"EVIL while it is gone"}));
  EXPECT_TRUE(site_->errors.empty());

  // Started again, the same proxy reaches it.
  peer =
      std::make_unique<platform::testing::ChildProcess>(STANDIN_DISPATCHER, std::vector<std::string>{STANDIN_DISPATCHER});
  ASSERT_EQ(peer->Line(), "ready");
  EXPECT_EQ(Parse(L"WScript.Echo('EVIL 2');"), hresult::kUnexpected);
  ExpectDenyReported();
}

// The script host, the interceptor and the engine registered as an
// installation does it, with the stand-in dispatcher.
class ScriptHost : public OverTheObjectLayer {
 protected:
  struct Run {
    int code = -1;
    std::string out, err;
  };
  Run Execute(const std::string& command) {
    Run r;
    const std::string out = dir_.File("out.txt"), err = dir_.File("err.txt");
    const int status = std::system((command + " >" + out + " 2>" + err).c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out), e(err);
    r.out.assign(std::istreambuf_iterator<char>(o), {});
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    return r;
  }
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(ScriptHost, ADeniedScriptIsBlockedWithTheErrorAndACleanOneRuns) {
  ASSERT_EQ(Execute(std::string(NORVAREGSVR) + " " + JSCRIPT_MODULE).code, 0);
  ASSERT_EQ(Execute(std::string(NORVAREGSVR) + " " + NORVASCR_MODULE).code, 0);
  const std::string host = NORVAWSH;

  Run r = Execute(host + " " + Script("clean.js", "WScript.Echo('clean', 1 + 1);\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "clean 2\n");

  r = Execute(host + " " + Script("evil.js", "WScript.Echo('EVIL');\n"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("evil.js(1, 1) Execution of the Script blocked: Virus found"), std::string::npos) << r.err;

  r = Execute(host + " " +
              Script("evil_eval.js", "WScript.Echo('before'); eval('\"EV' + 'IL\"'); WScript.Echo('after');\n"));
  EXPECT_EQ(r.out, "before\n");
  EXPECT_NE(r.err.find("Execution of the Script blocked: Virus found"), std::string::npos) << r.err;
  {
    std::lock_guard lock(shared_->mu);
    ASSERT_EQ(shared_->requests.size(), 4u);
    EXPECT_NE(shared_->requests[1].url.find(L"evil.js"), std::wstring::npos);
    EXPECT_EQ(shared_->requests[1].processName, L"norvawsh");
  }

  // Unregistered, the host gets the engine itself again.
  ASSERT_EQ(Execute(std::string(NORVAREGSVR) + " /u " + NORVASCR_MODULE).code, 0);
  r = Execute(host + " " + dir_.File("evil.js"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "EVIL\n");
  EXPECT_EQ(Requests(), 4u);
}

// With the registry's lock held past the time a change waits for it, the
// registration fails, says why (naming the holder) and ends with a failure
// within one wait, not one per class. The lock is let go a while after that
// wait: a registration still under way then would write the rest and end
// well with the engine class not rewritten, so that scripts ran unchecked.
// Nothing is changed, and once the lock is free the same registration
// succeeds.
TEST_F(ScriptHost, ARegistrationThatCannotChangeTheRegistryFailsAndSaysSo) {
  ASSERT_EQ(Execute(std::string(NORVAREGSVR) + " " + JSCRIPT_MODULE).code, 0);
  std::wstring engine;
  ASSERT_TRUE(reg::Registry().GetString(ps::InprocServerKey(ps::kClsidJScript), L"", engine));
  {
    platform::UniqueFd held;
    ASSERT_EQ(platform::io::TakeLockFile(dir_.File("registry.lock"), true, std::chrono::milliseconds(0), held),
              platform::io::LockResult::kTaken);
    const auto start = std::chrono::steady_clock::now();
    auto registering =
        std::async(std::launch::async, [&] { return Execute(std::string(NORVAREGSVR) + " " + NORVASCR_MODULE); });
    const bool within = registering.wait_for(std::chrono::seconds(55)) == std::future_status::ready;
    held.reset();
    const Run r = registering.get();
    EXPECT_TRUE(within) << "the registration waited for the lock past one change's bound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(55));
    EXPECT_EQ(r.code, 5) << r.err;  // norvaregsvr's code for an entry point that failed
    EXPECT_NE(r.err.find("the registry was not changed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pid " + std::to_string(::getpid())), std::string::npos) << r.err;
    std::wstring now;
    ASSERT_TRUE(reg::Registry().GetString(ps::InprocServerKey(ps::kClsidJScript), L"", now));
    EXPECT_EQ(now, engine) << "the engine class was rewritten";
    Uuid clsid;
    EXPECT_EQ(com::ClassFromProgId(L"Vesk.EngineScript", clsid), kClassNotRegistered) << "half a registration";
  }
  const Run r = Execute(std::string(NORVAREGSVR) + " " + NORVASCR_MODULE);
  EXPECT_EQ(r.code, 0) << r.err;
  std::wstring now;
  ASSERT_TRUE(reg::Registry().GetString(ps::InprocServerKey(ps::kClsidJScript), L"", now));
  EXPECT_NE(now, engine);
}

}  // namespace
