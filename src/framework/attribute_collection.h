// Collection attributes: a whole container presented as one attribute, so arrays, sets, lists and
// tables of values are named, found and written to an object stream like single values.
//
// A collection either holds attributes in a container of its own (holding mode, after
// CreateValue) or presents a typed container that another object owns (bound mode, after
// BindTo); in bound mode each element is shown through an element attribute made on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/attribute.h"
#include "framework/bucket_table.h"
#include "framework/growable_array.h"

namespace korvalume {

template <>
struct ContainerTypeName<Ref<Object>> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.AttributeObject" : "Object"; }
};
template <>
struct ContainerTypeName<Attribute*> {
  static const char* Name(bool longForm) { return longForm ? "Wm3.Attribute" : "Attribute"; }
};

/// Element types a bound container may have: those with an attribute class that stores a value
/// of exactly that type, so an element attribute can be pointed at the element itself.
template <typename T>
inline constexpr bool kBindableElement =
    std::is_same_v<T, int32_t> || std::is_same_v<T, FrameworkString> || std::is_same_v<T, Ref<Object>>;
/// Keys and values of a bound table; object references are not among them, since a table does
/// not count what its values point to.
template <typename T>
inline constexpr bool kBindableTableElement =
    std::is_same_v<T, int32_t> || std::is_same_v<T, FrameworkString>;

/// What a bound sequence needs of the owner's typed array.
class BoundElements {
 public:
  virtual ~BoundElements() = default;
  virtual void* Container() = 0;
  virtual int32_t Count() const = 0;
  /// The attribute class that presents one element ("Wm3.AttributeInt").
  virtual const char* ElementClassName() const = 0;
  virtual void* ElementAddress(int32_t index) = 0;
  virtual void SetCount(int32_t count) = 0;
};

template <typename T>
class BoundArray final : public BoundElements {
 public:
  explicit BoundArray(GrowableArray<T>& array) : array_(array) {}
  void* Container() override { return &array_; }
  int32_t Count() const override { return array_.Count(); }
  const char* ElementClassName() const override { return array_.ElementTypeName(true); }
  void* ElementAddress(int32_t index) override { return array_.ElementAddress(index); }
  void SetCount(int32_t count) override { array_.SetCount(count); }

 private:
  GrowableArray<T>& array_;
};

/// What a bound table needs of the owner's typed table.
class BoundEntries {
 public:
  virtual ~BoundEntries() = default;
  virtual void* Container() = 0;
  virtual int32_t Count() const = 0;
  virtual const char* KeyClassName() const = 0;
  virtual const char* ValueClassName() const = 0;
  /// Every entry in the table's order: its key's address (a copy, keys do not change in place)
  /// and its value's address.
  virtual std::vector<std::pair<const void*, void*>> Entries() = 0;
  virtual void Clear() = 0;
  /// The key and the value point to one K and one V; false when the key is present.
  virtual bool Insert(const void* key, const void* value) = 0;
};

template <typename K, typename V>
class BoundTable final : public BoundEntries {
 public:
  explicit BoundTable(BucketTable<K, V>& table) : table_(table) {}
  void* Container() override { return &table_; }
  int32_t Count() const override { return table_.Count(); }
  const char* KeyClassName() const override { return table_.KeyTypeName(true); }
  const char* ValueClassName() const override { return table_.ValueTypeName(true); }
  std::vector<std::pair<const void*, void*>> Entries() override {
    keys_.clear();
    std::vector<V*> values;
    K key{};
    for (V* value = table_.First(&key); value != nullptr; value = table_.Next(&key)) {
      keys_.push_back(key);
      values.push_back(value);
    }
    std::vector<std::pair<const void*, void*>> entries;
    for (size_t i = 0; i < values.size(); ++i) entries.emplace_back(&keys_[i], values[i]);
    return entries;
  }
  void Clear() override { table_.Clear(); }
  bool Insert(const void* key, const void* value) override {
    return table_.Insert(*static_cast<const K*>(key), *static_cast<const V*>(value));
  }

 private:
  BucketTable<K, V>& table_;
  std::vector<K> keys_;
};

/// "Wm3.AttributeCollection": the common part of every collection.
class AttributeCollection : public Attribute {
 public:
  explicit AttributeCollection(const char* typeName);

  const Rtti& TypeOf() const override;
  /// Collections never copy each other's contents.
  void AssignFrom(const Attribute& /*other*/) override {}
  /// A collection takes no single value.
  void SetValue(const void* /*raw*/) override {}

  /// Elements in the container; 0 while the collection has none.
  virtual int32_t ElementCount() const = 0;
  /// The record of ElementTypeName; null (and logged) when no class has that name.
  virtual const Rtti* ElementType() const;
  /// The container's long element type name, "Wm3.AttributeInt" for an array of integers.
  virtual const char* ElementTypeName() const = 0;
  /// Element i, the index clamped: holding, the attribute stored; bound, a new attribute bound
  /// to the element. Null while there is none.
  virtual Ref<Attribute> Element(int32_t index) = 0;

  /// The mode byte, the count, then held or bound elements; the stream's mode wins, so a bound
  /// collection given held elements lets its binding go.
  bool ReadValue(ObjectStream& stream) override;

  bool IsBound() const { return value_ != nullptr && !ownsValue_; }
  /// True when the attribute is this collection or held in it, at any depth.
  bool Holds(const Attribute* attribute) const;

  static Rtti kRtti;

 protected:
  /// The fewest bytes one held element (or pair) takes in a stream.
  virtual size_t SmallestHeld() const = 0;
  /// Reads `count` held elements into a fresh container of its own.
  virtual bool ReadHeld(ObjectStream& stream, uint32_t count) = 0;
  /// Reads the bound form: into the bound container, or held when there is none.
  virtual bool ReadBound(ObjectStream& stream, uint32_t count) = 0;
  /// Calls `visit` on every attribute held in holding mode, in order.
  virtual void VisitHeld(void (*visit)(Attribute&, void*), void* context) const = 0;
  /// An element may join unless it would make the collection hold itself: writing such a value
  /// would never end, and the counted references would keep each other alive.
  bool MayHold(const Attribute* element) const;
  /// A new, unbound attribute of the class; null (and the stream failed) when the class is
  /// unknown or no attribute.
  static Ref<Attribute> NewElement(const FrameworkString& className, ObjectStream* stream);
  /// Reads a held element's type name ("int") and makes an unbound attribute of that type;
  /// null (and the stream failed) for a name no attribute class has.
  static Ref<Attribute> NewTagged(ObjectStream& stream);
  /// Writes the mode byte and the count.
  static void WriteHeader(ObjectStream& stream, bool holding, int32_t count);
};

/// The part Array, Set and DoubleLinkedList share: a sequence of attributes, or a typed array
/// of another object.
class AttributeSequence : public AttributeCollection {
 public:
  explicit AttributeSequence(const char* typeName) : AttributeCollection(typeName) {}
  ~AttributeSequence() override;

  /// Presents the owner's array, which must outlive the binding; the held elements go.
  template <typename T>
  void BindTo(GrowableArray<T>& array) {
    static_assert(kBindableElement<T>, "no attribute class stores elements of this type");
    FreeValue();
    bound_ = std::make_unique<BoundArray<T>>(array);
    value_ = bound_->Container();
  }

  int32_t ValueStreamSize() const override;
  void RegisterValue(ObjectStream& stream) override;
  void WriteValue(ObjectStream& stream) override;
  bool ResolveValueLinks(ObjectStream& stream) override;
  int32_t ElementCount() const override;
  const char* ElementTypeName() const override;
  Ref<Attribute> Element(int32_t index) override;

 protected:
  void FreeValue() override;
  void VisitHeld(void (*visit)(Attribute&, void*), void* context) const override;
  size_t SmallestHeld() const override;
  bool ReadHeld(ObjectStream& stream, uint32_t count) override;
  bool ReadBound(ObjectStream& stream, uint32_t count) override;

  // The holding container of each kind.
  virtual void CreateHeld() = 0;
  virtual void DestroyHeld() = 0;
  virtual int32_t HeldCount() const = 0;
  virtual Attribute* HeldAt(int32_t index) const = 0;
  virtual void AppendHeld(Attribute* element) = 0;
  virtual const char* HeldTypeName() const = 0;

  std::unique_ptr<BoundElements> bound_;

 private:
  // Bound object elements read but not resolved yet, each bound to its element.
  std::vector<Ref<Attribute>> pending_;
};

/// Array and Set hold their attributes in a growable array of counted pointers.
class AttributePointerSequence : public AttributeSequence {
 public:
  void CreateValue() override;

 protected:
  AttributePointerSequence(const char* typeName, int32_t startCapacity)
      : AttributeSequence(typeName), startCapacity_(startCapacity) {}
  ~AttributePointerSequence() override;
  void CreateHeld() override;
  void DestroyHeld() override { held_.reset(); }
  int32_t HeldCount() const override { return held_ ? held_->Count() : 0; }
  Attribute* HeldAt(int32_t index) const override;
  void AppendHeld(Attribute* element) override;
  const char* HeldTypeName() const override;

  std::unique_ptr<GrowableArray<Ref<Object>>> held_;

 private:
  int32_t startCapacity_;
};

/// "Wm3.AttributeArray": holds any attributes in order.
class AttributeArray : public AttributePointerSequence {
 public:
  AttributeArray() : AttributePointerSequence("Array", 0) {}
  const Rtti& TypeOf() const override;
  int32_t MemorySize() const override;
  /// Appends the attribute (holding mode only, creating the container when there is none).
  bool Add(Attribute* element);

  static Rtti kRtti;
};

/// "Wm3.AttributeSet": an attribute at most once; removal fills the gap with the last element.
class AttributeSet : public AttributePointerSequence {
 public:
  AttributeSet() : AttributeSet("Set") {}
  const Rtti& TypeOf() const override;
  /// False for an attribute the set holds already (its count is left alone) or in bound mode.
  bool Add(Attribute* element);
  bool Remove(Attribute* element);
  bool Contains(const Attribute* element) const;

  static Rtti kRtti;

 protected:
  explicit AttributeSet(const char* typeName) : AttributePointerSequence(typeName, 1) {}
};

/// "Wm3.AttributeSetSorted": a set under another name; its elements keep the order they came in.
class AttributeSetSorted : public AttributeSet {
 public:
  AttributeSetSorted() : AttributeSet("SetSorted") {}
  const Rtti& TypeOf() const override;

  static Rtti kRtti;
};

/// Attributes linked both ways with a cursor. A node holds a counted reference to the attribute
/// appended rather than a copy of it: a copy sharing the original's binding would point into
/// storage that goes with the original.
class LinkedAttributeList {
 public:
  LinkedAttributeList() = default;
  ~LinkedAttributeList() { Clear(); }
  LinkedAttributeList(const LinkedAttributeList&) = delete;
  LinkedAttributeList& operator=(const LinkedAttributeList&) = delete;

  void Append(Attribute* attribute);
  void Clear();
  int32_t Count() const { return count_; }
  /// The cursor to the head; the attribute there, or null when empty.
  Attribute* Rewind();
  /// The cursor one node on; the attribute there, or null past the tail.
  Attribute* Advance();
  /// Node i from the head, the index clamped; null when empty.
  Attribute* At(int32_t index) const;
  const char* ElementTypeName(bool longForm) const { return ContainerTypeName<Attribute*>::Name(longForm); }

 private:
  struct Node {
    Ref<Attribute> attribute;
    Node* next = nullptr;
    Node* previous = nullptr;
  };
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  Node* cursor_ = nullptr;
  int32_t count_ = 0;
};

/// "Wm3.AttributeDoubleLinkedList": holds attributes in a linked list, appended at the tail.
class AttributeDoubleLinkedList : public AttributeSequence {
 public:
  AttributeDoubleLinkedList() : AttributeSequence("DoubleLinkedList") {}
  ~AttributeDoubleLinkedList() override;
  const Rtti& TypeOf() const override;
  void CreateValue() override;
  bool Append(Attribute* element);
  /// The holding list (null while there is none), to walk with its cursor.
  LinkedAttributeList* List() const { return held_.get(); }

  static Rtti kRtti;

 protected:
  void CreateHeld() override;
  void DestroyHeld() override;
  int32_t HeldCount() const override { return held_ ? held_->Count() : 0; }
  Attribute* HeldAt(int32_t index) const override { return held_ ? held_->At(index) : nullptr; }
  void AppendHeld(Attribute* element) override;
  const char* HeldTypeName() const override;

 private:
  std::unique_ptr<LinkedAttributeList> held_;
};

/// "Wm3.AttributeHashTable": pairs of a key and a value attribute. Holding, the table is keyed by
/// the key attribute itself and holds a reference on both; bound, it presents another object's
/// table with one key and one value attribute per entry, index by index.
class AttributeHashTable : public AttributeCollection {
 public:
  AttributeHashTable() : AttributeCollection("HashTable") {}
  ~AttributeHashTable() override;

  const Rtti& TypeOf() const override;
  void CreateValue() override;
  int32_t MemorySize() const override;
  /// Presents the owner's table, which must outlive the binding; the held pairs go.
  template <typename K, typename V>
  void BindTo(BucketTable<K, V>& table) {
    static_assert(kBindableTableElement<K> && kBindableTableElement<V>,
                  "no attribute class stores keys or values of this type");
    FreeValue();
    bound_ = std::make_unique<BoundTable<K, V>>(table);
    value_ = bound_->Container();
  }
  /// Holding mode only (creating the table when there is none); false when the key is present.
  bool Insert(Attribute* key, Attribute* value);
  /// The value held under the key attribute; null when absent.
  Attribute* Find(const Attribute* key) const;

  int32_t ValueStreamSize() const override;
  void RegisterValue(ObjectStream& stream) override;
  void WriteValue(ObjectStream& stream) override;
  bool ResolveValueLinks(ObjectStream& stream) override;
  int32_t ElementCount() const override;
  const char* ElementTypeName() const override;
  /// The value of entry i in the table's order.
  Ref<Attribute> Element(int32_t index) override;
  /// Entry i in the table's order: key and value; both null while the table is empty.
  std::pair<Ref<Attribute>, Ref<Attribute>> Entry(int32_t index);

  static Rtti kRtti;

 protected:
  void FreeValue() override;
  void VisitHeld(void (*visit)(Attribute&, void*), void* context) const override;
  size_t SmallestHeld() const override;
  bool ReadHeld(ObjectStream& stream, uint32_t count) override;
  bool ReadBound(ObjectStream& stream, uint32_t count) override;

 private:
  using Pairs = std::vector<std::pair<Ref<Attribute>, Ref<Attribute>>>;
  /// Every entry, in the table's order, as attributes: the held ones, or new ones bound to the
  /// owner's entries.
  Pairs Snapshot() const;
  void ClearHeld();

  std::unique_ptr<BucketTable<Attribute*, Attribute*>> held_;
  std::unique_ptr<BoundEntries> bound_;
};

}  // namespace korvalume
