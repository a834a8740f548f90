// Attributes: typed, named access to one value, either a member of another object the attribute
// is bound to or storage of its own, with the value's binary form in an object stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/framework_string.h"
#include "framework/object.h"

namespace korvalume {

/// The base of the typed attributes and the collections.
class Attribute : public Object {
 public:
  Attribute(int32_t valueSize, bool composite, const char* typeName);

  const Rtti& TypeOf() const override;
  /// The object's record followed by the value.
  bool ReadFrom(ObjectStream& stream) override;
  bool ResolveLinks(ObjectStream& stream) override;
  bool RegisterForWrite(ObjectStream& stream) override;
  void WriteTo(ObjectStream& stream) override;
  int32_t StreamSize(const ObjectStream& stream) const override;

  /// Gives the attribute storage of its own for one value (replacing a binding).
  virtual void CreateValue() {}
  /// Bytes of the value in a stream.
  virtual int32_t ValueStreamSize() const { return 0; }
  /// False in every framework class.
  virtual bool Query() const { return false; }
  /// Address of the value: the bound member or the own storage; null while unbound.
  virtual void* ValuePointer() const { return value_; }
  /// Copies the value bytes from the other attribute when both have the same value size and
  /// type name and this one is not composite; otherwise nothing.
  virtual void AssignFrom(const Attribute& other);
  /// Registers for writing every object the value references.
  virtual void RegisterValue(ObjectStream& /*stream*/) {}
  /// Reads the value into the bound storage (own storage when unbound); false on bad input.
  virtual bool ReadValue(ObjectStream& /*stream*/) { return true; }
  /// Writes the value; an unbound attribute writes its type's empty value.
  virtual void WriteValue(ObjectStream& /*stream*/) {}
  virtual bool ResolveValueLinks(ObjectStream& /*stream*/) { return true; }
  /// Stores a value of the type from `raw` (a pointer to one).
  virtual void SetValue(const void* /*raw*/) {}

  /// Binds the attribute to a member of another object (the member outlives the binding).
  void Bind(void* member);
  int32_t ValueSize() const { return valueSize_; }
  bool IsComposite() const { return composite_; }
  bool OwnsValue() const { return ownsValue_; }
  const char* TypeName() const { return typeName_; }

  static Rtti kRtti;

 protected:
  /// Drops a binding or own storage before another takes its place.
  virtual void FreeValue() {}

  void* value_ = nullptr;
  int32_t valueSize_;
  bool composite_;
  bool ownsValue_ = false;
  const char* typeName_;
};

/// An attribute of one value type T (int32_t, float, double, bool, FrameworkString,
/// std::u16string); Codec gives its stream form.
template <typename T, typename Codec>
class ValueAttribute : public Attribute {
 public:
  ValueAttribute() : Attribute(Codec::kValueSize, Codec::kValueSize == 0, Codec::kTypeName) {}
  ~ValueAttribute() override { FreeValue(); }

  const Rtti& TypeOf() const override { return Codec::Type(); }
  void CreateValue() override {
    FreeValue();
    own_ = std::make_unique<T>();
    value_ = own_.get();
    ownsValue_ = true;
  }
  int32_t ValueStreamSize() const override { return Codec::StreamSize(Value()); }
  bool ReadValue(ObjectStream& stream) override {
    if (value_ == nullptr) CreateValue();
    return Codec::Read(stream, *static_cast<T*>(value_));
  }
  void WriteValue(ObjectStream& stream) override { Codec::Write(stream, Value()); }
  void SetValue(const void* raw) override {
    if (raw == nullptr) return;
    if (value_ == nullptr) CreateValue();
    *static_cast<T*>(value_) = *static_cast<const T*>(raw);
  }

  /// The value; the type's empty value while unbound.
  const T& Value() const {
    static const T kEmpty{};
    return value_ != nullptr ? *static_cast<const T*>(value_) : kEmpty;
  }
  void Set(const T& value) { SetValue(&value); }

 protected:
  void FreeValue() override {
    own_.reset();
    value_ = nullptr;
    ownsValue_ = false;
  }

 private:
  std::unique_ptr<T> own_;
};

struct IntCodec;
struct FloatCodec;
struct DoubleCodec;
struct BoolCodec;
struct StringCodec;
struct WstringCodec;

#define KORVALUME_VALUE_CODEC(CodecName, T, size, name)      \
  struct CodecName {                                         \
    static constexpr int32_t kValueSize = size;              \
    static constexpr const char* kTypeName = name;           \
    static const Rtti& Type();                               \
    static int32_t StreamSize(const T& value);               \
    static bool Read(ObjectStream& stream, T& value);        \
    static void Write(ObjectStream& stream, const T& value); \
  }

KORVALUME_VALUE_CODEC(IntCodec, int32_t, 4, "int");
KORVALUME_VALUE_CODEC(FloatCodec, float, 4, "float");
KORVALUME_VALUE_CODEC(DoubleCodec, double, 8, "double");
KORVALUME_VALUE_CODEC(BoolCodec, bool, 1, "bool");
KORVALUME_VALUE_CODEC(StringCodec, FrameworkString, 0, "String");
KORVALUME_VALUE_CODEC(WstringCodec, std::u16string, 0, "Wstring");

#undef KORVALUME_VALUE_CODEC

/// "Wm3.AttributeInt": a 32-bit integer, 4 bytes little-endian.
class AttributeInt : public ValueAttribute<int32_t, IntCodec> {
 public:
  static Rtti kRtti;
};
/// "Wm3.AttributeFloat": its 4 bytes as stored.
class AttributeFloat : public ValueAttribute<float, FloatCodec> {
 public:
  static Rtti kRtti;
};
/// "Wm3.AttributeDouble": its 8 bytes as stored.
class AttributeDouble : public ValueAttribute<double, DoubleCodec> {
 public:
  static Rtti kRtti;
};
/// "Wm3.AttributeBool": one byte, 1 or 0; any non-zero byte reads as true.
class AttributeBool : public ValueAttribute<bool, BoolCodec> {
 public:
  static Rtti kRtti;
};
/// "Wm3.AttributeString": a 32-bit length and the bytes; a length <= 0 reads as empty.
class AttributeString : public ValueAttribute<FrameworkString, StringCodec> {
 public:
  static Rtti kRtti;
};
/// "Wm3.AttributeWstring": the text as UTF-8 in the String form; a text that does not convert
/// without loss is written as the empty text.
class AttributeWstring : public ValueAttribute<std::u16string, WstringCodec> {
 public:
  static Rtti kRtti;
};

/// "Wm3.AttributeObject": a counted reference to an object, written as the object's id in the
/// stream (0 for none) and restored once every record is read.
class AttributeObject : public Attribute {
 public:
  AttributeObject();
  ~AttributeObject() override;

  const Rtti& TypeOf() const override;
  /// Own storage for the reference, holding none.
  void CreateValue() override;
  int32_t ValueStreamSize() const override { return 4; }
  void RegisterValue(ObjectStream& stream) override;
  bool ReadValue(ObjectStream& stream) override;
  void WriteValue(ObjectStream& stream) override;
  bool ResolveValueLinks(ObjectStream& stream) override;
  /// `raw` points to an Object*; the new object gains a reference before the old one loses
  /// its, and storing the object already held changes nothing.
  void SetValue(const void* raw) override;

  Object* Target() const { return value_ != nullptr ? *static_cast<Object* const*>(value_) : nullptr; }
  void Set(Object* object) { SetValue(&object); }

  static Rtti kRtti;

 protected:
  void FreeValue() override;

 private:
  Object* own_ = nullptr;
  uint32_t pendingId_ = 0;
};

}  // namespace korvalume
