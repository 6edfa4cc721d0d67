/*
 * Tests the script engine at two levels: in this process through its COM-style interfaces, and
 * from outside by running the registration tool and the script host as commands. The fixture
 * points the registry and the engine folder at places of its own through environment variables,
 * which the child processes inherit, so both levels see the same registration. In-process tests go
 * through MakeEngine, then choose a script state, then parse text and look at what the test site
 * collected. Command tests compare exit codes, output and error text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/scripting.h"
#include "platform/scripting/test_host.h"

namespace ps = platform::scripting;
namespace pst = platform::scripting::testing;
namespace hresult = platform::hresult;
using platform::HResult;

namespace {

// `code` is the exit code, or -1 if the command did not exit normally.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Binary, so that bytes compare exactly. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every test starts with an empty folder and so without a registered class; a test that needs the
// engine calls RegisterEngine or MakeEngine itself.
class ScriptingTest : public ::testing::Test {
 protected:
  // Must come before any registry access or command, since this process and its children find the
  // registry folder and the engines through these variables.
  void SetUp() override {
    ::setenv("NORVA_CONFIG_DIR", dir_.path().c_str(), 1);
    ::setenv("NORVA_SCRIPT_ENGINE_DIR", std::filesystem::path(JSCRIPT_MODULE).parent_path().c_str(), 1);
  }

  // Runs through the shell with nothing quoted, so the command and the folder's path must hold no
  // blanks or shell characters beyond those intended. Each run overwrites the two output files,
  // hence they are read before returning.
  RunResult Run(const std::string& command) {
    RunResult r;
    const std::string out = dir_.File("out.txt"), err = dir_.File("err.txt");
    const int status = std::system((command + " >" + out + " 2>" + err).c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }
  // The tool runs as a process of its own, so what this process finds afterwards has come through
  // the registry file.
  void RegisterEngine() { ASSERT_EQ(Run(std::string(NORVAREGSVR) + " " + JSCRIPT_MODULE).code, 0); }
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a host opens it. Binary mode keeps invalid UTF-8 as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A registered engine with the test site, initialised.
  void MakeEngine() {
    RegisterEngine();
    platform::Uuid clsid;
    // Going by the ProgID instead of the known class id also exercises the registration.
    ASSERT_EQ(platform::com::ClassFromProgId(L"JScript", clsid), hresult::kOk);
    ps::ObjectRef object;
    ASSERT_EQ(ps::CreateInstance(clsid, ps::IActiveScript::kIid, object), hresult::kOk);
    engine_ = ps::Query<ps::IActiveScript>(object);
    parse_ = ps::Query<ps::IActiveScriptParse>(object);
    ASSERT_TRUE(engine_ && parse_);
    // The site is set first, then the engine is initialised and given its named item. The script
    // state is left alone, so text parsed now waits until a test starts the engine.
    ASSERT_EQ(engine_->SetScriptSite(site_), hresult::kOk);
    ASSERT_EQ(parse_->InitNew(), hresult::kOk);
    ASSERT_EQ(engine_->AddNamedItem(L"WScript", ps::kItemIsVisible), hresult::kOk);
  }
  // A script error shows in the returned code and at the site, as no ExcepInfo is passed. To get a
  // value back, `flags` must be kTextIsExpression.
  HResult Parse(const std::wstring& code, ps::Var* result = nullptr, std::uint32_t flags = ps::kTextIsVisible) {
    return parse_->ParseScriptText(code, std::nullopt, nullptr, std::nullopt, 0, 0, flags, result, nullptr);
  }
  void TearDown() override {
    // Runs also after a failed assertion and for tests that made no engine, hence the check. A
    // test that closed the engine itself closes it a second time here, and the result is ignored.
    if (engine_) engine_->Close();
  }

  // Declared first and so destroyed last, after the engine and the site have been released.
  platform::testing::TempDir dir_{"scripting"};
  std::shared_ptr<pst::TestSite> site_ = std::make_shared<pst::TestSite>();
  std::shared_ptr<ps::IActiveScript> engine_;
  std::shared_ptr<ps::IActiveScriptParse> parse_;
};

TEST_F(ScriptingTest, RegistrationMakesTheEngineCreatableAndFindableByCategory) {
  platform::Uuid clsid;
  ps::ObjectRef object;
  // The folder is still empty, so the class must be unknown.
  EXPECT_EQ(ps::CreateInstance(ps::kClsidJScript, ps::IActiveScript::kIid, object), ps::hr::kClassNotRegistered);

  RegisterEngine();
  ASSERT_EQ(platform::com::ClassFromProgId(L"JScript", clsid), hresult::kOk);
  EXPECT_EQ(clsid, ps::kClsidJScript);
  for (const platform::Uuid& category : {ps::kCatidActiveScript, ps::kCatidActiveScriptParse}) {
    std::vector<platform::Uuid> classes;
    ASSERT_EQ(ps::ClassesOfCategory(category, classes), hresult::kOk);
    // Comparing the whole vector also rules out a second class or a duplicate.
    EXPECT_EQ(classes, std::vector<platform::Uuid>{ps::kClsidJScript});
  }
  std::vector<platform::Uuid> none;
  // A category no class claims is a success with an empty list, not an error.
  ASSERT_EQ(ps::ClassesOfCategory(ps::kCatidActiveScriptEncode, none), hresult::kOk);
  EXPECT_TRUE(none.empty());
  std::wstring server;
  ASSERT_TRUE(platform::registry::Registry().GetString(ps::InprocServerKey(ps::kClsidJScript), L"", server));
  // The registered path must be absolute, because the host may run in another working directory.
  EXPECT_EQ(std::filesystem::path(server), std::filesystem::absolute(JSCRIPT_MODULE));

  EXPECT_EQ(ps::CreateInstance(ps::kClsidJScript, ps::IActiveScript::kIid, object), hresult::kOk);
  // An id that was never registered fails even though the engine's library is already loaded in
  // this process.
  EXPECT_EQ(
      ps::CreateInstance(platform::Uuid{0xF414C262, 0x6AC0, 0x11CF, {0xB6, 0xD1, 0x00, 0xAA, 0x00, 0xBB, 0xBB, 0x58}},
                         ps::IActiveScript::kIid, object),
      ps::hr::kClassNotRegistered);

  ASSERT_EQ(Run(std::string(NORVAREGSVR) + " /u " + JSCRIPT_MODULE).code, 0);
  // The removal happened in another process, so this holds only if the lookup reads the registry
  // anew.
  EXPECT_EQ(platform::com::ClassFromProgId(L"JScript", clsid), ps::hr::kClassNotRegistered);
  EXPECT_EQ(Run(std::string(NORVAREGSVR) + " /nonexistent/x.so").code, 3);
}

TEST_F(ScriptingTest, TextsParsedBeforeTheStartRunInOrderWhenItStarts) {
  MakeEngine();
  ASSERT_EQ(Parse(L"WScript.Echo('one', 1 + 1);"), hresult::kOk);
  ASSERT_EQ(Parse(L"WScript.Echo('two', WScript.ScriptFullName);"), hresult::kOk);
  // Both texts were accepted, but nothing may run before the state changes.
  EXPECT_TRUE(site_->wscript->lines.empty());
  ASSERT_EQ(engine_->SetScriptState(ps::kStateConnected), hresult::kOk);
  EXPECT_EQ(site_->wscript->lines, (std::vector<std::wstring>{L"one 2", L"two /scripts/test.js"}));

  // Running: at once; an expression gives its value.
  ps::Var value;
  ASSERT_EQ(Parse(L"6 * 7", &value, ps::kTextIsExpression), hresult::kOk);
  // A whole number comes back as a 32-bit integer, not as a floating-point value.
  EXPECT_EQ(value.value, ps::Variant::I4(42));
  ASSERT_EQ(Parse(L"'a' + 'b'", &value, ps::kTextIsExpression), hresult::kOk);
  EXPECT_EQ(value.value, ps::Variant::Bstr(L"ab"));

  ps::Var name;
  ASSERT_EQ(ps::Query<ps::IActiveScriptProperty>(engine_)->GetProperty(ps::kPropertyName, nullptr, &name),
            hresult::kOk);
  EXPECT_EQ(name.value, ps::Variant::Bstr(L"JScript"));

  ASSERT_EQ(engine_->Close(), hresult::kOk);
  // A closed engine refuses text, and the count below shows that the line did not run either.
  EXPECT_EQ(Parse(L"WScript.Echo('late');"), hresult::kUnexpected);
  EXPECT_EQ(site_->wscript->lines.size(), 2u);
}

TEST_F(ScriptingTest, ScriptErrorsReachTheSiteWithTheirLine) {
  MakeEngine();
  ASSERT_EQ(engine_->SetScriptState(ps::kStateStarted), hresult::kOk);
  // Lines count from zero: "nosuch.call();" stands on the second line of its text and is reported
  // as 1. The third case fails because TestWScript does not know the name.
  struct Case {
    const wchar_t* code;
    const wchar_t* source;
    std::uint32_t line;
    const wchar_t* line_text;
  } cases[] = {
      {L"var a = 1;\nnosuch.call();\n", L"JScript runtime error", 1, L"nosuch.call();"},
      {L"var = ;", L"JScript compilation error", 0, L"var = ;"},
      {L"WScript.NoSuchMember();", L"JScript runtime error", 0, L"WScript.NoSuchMember();"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that exactly one report can be demanded.
    site_->errors.clear();
    // This code says that the error has already gone to the site, which must then hold it.
    EXPECT_EQ(Parse(c.code), ps::hr::kScriptReported) << c.code;
    ASSERT_EQ(site_->errors.size(), 1u) << c.code;
    EXPECT_EQ(site_->errors[0].info.source, std::wstring(c.source)) << c.code;
    EXPECT_EQ(site_->errors[0].line, c.line) << c.code;
    EXPECT_EQ(site_->errors[0].line_text, c.line_text) << c.code;
  }
  // A script catches what it throws itself.
  site_->errors.clear();
  // An error the script handles must neither reach the site nor change the result.
  EXPECT_EQ(Parse(L"try { nosuch(); } catch (e) { WScript.Echo('caught'); }"), hresult::kOk);
  EXPECT_TRUE(site_->errors.empty());
  EXPECT_EQ(site_->wscript->lines.back(), L"caught");
}

TEST_F(ScriptingTest, TheGlobalObjectGivesTheEnginesOwnFunctionsAsDispatchObjects) {
  MakeEngine();
  ASSERT_EQ(engine_->SetScriptState(ps::kStateStarted), hresult::kOk);
  ps::ObjectRef global;
  ASSERT_EQ(engine_->GetScriptDispatch(nullptr, &global), hresult::kOk);
  auto ex = ps::Query<ps::IDispatchEx>(global);
  ASSERT_TRUE(ex);
  // Starts as 0, a valid member id, so the check below shows that the failed lookup overwrote it.
  ps::DispId id = 0;
  EXPECT_EQ(ex->GetDispID(L"nosuchglobal", ps::kNameCaseSensitive, id), ps::hr::kUnknownName);
  EXPECT_EQ(id, ps::kDispIdUnknown);
  ASSERT_EQ(ex->GetDispID(L"eval", ps::kNameCaseSensitive, id), hresult::kOk);
  ps::DispParams none;
  ps::Var eval;
  // A property get must return the function itself as an object, without calling it.
  ASSERT_EQ(ex->InvokeEx(id, 0, ps::kDispatchPropertyGet, none, &eval, nullptr, nullptr), hresult::kOk);
  ASSERT_EQ(eval.vt(), platform::oleaut::VT_DISPATCH);
  auto function = ps::Query<ps::IDispatch>(eval.object);
  ASSERT_TRUE(function);

  // Called as member 0 with its arguments in the caller's order reversed.
  ps::DispParams args =
      ps::MakeArgs({ps::Var(ps::Variant::Bstr(L"var g = 5; g * 2")), ps::Var(ps::Variant::Bstr(L"safe"))});
  ps::Var result;
  ASSERT_EQ(function->Invoke(0, 0, ps::kDispatchMethod, args, &result, nullptr), hresult::kOk);
  EXPECT_EQ(result.value, ps::Variant::I4(10));
  ps::Var g;
  ASSERT_EQ(Parse(L"g", &g, ps::kTextIsExpression), hresult::kOk);
  EXPECT_EQ(g.value, ps::Variant::I4(5));  // global code

  ps::DispParams bad = ps::MakeArgs({ps::Var(ps::Variant::Bstr(L"(("))});
  ps::ExcepInfo excep;
  // In a direct call the syntax error comes back as kException with its description in `excep`,
  // whereas Parse answers kScriptReported.
  EXPECT_EQ(function->Invoke(0, 0, ps::kDispatchMethod, bad, &result, &excep), ps::hr::kException);
  EXPECT_FALSE(excep.description.value_or(L"").empty());

  // A procedure is a function object the host calls.
  ps::ObjectRef procedure;
  // The first text is the body and the second the parameter names, so calling it with 41 gives 42.
  ASSERT_EQ(ps::Query<ps::IActiveScriptParseProcedure>(engine_)->ParseProcedureText(
                L"return a + 1;", L"a", std::nullopt, std::nullopt, nullptr, std::nullopt, 0, 0, 0, &procedure),
            hresult::kOk);
  ps::DispParams one = ps::MakeArgs({ps::Var(ps::Variant::I4(41))});
  ASSERT_EQ(ps::Query<ps::IDispatch>(procedure)->Invoke(0, 0, ps::kDispatchMethod, one, &result, nullptr),
            hresult::kOk);
  EXPECT_EQ(result.value, ps::Variant::I4(42));
}

// The host's wide text becomes UTF-16 code units in the script (a character
// beyond the BMP is two) and comes back as it went; a surrogate without its
// partner survives both ways, and what is no character becomes U+FFFD.
TEST_F(ScriptingTest, TextCrossesBetweenHostAndScriptUnchanged) {
  MakeEngine();
  ASSERT_EQ(engine_->SetScriptState(ps::kStateStarted), hresult::kOk);
  ps::ObjectRef procedure;
  // The script returns the text and its length together, so one call checks both directions and
  // the count of code units: "plain" gives "plain|5".
  ASSERT_EQ(ps::Query<ps::IActiveScriptParseProcedure>(engine_)->ParseProcedureText(
                L"return [a, a.length].join('|');", L"a", std::nullopt, std::nullopt, nullptr, std::nullopt, 0, 0, 0,
                &procedure),
            hresult::kOk);
  auto call = ps::Query<ps::IDispatch>(procedure);
  ASSERT_TRUE(call);
  // These values rely on a wchar_t of 32 bits: one element can hold U+1F600, which the script
  // counts as 2, or 0x110000, which lies past the last code point and comes back as a single
  // U+FFFD.
  struct Case {
    std::wstring in;
    std::wstring back;
    int length;  // in the script
  } cases[] = {
      {L"plain", L"plain", 5},
      {L"caf\u00e9 \u20ac", L"caf\u00e9 \u20ac", 6},
      {L"\U0001F600", L"\U0001F600", 2},
      {std::wstring{wchar_t(0xD800), L'x'}, std::wstring{wchar_t(0xD800), L'x'}, 2},
      {std::wstring{L'x', wchar_t(0xDFFF)}, std::wstring{L'x', wchar_t(0xDFFF)}, 2},
      {std::wstring{wchar_t(0x110000)}, L"\uFFFD", 1},
  };
  for (const Case& c : cases) {
    ps::DispParams args = ps::MakeArgs({ps::Var(ps::Variant::Bstr(c.in))});
    ps::Var result;
    ASSERT_EQ(call->Invoke(0, 0, ps::kDispatchMethod, args, &result, nullptr), hresult::kOk);
    EXPECT_EQ(result.value, ps::Variant::Bstr(c.back + L"|" + std::to_wstring(c.length)));
  }

  // Text made by the script: a pair of escapes is one character for the
  // host, a lone one stays as it is.
  ps::Var value;
  // The doubled backslashes leave the escapes for the script to read. D83D and DE00 combine to
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, while DC00 has no partner and stays.
  ASSERT_EQ(Parse(L"'\\uD83D\\uDE00' + '\\uDC00'", &value, ps::kTextIsExpression), hresult::kOk);
  EXPECT_EQ(value.value, ps::Variant::Bstr(std::wstring{wchar_t(0x1F600), wchar_t(0xDC00)}));
}

TEST_F(ScriptingTest, TheHostRunsAFileThroughTheRegisteredEngine) {
  RegisterEngine();
  const std::string host = NORVAWSH;
  // The host's exit code is 0 after a clean run, 1 after a script error, or the number given to
  // Quit. Output written before the error or the Quit is kept. The host's message counts lines
  // from one, so foo.bar() on the second line is reported as 2.
  struct Case {
    const char* name;
    std::string text;
    int code;
    std::string out;
    std::string err;  // a part of standard error
  } cases[] = {
      {"hello.js", "WScript.Echo('hello', 6 * 7, WScript.ScriptName);\n", 0, "hello 42 hello.js\n", ""},
      {"error.js", "WScript.Echo('before');\nfoo.bar();\nWScript.Echo('after');\n", 1, "before\n",
       "error.js(2, 1) JScript runtime error: ReferenceError"},
      {"quit.js", "WScript.Echo('a'); WScript.Quit(7); WScript.Echo('b');\n", 7, "a\n", ""},
      // Text that is not UTF-8 (each such byte stays a character of its own)
      // runs without harm.
      {"bytes.js", "var s = '\xff\xfe\xc3'; WScript.Echo(s.length, '\xed\xa0\x80'.length);\n", 0, "3 3\n", ""},
      {"syntax.js", "WScript.Echo(;\n", 1, "", "JScript compilation error: SyntaxError"},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(host + " " + Script(c.name, c.text));
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // An empty `err` is found in any text, so those cases do not check standard error.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  // A script file that does not exist has its own code, 2.
  EXPECT_EQ(Run(host + " " + dir_.File("missing.js")).code, 2);

  // A large script: an 8 MiB string literal.
  const std::string big = "var s = '" + std::string(8 << 20, 'x') + "'; WScript.Echo(s.length);\n";
  const RunResult r = Run(host + " " + Script("big.js", big));
  EXPECT_EQ(r.code, 0) << r.err;
  // 8 << 20 is 8388608, the length the script must print.
  EXPECT_EQ(r.out, std::to_string(8 << 20) + "\n");

  ASSERT_EQ(Run(std::string(NORVAREGSVR) + " /u " + JSCRIPT_MODULE).code, 0);
  // With the engine unregistered the host ends with 3, although the script itself is valid.
  EXPECT_EQ(Run(host + " " + Script("none.js", "WScript.Echo(1);")).code, 3);
}

// A line of the registry file that its reader refuses (values as an
// administrator types them from a .reg file, or near this file's form):
// registering, unregistering and running a script end with their codes for
// a failed entry point (5) and a missing engine (3), and each names the
// file, the line and what it expected there, not a bare code or a class
// that seems unregistered. The file is left as it was.
TEST_F(ScriptingTest, ALineTheRegistryFileRefusesIsNamedByTheRegistrationAndTheHost) {
  RegisterEngine();
  const std::string file = dir_.File("registry.txt");
  const std::string registered = ReadFile(file);
  const auto line = std::to_string(std::count(registered.begin(), registered.end(), '\n') + 1);
  const std::string script = Script("hello.js", "WScript.Echo('hello');\n");
  const struct {
    std::string line, expect;
  } cases[] = {
      {"\"RemoteAddress\"=\"127.0.0.1\"", "unknown value type: a text is written sz:\"...\", a number dword:00000001"},
      {"\"RemotePort\"=dword:0x1f90", "unexpected text after the value"},
      {"RemoteAccess=dword:00000001", "expected '\"'"},
      {"\"Sources\"=multi_sz:\"a\";\"b\"", "unexpected text after the value"},
  };
  for (const auto& c : cases) {
    // Built from the registered text each time, so a case holds only its own bad line.
    const std::string malformed = registered + c.line + "\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << malformed;
    const std::string named = file + ": line " + line + ": " + c.expect;
    // Unregistering and running a script must fail as well, since they read the same file.
    for (const auto& [command, code] : {std::pair{std::string(NORVAREGSVR) + " " + JSCRIPT_MODULE, 5},
                                        std::pair{std::string(NORVAREGSVR) + " /u " + JSCRIPT_MODULE, 5},
                                        std::pair{std::string(NORVAWSH) + " " + script, 3}}) {
      const RunResult r = Run(command);
      EXPECT_EQ(r.code, code) << command << " with " << c.line << ": " << r.err;
      EXPECT_NE(r.err.find(named), std::string::npos) << command << " with " << c.line << ": " << r.err;
    }
    // Checked after all three commands, so neither registering nor unregistering may have
    // rewritten the file.
    EXPECT_EQ(ReadFile(file), malformed);
  }
}

}  // namespace
