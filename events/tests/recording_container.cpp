/*
 * Keeps a record of each write passed to an inner container, then turns the records into text or a
 * flat list of leaves. Created arrays and containers are returned wrapped in recorders, so nested
 * writes are captured too. Both outputs walk the records as they stand at the time of the call, so
 * finish writing first.
 */
#include "recording_container.h"

#include "platform/text.h"

namespace events_test {

namespace {

std::string KeyText(std::uint32_t id, const std::wstring& name) {
  std::string text = std::to_string(id);
  if (name != std::to_wstring(id)) text += "\"" + platform::text::ToUtf8(name) + "\"";
  return text;
}

bool IsVersionTag(std::uint32_t id, const std::wstring& name) { return id == 0xFF00 && name == L"__VersionInfo"; }

}  // namespace

void RecordingContainer::Note(const qs::Tag& t, char type) {
  Written w;
  w.id = t.id;
  // A std::wstring cannot be built from a null pointer, so an unnamed tag gets a visible
  // placeholder.
  w.name = t.name ? t.name : L"(null)";
  w.type = type;
  written_.push_back(std::move(w));
}

std::shared_ptr<qs::IArray> RecordingContainer::CreateArray(const qs::Tag& t, std::uint32_t count) {
  Note(t, '[');
  auto array = std::make_shared<RecordingArray>(inner_->CreateArray(t, count));
  // back() is still the entry Note just added, since the inner call writes nothing to this
  // recorder.
  written_.back().array = array;
  return array;
}

std::shared_ptr<qs::IContainer> RecordingContainer::CreateContainer(const qs::Tag& t) {
  Note(t, '{');
  auto child = std::make_shared<RecordingContainer>(inner_->CreateContainer(t));
  written_.back().child = child;
  return child;
}

std::string RecordingContainer::Render() const {
  std::string out = "{";
  bool first = true;
  for (const Written& w : written_) {
    if (!first) out += ' ';
    first = false;
    // Test the type first: array is null for other entries. Any departure from two unsigned shorts
    // at 0 and 1 falls through to the full form, starting 65280"__VersionInfo"[.
    if (w.type == '[' && IsVersionTag(w.id, w.name) && w.array->slots().size() == 2 &&
        w.array->slots()[0].index == 0 && w.array->slots()[0].type == 'S' && w.array->slots()[1].index == 1 &&
        w.array->slots()[1].type == 'S' && w.array->Size() == 2) {
      out += "V" + std::to_string(w.array->slots()[0].u16) + "." + std::to_string(w.array->slots()[1].u16);
      continue;
    }
    out += KeyText(w.id, w.name);
    if (w.type == '{') {
      out += w.child->Render();
    } else if (w.type == '[') {
      out += "[";
      std::uint32_t expected = 0;
      for (const auto& slot : w.array->slots()) {
        // expected counts writes and never resyncs, so indexes 0, 2, 3 of type L give [L@2L@3L].
        if (slot.index != expected++) out += "@" + std::to_string(slot.index);
        out += slot.type;
      }
      out += "]";
      if (w.array->Size() != w.array->slots().size()) out += "/" + std::to_string(w.array->Size());
    } else if (w.type == '!') {
      out += "!version";
    } else {
      out += ':';
      out += w.type;
    }
  }
  return out + "}";
}

std::vector<Leaf> RecordingContainer::Leaves() const {
  std::vector<Leaf> out;
  CollectLeaves("", out);
  return out;
}

void RecordingContainer::CollectLeaves(const std::string& prefix, std::vector<Leaf>& out) const {
  bool isBaseEventNode = false;
  for (const Written& w : written_) {
    // Needs its own pass, because key 1 may be written before 0xFF01.
    if (w.id == 0xFF01) isBaseEventNode = true;
  }
  for (const Written& w : written_) {
    const std::string path = prefix.empty() ? std::to_string(w.id) : prefix + "." + std::to_string(w.id);
    if (w.type == '{') {
      w.child->CollectLeaves(path, out);
    } else if (w.type == '[') {
      for (const auto& slot : w.array->slots()) {
        Leaf leaf;
        // Slot 0 of array 5 inside container 2 becomes "2.5#0".
        leaf.path = path + "#" + std::to_string(slot.index);
        leaf.type = slot.type;
        leaf.array = w.array->inner();
        leaf.index = slot.index;
        leaf.isVersion = IsVersionTag(w.id, w.name);
        out.push_back(std::move(leaf));
      }
    } else {
      Leaf leaf;
      leaf.path = path;
      leaf.type = w.type;
      leaf.container = inner_;
      leaf.tagName = w.name;
      // The name travels as owned text in tagName, so the tag holds no pointer into written_.
      leaf.tag = qs::Tag{w.id, nullptr};
      leaf.isEventType = isBaseEventNode && w.id == 1;
      leaf.isContextKind = w.name == L"EventContextType";
      out.push_back(std::move(leaf));
    }
  }
}

}  // namespace events_test
