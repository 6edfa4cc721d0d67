// The service around the settings manager in tests: a data folder, registry,
// program and autostart folders of the test's own, and a record of what the
// manager announced, events and signals in one list in the order they came.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/events/events.h"

namespace settings_test {

namespace fs = std::filesystem;
namespace ev = Tarsk::Events;

// Gives the tests a settings manager whose surroundings are all under their control. The manager
// reports to a fake director, which renders each event and signal to a short text and appends it
// to one list under a mutex; a test then takes the list and compares it with literal strings. The
// fixture builds the temporary folder, the director and the manager in that order, points the
// environment at the folder, starts the manager and drops what the start announced.
inline std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

// "E<type> ..." for an event, "S:<kind> ..." for a signal.
inline std::string Describe(const ev::Event& e) {
  // A failed creation, for example, reads "E4124 op=1 type=8193 name=sys reason=0". An event that
  // matches none of the classes below is just its number.
  std::string text = "E" + std::to_string(e.GetType());
  // Asked before the more general change event, whose branch prints no reason.
  if (const auto* s = dynamic_cast<const ev::AppSettingsNotChangedEvent*>(&e)) {
    text += " section=" + std::to_string(s->section) + " reason=" + std::to_string(s->reason);
  } else if (const auto* c = dynamic_cast<const ev::AppSettingsChangeEventBase*>(&e)) {
    text += " section=" + std::to_string(c->section);
  } else if (const auto* p = dynamic_cast<const ev::CVPolicyEventBase*>(&e)) {
    text += " policy=" + std::to_string(p->policyType);
  } else if (const auto* t = dynamic_cast<const ev::TaskStorageOperationEventBase*>(&e)) {
    text += " op=" + std::to_string(t->operation) + " type=" + std::to_string(t->taskType) + " name=" +
            platform::text::ToUtf8(t->taskName);
    // Nested, because a failed operation has the common fields as well; the reason is only
    // appended to them.
    if (const auto* f = dynamic_cast<const ev::TaskStorageOperationFailedEvent*>(&e)) {
      text += " reason=" + std::to_string(f->reason);
    }
  }
  return text;
}

inline std::string Describe(const Tarsk::BL::Signal& s) {
  using namespace Tarsk::BL;
  if (const auto* a = dynamic_cast<const AppSettingsChangedSignal*>(&s)) return "S:app " + std::to_string(a->section);
  if (const auto* g = dynamic_cast<const TaskGroupSettingsChangedSignal*>(&s)) {
    return "S:group " + std::to_string(g->taskType);
  }
  if (const auto* d = dynamic_cast<const TaskDataChangedSignal*>(&s)) return "S:task " + std::to_string(d->kind);
  if (dynamic_cast<const TaskRemovedSignal*>(&s)) return "S:removed";
  // An unknown signal still takes its place in the list, so a test that compares the whole list
  // notices it.
  return "S:?";
}

class FakeDirector : public Tarsk::BL::SettingsDirector {
 public:
  // Creates the program and autostart folders but only names the data folder and the key file.
  explicit FakeDirector(const platform::testing::TempDir& root)
      : data(root.path() / "data"), programs(root.path() / "bin"), autostart(root.path() / "autostart"),
        keyFile(root.File("machine.key")) {
    fs::create_directories(programs);
    fs::create_directories(autostart);
  }

  void PostEvent(ev::EventPtr event) override {
    std::lock_guard<std::mutex> lock(mutex);
    users.push_back(event->GetUserName());
    // Must run before the event is moved into the list on the next line, which leaves the pointer
    // empty.
    log.push_back(Describe(*event));
    events.push_back(std::move(event));
  }
  void FireSignal(Tarsk::BL::SignalPtr signal) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(Describe(*signal));
  }
  std::wstring GetCallingAccount() override { return L"admin"; }
  platform::security::Token GetServiceToken() override { return nullptr; }
  // The test's stand-in for the data-protection key: blobs of the machine
  // key in the test's folder.
  bool IsProtectedPassword(const std::vector<std::uint8_t>& password) override {
    // Unprotecting is itself the check: bytes that are no blob of this key make it throw, which
    // becomes false. The recovered password is wiped at once, as only the outcome matters.
    try {
      auto plain = platform::crypto::Unprotect(password, keyFile);
      platform::crypto::Cleanse(plain);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::wstring GetDataFolder() override { return W(data.string()); }
  // Ends in a slash, unlike the other two folders.
  std::wstring GetProgramFolder() override { return W(programs.string()) + L"/"; }
  std::wstring GetAutostartFolder() override { return W(autostart.string()); }

  std::vector<std::uint8_t> Protect(const std::string& clear) const {
    return platform::crypto::Protect(std::vector<std::uint8_t>(clear.begin(), clear.end()), keyFile);
  }

  // What was announced since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    // The swap hands over the texts and leaves the log empty in one step. Events and users go as
    // well, so a test that needs them has to look before it calls this.
    out.swap(log);
    events.clear();
    users.clear();
    return out;
  }

  fs::path data, programs, autostart;
  std::string keyFile;
  // Guards the log, the events and the users, which the manager may reach from a thread other than
  // the test's.
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<ev::EventPtr> events;
  std::vector<std::wstring> users;
};

// A started manager on a fresh data folder, with the registry in the test's
// own folder.
class SettingsManagerTest : public ::testing::Test {
 protected:
  // The variables are set after the manager is constructed but before SetUp calls Init.
  SettingsManagerTest() : director_(root_), manager_(director_) {
    setenv("NORVAHALDEAPPDATA", director_.data.string().c_str(), 1);
    setenv("NORVA_CONFIG_DIR", root_.File("etc").c_str(), 1);
  }
  ~SettingsManagerTest() override {
    unsetenv("NORVAHALDEAPPDATA");
    unsetenv("NORVA_CONFIG_DIR");
  }
  void SetUp() override {
    manager_.Init();
    manager_.CheckConfiguration();
    // Start-up announcements are dropped, so a test's first Take holds only what the test caused.
    director_.Take();
  }

  std::wstring StoreFile(const char* name) const { return W((director_.data / "Settings" / name).string()); }

  // The order of these three members matters: the director is built from the folder and the
  // manager from the director, and they are destroyed in reverse, so the folder outlives both.
  platform::testing::TempDir root_{"settingsmgr"};
  FakeDirector director_;
  Tarsk::BL::SettingsManager manager_;
};

}  // namespace settings_test
