// Untrusted settings export documents: load one and read every item it lists.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "tarsk/settings/export/settings_document.h"

// Each input gets a new extractor, so no state passes from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto reader = Tarsk::CreateXmlSettingsExtractor();
  try {
    // The reads below need a loaded document, so a refused one ends the input here.
    reader->Load(Tarsk::kEncodingUtf8, bytes);
  } catch (const std::exception&) {
    return 0;
  }
  // Runs `f` at once and swallows only std::exception; anything else still escapes to the fuzzer.
  auto each = [](auto&& f) {
    try {
      f();
    } catch (const std::exception&) {
    }
  };
  each([&] {
    std::wstring name;
    std::string version;
    reader->GetProductInfo(name, version);
  });
  each([&] {
    std::vector<Tarsk::AppSettingsSection> sections;
    reader->GetAppSettingsSections(sections);
    for (const auto section : sections) {
      // The inner guard limits a failure to one item: if the second of three sections throws, the
      // third is still read.
      each([&] {
        Tarsk::Settings::AppSettingsHolderPtr holder;
        reader->GetAppSettings(holder, section);
      });
    }
  });
  each([&] {
    std::vector<platform::Uuid> ids;
    reader->GetTaskIds(ids);
    for (const auto& id : ids) {
      each([&] {
        // Fresh outputs for each id keep a half-filled record from reaching the next read.
        Tarsk::Settings::TaskSettingsHolderPtr settings;
        Tarsk::TaskPersistentInfo info;
        Tarsk::Settings::TaskSchedule schedule;
        Tarsk::TaskRunAsInfo runAs;
        reader->GetTask(settings, id, info, schedule, runAs);
      });
    }
  });
  // 4098 is not a template type, so its lookup is exercised as well.
  for (const Tarsk::TaskType type : {4097, 4098, 8193}) {
    each([&] {
      std::vector<std::wstring> names;
      reader->GetTemplateNames(type, names);
      for (const auto& name : names) {
        each([&] {
          Tarsk::SettingsTemplateRecord templ;
          reader->GetTemplate(type, name, templ);
        });
      }
    });
  }
  each([&] {
    std::vector<std::uint8_t> descriptor;
    reader->GetUserPermissions(descriptor);
  });
  return 0;
}
