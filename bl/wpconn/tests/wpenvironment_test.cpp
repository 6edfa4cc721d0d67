/*
 * Checks how a service's settings become the environment record handed to a worker process.
 * BuildEventFilter turns one event store's settings into a filter, and BuildWorkerEnvironment
 * fills a WPEnvironmentInfo from a provider with folders, crash dump and logging settings, event
 * filters and a key. The tests set fields on a FakeEnvironment, build, and compare the record
 * field by field. They pin two rules: a locked setting gives its policy value and an unlocked one
 * its own, and an item that cannot be had leaves its field empty without stopping the others.
 */
#include "tarsk/bl/wpenvironment.h"

#include <gtest/gtest.h>

#include "wpconn_doubles.h"

namespace {

using namespace Tarsk::BL;
using Tarsk::Rpc::WPEventFilter;
using Store = Tarsk::Settings::ReportingSettings::EventStoreSettings;
using Params = Store::EventParams;

TEST(WorkerEnvironment, EventFiltersFollowTheCustomList) {
  struct Case {
    const char* what;
    Store settings;
    WPEventFilter expected;
  };
  Store custom;
  custom.UseCustomEvents = true;
  custom.EventSeverity = 1;
  // An event is listed when either flag is set, in the order of the settings: 8218 has neither and
  // drops out, which leaves 8193, 4097, 8210. With the custom list on, the filter's first number
  // is 3 although EventSeverity is 1; with it off, the severity goes through unchanged and the
  // list stays empty.
  custom.CustomEvents = {Params{8193, true, false}, Params{8218, false, false}, Params{4097, false, true},
                         Params{8210, true, true}};
  Store nothing_written = custom;
  // A custom list that ends up empty still counts as custom: {3, 1, {}}, not the filter of a store
  // without one.
  nothing_written.CustomEvents = {Params{8193, false, false}};
  Store plain;
  plain.EventSeverity = 2;
  plain.CustomEvents = {Params{8193, true, true}};
  const Case cases[] = {
      {"custom", custom, WPEventFilter{3, 1, {8193, 4097, 8210}}},
      {"custom, nothing written anywhere", nothing_written, WPEventFilter{3, 1, {}}},
      {"no custom events", plain, WPEventFilter{2, 0, {}}},
      {"defaults", Store{}, WPEventFilter{4, 0, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildEventFilter(c.settings), c.expected) << c.what;

  Store with_null = custom;
  // A null entry is skipped and costs none of its neighbours.
  with_null.CustomEvents.push_back(std::shared_ptr<Params>());
  EXPECT_EQ(BuildEventFilter(with_null), (WPEventFilter{3, 1, {8193, 4097, 8210}}));
}

TEST(WorkerEnvironment, SettingsTravelAtTheirEffectiveValues) {
  wpconntest::FakeEnvironment provider;
  provider.quarantine->StorePath.value = L"/mine/quarantine/";
  provider.quarantine->StorePath.policyValue = L"/policy/quarantine/";
  provider.quarantine->StorePath.locked = true;
  // Not locked, so the policy path beside it must not show up in the result.
  provider.backup->StorePath.value = L"/mine/backup/";
  provider.backup->StorePath.policyValue = L"/policy/backup/";
  provider.bl->CreateCrashDump.value = false;
  provider.bl->CreateCrashDump.policyValue = true;
  provider.bl->CreateCrashDump.locked = true;
  provider.bl->CrashDumpFolder.value = L"/dumps/";
  provider.reporting->OdsEventsStoreSettings.policyValue.UseCustomEvents = true;
  provider.reporting->OdsEventsStoreSettings.policyValue.CustomEvents = {Params{8218, true, false}};
  provider.reporting->OdsEventsStoreSettings.locked = true;
  provider.reporting->UpdateEventsStoreSettings.value.EventSeverity = 1;

  Tarsk::Rpc::WPEnvironmentInfo env;
  BuildWorkerEnvironment(provider, true, env);
  EXPECT_EQ(env.basesFolder, L"/var/lib/norva/Bases/Current/");
  EXPECT_EQ(env.dataFolder, L"/var/lib/norva/Data/");
  EXPECT_EQ(env.tempBasesFolder, L"/var/lib/norva/Bases/Temp/");
  EXPECT_EQ(env.quarantineFolder, L"/policy/quarantine/");
  EXPECT_EQ(env.backupFolder, L"/mine/backup/");
  EXPECT_EQ(env.crashDumpEnabled, 1);
  EXPECT_EQ(env.crashDumpFolder, L"/dumps/");
  EXPECT_EQ(env.loggingConfiguration, L"logging=off");
  EXPECT_EQ(env.odsEvents, (WPEventFilter{3, 1, {8218}}));
  EXPECT_EQ(env.updateEvents, (WPEventFilter{1, 0, {}}));
  EXPECT_EQ(env.fileMonitorEvents, (WPEventFilter{4, 0, {}}));
  EXPECT_EQ(env.settingsKey, provider.key);

  // The record is reused, so this also shows that a build clears the key left by the one before.
  BuildWorkerEnvironment(provider, false, env);
  EXPECT_TRUE(env.settingsKey.empty()) << "the key went to a worker that had not registered";
  provider.key.clear();
  BuildWorkerEnvironment(provider, true, env);
  EXPECT_TRUE(env.settingsKey.empty());
}

TEST(WorkerEnvironment, WhatCannotBeGivenTravelsEmptyAndTheRestStill) {
  wpconntest::FakeEnvironment provider;
  provider.failing = {"bases", "reporting", "key"};
  provider.backup.reset();
  provider.data = std::wstring(70000, L'd');  // beyond a 16-bit count
  provider.bl->EnableTrace.value = true;
  provider.bl->TraceSubsystems.value = L"*;sink=folder(/tmp)";  // refused by the settings model
  provider.bl->CrashDumpFolder.value = L"/dumps/";

  Tarsk::Rpc::WPEnvironmentInfo env;
  // Filled beforehand to show that a missing backup object empties the field instead of leaving
  // the old value.
  env.backupFolder = L"stale";
  BuildWorkerEnvironment(provider, true, env);
  EXPECT_TRUE(env.basesFolder.empty());
  EXPECT_TRUE(env.dataFolder.empty());
  EXPECT_EQ(env.tempBasesFolder, L"/var/lib/norva/Bases/Temp/");
  EXPECT_TRUE(env.backupFolder.empty());
  // The path travels as the settings hold it, with its variable not expanded.
  EXPECT_EQ(env.quarantineFolder, L"%NORVAHALDEAPPDATA%\\Quarantine\\");
  EXPECT_TRUE(env.loggingConfiguration.empty());
  EXPECT_EQ(env.crashDumpFolder, L"/dumps/");
  EXPECT_EQ(env.odsEvents, WPEventFilter{});
  EXPECT_TRUE(env.settingsKey.empty());
}

}  // namespace
