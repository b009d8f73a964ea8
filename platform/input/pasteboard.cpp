/*
 * Stores clipboard items as ordered lists of types, each with data or a promise, and turns a
 * reader's request into bytes. Both read paths of the in-process clipboard, readItems and request,
 * copy items under the lock and then go through resolveItemData, which picks the stored type and
 * asks the provider if it is only promised. Writing takes two steps, clearing and then adding, and
 * only the clearing moves the change count.
 */
#include "input/pasteboard.h"

#include <algorithm>

namespace input {

const std::vector<std::string>& plainTextAliases() {
  static const std::vector<std::string> aliases{"text/plain;charset=utf-8", "TEXT", "STRING", "text/plain"};
  return aliases;
}

PasteboardItem::Entry* PasteboardItem::find(const std::string& type) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.type == type; });
  return it == entries_.end() ? nullptr : &*it;
}

const PasteboardItem::Entry* PasteboardItem::find(const std::string& type) const {
  // Casting const away is sound because the other overload modifies nothing, and the result
  // becomes const again on return.
  return const_cast<PasteboardItem*>(this)->find(type);
}

void PasteboardItem::setData(const std::string& type, std::string data) {
  // A type already present keeps its place in the order, and a promise for it becomes stored data.
  if (Entry* entry = find(type)) {
    entry->data = std::move(data);
    return;
  }
  entries_.push_back({type, std::move(data)});
}

void PasteboardItem::setDataProvider(std::shared_ptr<PasteboardDataProvider> provider,
                                     const std::vector<std::string>& types) {
  // An item has a single provider, so a second call also hands it the types promised earlier and
  // still without data.
  provider_ = std::move(provider);
  for (const std::string& type : types) {
    if (Entry* entry = find(type))
      entry->data.reset();
    else
      entries_.push_back({type, std::nullopt});
  }
}

std::vector<std::string> PasteboardItem::types() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.type);
  return out;
}

std::optional<std::string> PasteboardItem::storedData(const std::string& type) const {
  const Entry* entry = find(type);
  return entry ? entry->data : std::nullopt;
}

bool PasteboardItem::isPromised(const std::string& type) const {
  const Entry* entry = find(type);
  return entry && !entry->data;
}

namespace {

// Answers `type` itself, without the plain-text aliases.
std::optional<std::string> resolveExact(Pasteboard& pasteboard, const PasteboardItem& item,
                                        const std::string& type) {
  // A type the item lacks is not promised either, so it leaves here with no value.
  if (!item.isPromised(type)) return item.storedData(type);
  if (!item.provider()) return std::nullopt;
  // The provider writes into a scratch item, so the stored item stays a
  // promise and every later request reaches the provider again.
  PasteboardItem answer;
  item.provider()->pasteboard(pasteboard, answer, type);
  return answer.storedData(type);
}

}  // namespace

std::optional<std::string> resolveItemData(Pasteboard& pasteboard, const PasteboardItem& item,
                                           const std::string& type) {
  const auto types = item.types();
  // An exact entry wins over the aliases: with entries UTF8_STRING and TEXT, a request for TEXT
  // gets its own data, while one for STRING gets that of UTF8_STRING.
  if (std::find(types.begin(), types.end(), type) != types.end()) return resolveExact(pasteboard, item, type);
  const auto& aliases = plainTextAliases();
  const bool plain = std::find(types.begin(), types.end(), kPlainTextType) != types.end();
  if (plain && std::find(aliases.begin(), aliases.end(), type) != aliases.end())
    return resolveExact(pasteboard, item, kPlainTextType);
  return std::nullopt;
}

bool Pasteboard::setString(const std::string& text) {
  clearContents();
  PasteboardItem item;
  item.setString(text);
  std::vector<PasteboardItem> items;
  items.push_back(std::move(item));
  return writeObjects(std::move(items));
}

long MemoryPasteboard::changeCount() {
  std::lock_guard lock(mu_);
  return changeCount_;
}

long MemoryPasteboard::clearContents() {
  std::lock_guard lock(mu_);
  items_.clear();
  return ++changeCount_;
}

bool MemoryPasteboard::writeObjects(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mu_);
  // Items are appended, so two writes without a clear between them add up.
  for (auto& item : items) items_.push_back(std::move(item));
  return true;
}

std::vector<std::vector<Pasteboard::Representation>> MemoryPasteboard::readItems() {
  std::vector<PasteboardItem> items;
  {
    std::lock_guard lock(mu_);
    // Providers run on this copy after the lock is released; one that calls back into the
    // pasteboard would otherwise block on mu_, which is not recursive.
    items = items_;
  }
  std::vector<std::vector<Representation>> out;
  for (const PasteboardItem& item : items) {
    std::vector<Representation> representations;
    for (const std::string& type : item.types())
      if (auto data = resolveItemData(*this, item, type)) representations.push_back({type, std::move(*data)});
    // An item with nothing resolvable still adds an empty list, so positions match those of the
    // stored items.
    out.push_back(std::move(representations));
  }
  return out;
}

std::optional<std::string> MemoryPasteboard::request(const std::string& type) {
  std::optional<PasteboardItem> first;
  {
    std::lock_guard lock(mu_);
    if (!items_.empty()) first = items_.front();
  }
  return first ? resolveItemData(*this, *first, type) : std::nullopt;
}

void MemoryPasteboard::replaceFromOutside(const std::string& text) { setString(text); }

}  // namespace input
