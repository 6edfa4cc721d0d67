// The quarantine and backup stores. Every procedure needs the quarantine
// right; what a procedure does to files (adding, restoring, the packed copy's
// content) it does with the caller's identity, never the service's, and each
// change posts its event in the caller's name.
#include "control_server_internal.h"
#include "packed_object.h"
#include "tarsk/qb/qbstorage.h"
#include "tarsk/events/qbackup_events.h"
#include "tarsk/qb/error.h"

namespace Tarsk::BL::control_detail {

namespace {

// Ids go to a pipe in chunks of at most this many.
constexpr std::size_t kIdChunk = 128;

// Copies the fields a list of objects shows. The row's uuid is not among them: it goes out through
// GetQBObjectAttrs, together with the attributes and the access data.
Tarsk::Rpc::QBObjectRow ToWire(const qb::object& row) {
  Tarsk::Rpc::QBObjectRow wire;
  wire.id = row.rowid;
  wire.path = row.path;
  wire.name = row.name;
  wire.virname = row.virname;
  wire.virtype = row.virtype;
  wire.level = row.level;
  wire.time = row.time;
  wire.size = row.size;
  wire.status = row.status;
  wire.sent = row.sent;
  wire.user = row.user;
  return wire;
}

// The status of a store procedure's failure: a store error's own code, -1
// for anything else; each logged as "IRpcBLControl_<name>: <text>".
std::int16_t StoreFailure(const char* name) {
  // The bare throw raises again the exception that the calling handler is holding, so that the
  // clauses below can sort it by type. Call this function only from inside a catch block: with no
  // exception in flight, the throw ends the process through std::terminate.
  try {
    throw;
  } catch (const QB::Error& e) {
    NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::error,
                   "IRpcBLControl_" << name << ": " << Quenta::ErrorText(e));
    // A store error may carry code 0, which the caller would read as success, so it becomes
    // kFailed. A code of 5 is returned as 5.
    return e.Code() != 0 ? e.Code() : kFailed;
  } catch (const rpc::Exception&) {
    // Call-level exceptions are passed on instead of being turned into a status. Clauses are tried
    // in order, so this one must stay ahead of the std::exception clause, which could otherwise
    // swallow them.
    throw;
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::error,
                   "IRpcBLControl_" << name << ": " << Quenta::ErrorText(e));
    return kFailed;
  }
}

}  // namespace

// Every store procedure needs the quarantine right, and runs registered; a
// change is requested in the caller's name, with the caller's identity.
const Rights kStoreRights = AllOf(AccessRights::kQuarantine).Registered();

// Registers the store procedures on impl. The two helpers below are locals, and the handlers
// capture them by value ([=, this]), so each handler has its own copy once this method has
// returned; capturing them by reference would leave them dangling. Both helpers raise when
// something is missing, so handlers call them inside a try block and let StoreFailure make the
// status.
void ControlServer::ServeStores(Impl& impl) {
  // The store of `kind` (1 the quarantine, any other the backup); raises
  // while there is none.
  auto store = [this](std::int32_t kind) {
    // An accessor that was never set and one that returns null end in the same exception below.
    // The shared pointer keeps the store alive for as long as the calling handler holds it.
    std::shared_ptr<QBStorage> storage = m_.store ? m_.store(kind) : nullptr;
    if (!storage) throw std::runtime_error("the store is not available");
    return storage;
  };
  // A change of that store in the caller's name, its events posted.
  auto request = [this, store](const CallerIdentity& caller, std::int32_t kind) {
    // The sink is a plain pointer that is borrowed, not owned. It is checked before the store is
    // looked up, so no change can begin without a place for its events.
    QBEventSink* sink = m_.storeEvents ? m_.storeEvents() : nullptr;
    if (!sink) throw std::runtime_error("the store is not available");
    return QBStorageRequest(caller.Name(), *store(kind), *sink, caller.Credentials());
  };

  // Streams the ids through a pipe: first the count as a single number, then the ids in chunks of
  // up to kIdChunk, then an empty push as the end mark. For 300 ids the pushes hold 1, 128, 128,
  // 44 and 0 numbers.
  impl.On<Control::GetAllQBIds>(
          [=, this](const Tarsk::Rpc::QBObjectQuery& query, rpc::PipeWriter<std::int64_t>& out) -> std::int16_t {
            return Checked(
                kStoreRights,
                [&]() -> std::int16_t {
                  try {
                    const auto storage = store(query.kind);
                    const auto ids = storage->GetAllIds(Tarsk::Rpc::QueryCondition(query));
                    // The count goes ahead of the ids in the same pipe and has the same type, so a
                    // reader must take the first number as the count and not as an id.
                    const std::int64_t count = ids->Size();
                    out.Push(&count, 1);
                    std::vector<std::int64_t> chunk;
                    chunk.reserve(kIdChunk);
                    for (; !ids->IsEnd(); ids->MoveNext()) {
                      std::int64_t id = 0;
                      ids->Current(id);
                      chunk.push_back(id);
                      // A full chunk is sent and cleared at once. clear() keeps the reserved
                      // capacity, so one buffer serves the whole walk.
                      if (chunk.size() == kIdChunk) {
                        out.Push(chunk);
                        chunk.clear();
                      }
                    }
                    // When the number of ids is a multiple of 128 the last chunk is already empty
                    // here. Pushing it would send a zero-length chunk, which is the form of the
                    // end mark that follows.
                    if (!chunk.empty()) out.Push(chunk);
                    out.Push(nullptr, 0);
                    return 0;
                  } catch (...) {
                    // Chunks pushed before the failure cannot be taken back, so the status tells
                    // the reader that the list is incomplete. The end mark is still sent, except
                    // when StoreFailure raises a call-level exception again and control leaves
                    // before the push.
                    const std::int16_t status = StoreFailure("GetAllQBIds");
                    out.Push(nullptr, 0);
                    return status;
                  }
                },
                [&](std::int16_t) { out.Push(nullptr, 0); });
          })
      .On<Control::GetAllQBIds2>(
          [=, this](const Tarsk::Rpc::QBObjectQuery& query, std::vector<std::int64_t>& out) -> std::int16_t {
            // Runs the same query as GetAllQBIds, but gathers the ids in one vector, with no
            // leading count and no chunks.
            return Checked(kStoreRights, [&]() -> std::int16_t {
              try {
                const auto storage = store(query.kind);
                const auto ids = storage->GetAllIds(Tarsk::Rpc::QueryCondition(query));
                for (; !ids->IsEnd(); ids->MoveNext()) {
                  std::int64_t id = 0;
                  ids->Current(id);
                  out.push_back(id);
                }
                return 0;
              } catch (...) {
                // Ids gathered before the failure are dropped, so a failed call does not hand over
                // part of a list. The row queries below do the same.
                out.clear();
                return StoreFailure("GetAllQBIds2");
              }
            });
          })
      .On<Control::GetQBRowsByIds>(
          [=, this](const Tarsk::Rpc::QBIdList& list, std::vector<Tarsk::Rpc::QBObjectRow>& out) -> std::int16_t {
            return Checked(kStoreRights, [&]() -> std::int16_t {
              try {
                const auto storage = store(list.kind);
                for (const std::int64_t id : list.ids) {
                  qb::object row;
                  // An id without an object is skipped and is no error, so the answer can be
                  // shorter than the request. If 6 is gone, asking for 5, 6 and 7 gives the rows
                  // of 5 and 7; match rows by their id, not by position.
                  if (storage->GetObject(id, row)) out.push_back(ToWire(row));
                }
                return 0;
              } catch (...) {
                out.clear();
                return StoreFailure("GetQBRowsByIds");
              }
            });
          })
      .On<Control::AddQBObject>([=, this](const Tarsk::Rpc::QBObjectArg& arg, std::int64_t& id) -> std::int16_t {
        return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
          try {
            // The id is assigned after the store has accepted the file; when Add raises, the
            // output keeps the value it had.
            id = request(caller, arg.kind).Add(arg.path);
            return 0;
          } catch (...) {
            return StoreFailure("AddQBObject");
          }
        });
      })
      .On<Control::AddQBObject2>([=, this](const Tarsk::Rpc::QBNewObject& arg, std::int64_t& id) -> std::int16_t {
        return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
          try {
            // The access data is converted element by element to the char vector that AddFile is
            // given. GetQBObjectAttrs makes the opposite conversion when it sends the rights out.
            const std::vector<char> rights(arg.accessData.begin(), arg.accessData.end());
            id = request(caller, arg.kind).AddFile(arg.contentPath, arg.homePath, rights, arg.attributes);
            return 0;
          } catch (...) {
            return StoreFailure("AddQBObject2");
          }
        });
      })
      .On<Control::GetQBRows>(
          [=, this](const Tarsk::Rpc::QBRowsQuery& query, std::vector<Tarsk::Rpc::QBObjectRow>& out) -> std::int16_t {
            return Checked(kStoreRights, [&]() -> std::int16_t {
              try {
                const auto storage = store(query.kind);
                // Must come before the casts below: a first row of -1 would turn into 4294967295
                // as an unsigned number. The error is raised inside the try block, so it is logged
                // and mapped to a status like a failure of the store itself.
                if (query.first < 0 || query.count < 0)
                  throw QB::Error(QB::codes::kGeneric, "a negative page", "bl\\control", __LINE__);
                const auto rows = storage->GetRows(static_cast<std::uint32_t>(query.first),
                                                   static_cast<std::uint32_t>(query.count), query.condition);
                for (; !rows->IsEnd(); rows->MoveNext()) {
                  qb::object row;
                  rows->Current(row);
                  out.push_back(ToWire(row));
                }
                return 0;
              } catch (...) {
                out.clear();
                return StoreFailure("GetQBRows");
              }
            });
          })
      .On<Control::ClearQB>([=, this](const Tarsk::Rpc::QBFilter& filter) -> std::int16_t {
        return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
          try {
            request(caller, filter.kind).Clear(filter.condition);
            return 0;
          } catch (...) {
            return StoreFailure("ClearQB");
          }
        });
      })
      .On<Control::SizeOfQB>([=, this](const Tarsk::Rpc::QBFilter& filter, std::int32_t& count) -> std::int16_t {
        return Checked(kStoreRights, [&]() -> std::int16_t {
          try {
            const auto storage = store(filter.kind);
            // The output is written once the store has answered; on an exception it keeps its
            // earlier value and the status alone tells of the failure.
            count = static_cast<std::int32_t>(storage->Count(filter.condition));
            return 0;
          } catch (...) {
            return StoreFailure("SizeOfQB");
          }
        });
      })
      .On<Control::RemoveQBObjects>(
          [=, this](const Tarsk::Rpc::QBIdList& list, Tarsk::Rpc::QBFailedObject& failed) -> std::int16_t {
            return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
              // Both are declared outside the try block because the loop below needs them: the
              // store to look up the name of an object that stays, the request to remove. The
              // request is an optional because it can be built only after the store and the sink
              // were found.
              std::shared_ptr<QBStorage> storage;
              std::optional<QBStorageRequest> removal;
              try {
                storage = store(list.kind);
                removal.emplace(request(caller, list.kind));
              } catch (...) {
                return StoreFailure("RemoveQBObjects");
              }
              // Objects are removed one at a time and nothing is rolled back. With ids 1, 2 and 3
              // and a store error on 2, object 1 is gone, 2 is reported in the output and 3 is
              // left as it was. An empty list returns 0.
              for (const std::int64_t id : list.ids) {
                try {
                  removal->Remove(id);
                } catch (const QB::Error& e) {
                  // The first object that stays ends the call; the ones after it are not touched.
                  failed.id = id;
                  qb::object row;
                  // Finding the name is a courtesy to the caller. An exception here is dropped so
                  // that it cannot replace the removal error, which is the one logged and
                  // returned; the text then stays unset while the id is still reported.
                  try {
                    if (storage->GetObject(id, row)) failed.text = row.name;
                  } catch (const std::exception&) {
                  }
                  CONTROL_LOG(logging::levels::error, "RemoveQBObjects", Quenta::ErrorText(e));
                  return e.Code() != 0 ? e.Code() : kFailed;
                } catch (...) {
                  // For anything other than a store error the failed object is not filled in, so a
                  // caller cannot count on its id whenever the status is not 0.
                  return StoreFailure("RemoveQBObjects");
                }
              }
              return 0;
            });
          })
      .On<Control::RestoreQBObject>([=, this](const Tarsk::Rpc::QBObjectArg& arg, std::int32_t mode,
                                              std::int32_t destination, std::wstring& text) -> std::int16_t {
        return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
          try {
            std::wstring conflict;
            // The text output is used for both results, so the status decides how to read it: with
            // 0 it is the file written, with kFailed the target in the way. An exception leaves
            // the text untouched, since the local string is copied only after Restore returns.
            if (request(caller, arg.kind).Restore(arg.id, arg.path, mode, destination, conflict)) {
              text = conflict;  // the file written, when the caller left the place to the store
              return 0;
            }
            text = conflict;  // the store declined: the target exists and may not be overwritten
            return kFailed;
          } catch (...) {
            return StoreFailure("RestoreQBObject");
          }
        });
      })
      .On<Control::GetQBObjectAttrs>(
          [=, this](std::int32_t kind, std::int64_t id, Tarsk::Rpc::QBObjectAttrs& out) -> std::int16_t {
            return Checked(kStoreRights, [&]() -> std::int16_t {
              try {
                const auto storage = store(kind);
                qb::object row;
                qb::attributes attributes;
                // The status is 0 here as well, so a caller recognises a missing object by the
                // unfilled output and not by the status.
                if (!storage->GetObjectWithAttributes(id, row, attributes)) return 0;  // no object: nothing filled
                out.attributes = attributes.attrs;
                out.uuid = row.uuid;
                out.folder = storage->StorageFolder();
                out.accessData.assign(attributes.rights.begin(), attributes.rights.end());
                out.homePath = FullHomePath(row);
                return 0;
              } catch (const rpc::Exception&) {
                throw;
              } catch (const std::exception& e) {
                // StoreFailure is not used here: whatever this clause catches ends as kFailed, and
                // a code carried by the error reaches the log text at most, not the caller.
                CONTROL_LOG(logging::levels::error, "GetQBObjectAttrs", Quenta::ErrorText(e));
                return kFailed;
              }
            });
          })
      .On<Control::GetQBPackedFile>([=, this](std::int32_t kind, std::int64_t id, std::wstring& path) -> std::int16_t {
        return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
          std::shared_ptr<QBStorage> storage;
          // The try block covers just the lookup of the store. Packing runs after it, and its
          // status goes to the caller unchanged.
          try {
            storage = store(kind);
          } catch (...) {
            return StoreFailure("GetQBPackedFile");
          }
          PackedObjectSource source;
          // Without this accessor the product name, version and bases date keep the initial values
          // of the source, and the object is packed all the same.
          if (m_.productIdentity) m_.productIdentity(source.productName, source.productVersion, source.basesDate);
          return PackStoredObject(*storage, caller.Credentials(), id, source, path);
        });
      })
      .On<Control::ReportQBObjectRestored>(
          [=, this](std::int32_t kind, std::int32_t, const std::wstring& text) -> std::int16_t {
            // Restores nothing and does not touch a store: it posts the event for a restore that
            // the caller reports. The second number of the call is accepted but ignored.
            return Checked(kStoreRights, [&](const CallerIdentity& caller) -> std::int16_t {
              try {
                QBEventSink* sink = m_.storeEvents ? m_.storeEvents() : nullptr;
                if (!sink) throw std::runtime_error("no event sink");
                // The kind selects the event, 4131 for the quarantine and 4139 for any other
                // value, in line with the store helper, which also treats other kinds as the
                // backup.
                if (kind == QB::kQuarantine) {
                  sink->PostEvent(std::make_shared<Events::QbackupObjectEventImpl<4131>>(caller.Name(), text));
                } else {
                  sink->PostEvent(std::make_shared<Events::QbackupObjectEventImpl<4139>>(caller.Name(), text));
                }
                return 0;
              } catch (const rpc::Exception&) {
                throw;
              } catch (const std::exception& e) {
                CONTROL_LOG(logging::levels::error, "ReportQBObjectRestored", Quenta::ErrorText(e));
                return kFailed;
              }
            });
          });
}

}  // namespace Tarsk::BL::control_detail
