#pragma once
// The clipboard as the text inserter sees it: a list of items, each holding
// data for one or more types, and a change count that moves whenever anyone
// (this process or another) replaces the contents.
//
// Type names are the clipboard's own target names ("UTF8_STRING",
// "text/plain;charset=utf-8", "image/png", ...). An item may promise some of
// its types to a PasteboardDataProvider, which is asked for the data only
// when a reader requests it.
//
// Implementations: MemoryPasteboard (in process), X11Pasteboard (the X11
// CLIPBOARD selection) and UnreachablePasteboard (none can be reached). Each
// serialises its own calls; a provider may be called from another thread
// than the one that wrote the item.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/thread_annotations.h"

namespace input {

// The plain-text type an item is written with, and the other names under
// which readers ask for the same UTF-8 text.
inline constexpr const char* kPlainTextType = "UTF8_STRING";
const std::vector<std::string>& plainTextAliases();

class Pasteboard;
class PasteboardItem;

// Answers a reader's request for a promised type by setting the data on the
// item it is handed (PasteboardItem::setData). Called with no lock of the
// pasteboard held.
class PasteboardDataProvider {
 public:
  virtual ~PasteboardDataProvider() = default;
  virtual void pasteboard(Pasteboard& pasteboard, PasteboardItem& item, const std::string& type) = 0;
};

// One item: types in the order they were added, each with data or promised.
class PasteboardItem {
 public:
  void setData(const std::string& type, std::string data);
  void setString(const std::string& text, const std::string& type = kPlainTextType) { setData(type, text); }
  // Promises `types` to `provider`; the item keeps the provider alive.
  void setDataProvider(std::shared_ptr<PasteboardDataProvider> provider, const std::vector<std::string>& types);

  std::vector<std::string> types() const;
  // The stored data of `type`, or none (also for a promised type).
  std::optional<std::string> storedData(const std::string& type) const;
  bool isPromised(const std::string& type) const;
  const std::shared_ptr<PasteboardDataProvider>& provider() const { return provider_; }

 private:
  struct Entry {
    std::string type;
    std::optional<std::string> data;  // none: promised to provider_
  };
  Entry* find(const std::string& type);
  const Entry* find(const std::string& type) const;

  std::vector<Entry> entries_;
  std::shared_ptr<PasteboardDataProvider> provider_;
};

// Resolves `type` of `item` the way a reader's request does: stored data, or
// the provider's answer. None when the item has no such type or the provider
// set nothing. An item with a UTF8_STRING entry also answers its aliases.
std::optional<std::string> resolveItemData(Pasteboard& pasteboard, const PasteboardItem& item,
                                           const std::string& type);

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Moves whenever the contents are replaced, by anyone.
  virtual long changeCount() = 0;
  // Empties the clipboard (this process becomes its owner); returns the new
  // change count.
  virtual long clearContents() = 0;
  // Puts the items on the clipboard after clearContents(); false when the
  // clipboard could not be taken.
  virtual bool writeObjects(std::vector<PasteboardItem> items) = 0;
  // The current items as a reader sees them: for each item its types in
  // order with their data (promised types resolved; a type whose data cannot
  // be had is left out).
  struct Representation {
    std::string type;
    std::string data;
    bool operator==(const Representation&) const = default;
  };
  virtual std::vector<std::vector<Representation>> readItems() = 0;

  // clearContents() then one item with `text` for the plain-text type.
  virtual bool setString(const std::string& text);
  // Whether the clipboard can no longer be reached where it once was (its
  // display went away); a holder then opens a new one.
  virtual bool connectionLost() { return false; }
};

// A clipboard inside this process, for tests. request() plays a reader
// asking for a type.
class MemoryPasteboard final : public Pasteboard {
 public:
  long changeCount() override;
  long clearContents() override;
  bool writeObjects(std::vector<PasteboardItem> items) override;
  std::vector<std::vector<Representation>> readItems() override;

  // What a reader asking the first item for `type` gets.
  std::optional<std::string> request(const std::string& type);
  // Another program replacing the contents with `text`.
  void replaceFromOutside(const std::string& text);

 private:
  std::mutex mu_;
  long changeCount_ GUARDED_BY(mu_) = 0;
  std::vector<PasteboardItem> items_ GUARDED_BY(mu_);
};

// The clipboard of a process that can reach none (no display): it refuses
// every write and reads empty, so a copy to it fails instead of landing
// where nobody can read it.
class UnreachablePasteboard final : public Pasteboard {
 public:
  long changeCount() override { return 0; }
  long clearContents() override { return 0; }
  bool writeObjects(std::vector<PasteboardItem>) override { return false; }
  std::vector<std::vector<Representation>> readItems() override { return {}; }
};

}  // namespace input
