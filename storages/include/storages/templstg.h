// "settempl.cfg": named task settings templates, one row per name and task
// type in the table "template". Holds only the file's path; every operation
// opens its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenta/opl/query.h"

namespace Tarsk::Settings {

// A named set of task settings of one task type; the settings bytes are
// kept as they are.
struct TaskSettingsTemplate {
  std::int32_t type = 0;
  std::wstring name;
  std::wstring description;
  std::vector<unsigned char> settings;

  friend bool operator==(const TaskSettingsTemplate&, const TaskSettingsTemplate&) = default;
};

}  // namespace Tarsk::Settings

namespace Tarsk::Stg {

struct SettingsTemplate {
  std::int64_t rowid = -1;
  std::int32_t type = 0;
  std::wstring name;
  std::wstring descr;
  std::vector<unsigned char> data;
};

struct SettingsTemplateSchema {
  static void declare(Quenta::opl::schema<SettingsTemplateSchema>& s);
};

template <class T>
class Enumerator {
 public:
  virtual bool IsEnd() const = 0;
  // Copies the current row; "eof cursor<R>" past the end.
  virtual void Get(T& record) const = 0;
  // True while a row is current after the move.
  virtual bool MoveNext() = 0;
  virtual std::uint64_t Count() const = 0;
  virtual ~Enumerator() = default;
};

// Walks a private snapshot, so it stays valid after the storage operation
// that made it has returned.
class TemplateEnumarator : public Enumerator<Settings::TaskSettingsTemplate> {
 public:
  explicit TemplateEnumarator(Quenta::opl::cursor<SettingsTemplate> cursor) : cursor_(std::move(cursor)) {}
  bool IsEnd() const override { return cursor_.eof(); }
  void Get(Settings::TaskSettingsTemplate& record) const override;
  bool MoveNext() override;
  std::uint64_t Count() const override { return cursor_.count(); }

 private:
  Quenta::opl::cursor<SettingsTemplate> cursor_;
};

class TemplateStorage {
 public:
  explicit TemplateStorage(std::wstring path) : path_(std::move(path)) {}

  // True when the file holds the table "template"; never raises.
  bool IsValid() const;
  // Creates the file and its table when missing; with `hide`, makes the
  // file owner only.
  void Create(bool hide);
  // Adds the template, or replaces description and settings of the one with
  // the same name and type. Look-up and write run in one write transaction,
  // so saves racing on a new name cannot both insert.
  void SaveTemplate(const Settings::TaskSettingsTemplate& templ);
  // ProductError -1 ("eof query<R,DBTypes>::top") when there is none.
  void LoadTemplate(std::int32_t type, const std::wstring& name, Settings::TaskSettingsTemplate& templ);
  // Removing a template that does not exist is no error.
  void RemoveTemplate(std::int32_t type, const std::wstring& name);
  std::unique_ptr<TemplateEnumarator> EnumerateTemplates(std::int32_t type);

  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace Tarsk::Stg
