// The lookups of names on threads kept for them (see name_lookups.h).
#include "name_lookups.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/security.h"
#include "platform/text.h"

namespace platform::com::internal {

FoundAccount LookUpInNameService(const std::string& name) {
  std::wstring wide;
  try {
    wide = text::FromUtf8(name);
  } catch (const text::ConversionError&) {
  }
  // A name that is no text names no account the name service holds.
  security::Credentials who;
  const Status s = wide.empty() ? status::kNoSuchUser : security::LookupAccount(wide, who);
  if (s == status::kSuccess) return {Named::kAccount, who.uid};
  if (s == status::kNoSuchUser) return {Named::kNoAccount, std::nullopt};
  return {};
}

namespace {

struct Request {
  enum class Stage { kQueued, kRunning, kDone };
  std::string name;
  bool known = false;
  Stage stage = Stage::kQueued;
  FoundAccount found;
  std::function<void()> ended;
  std::condition_variable answered;
};

}  // namespace

struct NameLookups::State {
  mutable std::mutex mu;
  std::condition_variable work;
  std::deque<std::shared_ptr<Request>> known, others;
  std::uint32_t most = 1, others_most = 1;
  Resolve resolve;
  std::chrono::milliseconds idle_time{};
  // Threads kept (those just started count as idle: they look for work
  // first), idle among them, and lookups running (of sources not known).
  std::uint32_t threads = 0, idle = 0, running = 0, running_others = 0;
  bool stopping = false;

  // Whether a thread may take a waiting lookup now.
  bool Takeable() const { return !known.empty() || (!others.empty() && running_others < others_most); }
  std::shared_ptr<Request> Next() {
    auto& queue = known.empty() ? others : known;
    std::shared_ptr<Request> r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
};

NameLookups::NameLookups(std::uint32_t most, std::uint32_t reserved, Resolve resolve,
                         std::chrono::milliseconds idle_time)
    : state_(std::make_shared<State>()) {
  state_->most = std::max<std::uint32_t>(most, 1);
  state_->others_most = state_->most - std::min(reserved, state_->most - 1);
  state_->resolve = std::move(resolve);
  state_->idle_time = idle_time;
}

NameLookups::~NameLookups() { Stop(); }

FoundAccount NameLookups::LookUp(const std::string& name, bool known, std::chrono::steady_clock::time_point deadline,
                                 std::function<void()> ended) {
  const std::shared_ptr<State>& s = state_;
  auto r = std::make_shared<Request>();
  r->name = name;
  r->known = known;
  r->ended = std::move(ended);
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->stopping) {
    lock.unlock();
    r->ended();
    return {};
  }
  auto& queue = known ? s->known : s->others;
  queue.push_back(r);
  if (s->Takeable() && s->known.size() + s->others.size() > s->idle && s->threads < s->most) {
    try {
      std::thread([s] { Serve(s); }).detach();
      ++s->threads;
      ++s->idle;
    } catch (const std::system_error&) {
      // No thread to be had: a thread kept may still take it in time.
    }
  } else {
    s->work.notify_one();
  }
  r->answered.wait_until(lock, deadline, [&] { return r->stage == Request::Stage::kDone; });
  if (r->stage == Request::Stage::kDone) return r->found;
  if (r->stage == Request::Stage::kRunning) return {};  // its thread runs `ended` when it returns
  // Its turn did not come: it is not run.
  queue.erase(std::find(queue.begin(), queue.end(), r));
  lock.unlock();
  r->ended();
  return {};
}

void NameLookups::Stop() {
  std::vector<std::shared_ptr<Request>> waiting;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    for (auto* queue : {&state_->known, &state_->others}) {
      waiting.insert(waiting.end(), queue->begin(), queue->end());
      queue->clear();
    }
    for (const auto& r : waiting) {
      r->stage = Request::Stage::kDone;
      r->answered.notify_one();
    }
    state_->work.notify_all();
  }
  for (const auto& r : waiting) r->ended();
}

std::uint32_t NameLookups::threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

std::uint32_t NameLookups::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

std::uint32_t NameLookups::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<std::uint32_t>(state_->known.size() + state_->others.size());
}

void NameLookups::Serve(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (!s->Takeable()) {
      if (s->stopping) break;
      if (!s->work.wait_for(lock, s->idle_time, [&] { return s->stopping || s->Takeable(); })) break;
      continue;
    }
    const std::shared_ptr<Request> r = s->Next();
    r->stage = Request::Stage::kRunning;
    --s->idle;
    ++s->running;
    s->running_others += r->known ? 0 : 1;
    lock.unlock();
    FoundAccount found;
    try {
      found = s->resolve(r->name);
    } catch (const std::exception&) {
      // Not looked up: the logon is answered as if the name service failed.
    }
    lock.lock();
    --s->running;
    s->running_others -= r->known ? 0 : 1;
    ++s->idle;
    r->found = found;
    r->stage = Request::Stage::kDone;
    r->answered.notify_one();
    std::function<void()> ended = std::move(r->ended);
    lock.unlock();
    ended();
    lock.lock();
  }
  --s->idle;
  --s->threads;
}

}  // namespace platform::com::internal
