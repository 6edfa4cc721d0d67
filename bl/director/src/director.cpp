// The director's facade: the one instance the service runs, its managers'
// slots, the signal bus and the answers it passes to its implementation.
#include <stdexcept>

#include "director_impl.h"
#include "platform/fenn.h"
#include "platform/text.h"

namespace Tarsk::BL {

using director_detail::DataFolderWith;
using director_detail::Now;

// Built at the first call; the language makes that initialisation thread-safe, and the object is
// destroyed at process exit.
Director& Director::Instance() {
  static Director director;
  return director;
}

Director::Director() = default;

Director::~Director() {
  // A director still held at exit is released without its ordered stop.
  std::shared_ptr<DirectorImpl> impl;
  {
    std::lock_guard guard(lock_);
    // Moved out so that this reference is dropped after the lock is released: teardown that called
    // a getter would otherwise block on lock_, which is not recursive.
    impl = std::move(impl_);
  }
}

void Director::Init(ServiceState serviceState) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    // A failed Init leaves impl_ set, so a second attempt also throws until Shutdown has run.
    if (impl_) throw std::logic_error("the director is initialised already");
    impl_ = std::make_shared<DirectorImpl>(lock_, std::move(serviceState));
    impl = impl_.get();
  }
  DIRECTOR_LOG(logging::levels::detail, "Init", "begin");
  // Runs without lock_ although impl_ is already published: managers under construction reach each
  // other through the getters, which take that lock.
  impl->Init();
  DIRECTOR_LOG(logging::levels::detail, "Init", "end");
}

void Director::InitComplete() {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  // Uses a raw pointer outside the lock, so it must not overlap with Shutdown, which releases the
  // object.
  if (impl) impl->InitComplete();
}

void Director::Shutdown() {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  if (!impl) return;
  // impl_ stays set during the ordered stop, so a manager being stopped can still reach those not
  // yet released. Only afterwards is it taken out under the lock, and this reference is dropped
  // once the lock is free; from then on the getters give null and Init may run again.
  impl->Shutdown();
  std::shared_ptr<DirectorImpl> released;
  {
    std::lock_guard guard(lock_);
    released = std::move(impl_);
  }
}

// Hands out a borrowed pointer: the lock covers only the lookup, not the use. A manager not
// created yet also gives null.
#define DIRECTOR_GETTER(Type, Name, member)   \
  Type* Director::Name() {                    \
    std::lock_guard guard(lock_);             \
    return impl_ ? impl_->member.get() : nullptr; \
  }
DIRECTOR_GETTER(EventManager, GetEventManager, eventManager)
DIRECTOR_GETTER(JournalsManager, GetJournalsManager, journalsManager)
DIRECTOR_GETTER(SettingsManager, GetSettingsManager, settingsManager)
DIRECTOR_GETTER(ControllerManager, GetControllerManager, controllerManager)
DIRECTOR_GETTER(AccessManager, GetAccessManager, accessManager)
DIRECTOR_GETTER(Storages::AppDataStorage, GetAppDataStorage, appDataStorage)
DIRECTOR_GETTER(DataCryptManager, GetDataCryptManager, dataCryptManager)
DIRECTOR_GETTER(AVBasesManager, GetAVBasesManager, avBasesManager)
DIRECTOR_GETTER(PowerStatusMonitor, GetSystemWatch, systemWatch)
DIRECTOR_GETTER(WPEventSource, GetWPEventSource, wpEventSource)
DIRECTOR_GETTER(TaskManagerImpl, GetTaskManager, taskManager)
DIRECTOR_GETTER(WPManager, GetWPManager, wpManager)
DIRECTOR_GETTER(HostBlocker, GetHostBlocker, hostBlocker)
DIRECTOR_GETTER(Notifier, GetNotifier, notifier)
DIRECTOR_GETTER(QBStorage, GetQuarantineStorage, quarantine)
DIRECTOR_GETTER(QBStorage, GetBackupStorage, backup)
DIRECTOR_GETTER(HostInfoProvider, GetHostInfoProvider, hostInfo)
#undef DIRECTOR_GETTER

void Director::ServeWorkerInterface(platform::rpc::InterfaceTable& table) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  if (impl) impl->ServeWorkerInterface(table);
}

void Director::NotifyWorkers(std::int32_t state) {
  std::shared_ptr<WPManager> workers;
  {
    std::lock_guard guard(lock_);
    // Copies the reference so the manager outlives the lock hold; notifying runs unlocked, which
    // keeps the getters usable meanwhile.
    if (impl_) workers = impl_->wpManager;
  }
  if (workers) workers->NotifyAvailableWPs(state);
}

CallGate* Director::GetWorkerCallGate() {
  std::lock_guard guard(lock_);
  return impl_ ? &impl_->workerGate : nullptr;
}

// The copy is made under the lock because Shutdown may be clearing the same slot; whoever holds it
// keeps the manager alive past the stop.
#define DIRECTOR_SHARER(Type, Name, member) \
  std::shared_ptr<Type> Director::Name() {   \
    std::lock_guard guard(lock_);            \
    return impl_ ? impl_->member : nullptr;  \
  }
DIRECTOR_SHARER(ControllerManager, ShareControllerManager, controllerManager)
DIRECTOR_SHARER(AccessManager, ShareAccessManager, accessManager)
DIRECTOR_SHARER(SettingsManager, ShareSettingsManager, settingsManager)
DIRECTOR_SHARER(TaskManagerImpl, ShareTaskManager, taskManager)
DIRECTOR_SHARER(EventManager, ShareEventManager, eventManager)
DIRECTOR_SHARER(JournalsManager, ShareJournalsManager, journalsManager)
DIRECTOR_SHARER(HostBlocker, ShareHostBlocker, hostBlocker)
DIRECTOR_SHARER(QBStorage, ShareQuarantineStorage, quarantine)
DIRECTOR_SHARER(QBStorage, ShareBackupStorage, backup)
DIRECTOR_SHARER(DataCryptManager, ShareDataCryptManager, dataCryptManager)
#undef DIRECTOR_SHARER

namespace {

// The implementation while it exists, held past the lock: a query still
// running when Shutdown releases the director keeps what it reads.
std::shared_ptr<DirectorImpl> Current(std::mutex& lock, const std::shared_ptr<DirectorImpl>& impl) {
  // The parameter refers to the member itself, so it is first read here, under the lock; passed by
  // value it would be copied before the lock is taken.
  std::lock_guard guard(lock);
  return impl;
}

}  // namespace

std::int32_t Director::GetServiceState() {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  // 0 lies outside the phases 1 to 4 and means there is no implementation to ask.
  return impl ? impl->ServiceState() : 0;
}

std::int64_t Director::GetProductInfo(ProductInfo& info) {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  if (!impl) throw ProductError(-1, "the director is not running", "bl/director", __LINE__);
  return impl->GetProductInfo(info);
}

void Director::GetProductAggregatedStatus(ProductAggregatedStatus& status) {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  // An absent director is an error here, as in GetProductInfo, while GetAppStatistics answers with
  // default-constructed figures.
  if (!impl) throw ProductError(-1, "the director is not running", "bl/director", __LINE__);
  impl->GetProductAggregatedStatus(status);
}

Statistics::ProductGeneralStatistics Director::GetAppStatistics() {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  return impl ? impl->GetAppStatistics() : Statistics::ProductGeneralStatistics{};
}

void Director::GetProductIdentity(std::wstring& name, std::wstring& version, std::int64_t& basesDate) {
  platform::installer::Product product;
  std::string error;
  // When the manifest cannot be read, name and version keep what the caller put in them; basesDate
  // becomes 0 without a bases manager.
  if (platform::installer::Read(platform::installer::DefaultManifest(), product, error)) {
    name = product.name;
    version = product.version;
  }
  const auto impl = Current(lock_, impl_);
  const auto bases = impl ? impl->Share(impl->avBasesManager) : nullptr;
  basesDate = bases ? bases->GetBasesInfo().date : 0;
}

QBEventSink* Director::GetQBEventSink() {
  std::lock_guard guard(lock_);
  return impl_ ? &impl_->qbService : nullptr;
}

void Director::RunCommonCheck() {
  // Runs on the caller's thread, and the steps still keep their own intervals, so a call soon
  // after a timer run may do little.
  if (const auto impl = Current(lock_, impl_)) impl->commonCheck.Run(Now());
}

platform::security::Token Director::GetCallingThreadToken() {
  std::lock_guard guard(lock_);
  return impl_ ? impl_->callingThreadToken : nullptr;
}

std::wstring Director::GetServiceAccount() {
  std::lock_guard guard(lock_);
  return impl_ ? impl_->serviceAccount : std::wstring();
}

bool Director::GetCurrentBasesFolder(std::wstring& folder) {
  // The BL:: is needed: unqualified, the name finds this member, which takes an argument, and not
  // the namespace function.
  folder = BL::GetCurrentBasesFolder();
  return true;
}

bool Director::GetAppDataFolder(std::wstring& folder) {
  folder = DataFolderWith(L"Data/");
  return true;
}

bool Director::GetTempBasesFolder(std::wstring& folder) {
  folder = BL::GetTempBasesFolder();
  return true;
}

void Director::FireSignal(SignalPtr signal) {
  std::lock_guard guard(lock_);
  // Without an implementation the signal is dropped and the caller is not told.
  if (impl_) impl_->EnqueueSignal(std::move(signal));
}

void Director::SubscribeSignalHandler(SignalHandlerBase& handler) {
  std::lock_guard guard(lock_);
  if (impl_) impl_->commutator.Subscribe(handler);
}

bool Director::UnsubscribeSignalHandler(SignalHandlerBase& handler) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  // Not under the lock: it waits for a dispatch, whose handler may use the director.
  return impl && impl->commutator.Unsubscribe(handler);
}

void Director::SetFullScanAlert(std::int32_t value) { SetAlert(AppAlert::kFullScan, value); }
void Director::SetCriticalAreasScanAlert(std::int32_t value) { SetAlert(AppAlert::kCriticalAreasScan, value); }
void Director::SetCavaAlert(std::int32_t value) { SetAlert(AppAlert::kCava, value); }

void Director::SetAlert(std::int32_t kind, std::int32_t value) {
  // Works on a held reference without lock_, because a changed value posts an event and its
  // receivers may call the getters.
  if (const auto impl = Current(lock_, impl_)) impl->alerts.Set(kind, value);
}

std::int32_t Director::GetAlert(std::int32_t kind) {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  // Gives 0 without an implementation too, so that case cannot be told from an alert never set.
  return impl ? impl->alerts.Get(kind) : 0;
}

}  // namespace Tarsk::BL
